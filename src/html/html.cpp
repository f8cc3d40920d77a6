#include "html/html.hpp"

#include <algorithm>
#include <array>

namespace vq::html {

namespace {

constexpr std::array<std::string_view, 13> voidElements = {
    "area",  "base", "br",   "col",    "embed", "hr", "img",
    "input", "link", "meta", "source", "track", "wbr"};

constexpr std::array<std::string_view, 25> booleanAttributes = {
    "allowfullscreen", "async",    "autofocus", "autoplay",   "checked",
    "controls",        "default",  "defer",     "disabled",   "formnovalidate",
    "hidden",          "inert",    "ismap",     "itemscope",  "loop",
    "multiple",        "muted",    "nomodule",  "novalidate", "open",
    "playsinline",     "readonly", "required",  "reversed",   "selected"};

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        std::string_view entity;
        switch (text[i]) {
            case '&':
                entity = "&amp;";
                break;
            case '<':
                entity = "&lt;";
                break;
            case '>':
                entity = "&gt;";
                break;
            case '"':
                entity = "&#34;";
                break;
            case '\'':
                entity = "&#39;";
                break;
            default:
                continue;
        }
        out.append(text.substr(start, i - start));
        out.append(entity);
        start = i + 1;
    }
    out.append(text.substr(start));
}

std::string Escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendEscaped(out, text);
    return out;
}

bool IsVoidElement(std::string_view tag) {
    return std::ranges::find(voidElements, tag) != voidElements.end();
}

bool IsBooleanAttribute(std::string_view name) {
    return std::ranges::find(booleanAttributes, name) != booleanAttributes.end();
}

void Builder::writeAttr(const Attr& attr) {
    if (attr.kind_ == Attr::Kind::flag && !attr.flag_) return;
    out_ += ' ';
    out_ += attr.name_;
    if (attr.kind_ == Attr::Kind::flag || IsBooleanAttribute(attr.name_)) return;
    out_ += "=\"";
    if (attr.kind_ == Attr::Kind::number) {
        out_ += std::to_string(attr.number_);
    } else {
        AppendEscaped(out_, attr.text_);
    }
    out_ += '"';
}

Builder& Builder::Open(std::string_view tag, Attrs attrs) {
    out_ += '<';
    out_ += tag;
    for (const Attr& attr : attrs) writeAttr(attr);
    out_ += '>';
    // A parser drops one line feed right after this tag; writing one keeps a text's own.
    if (tag == "textarea") out_ += '\n';
    if (!IsVoidElement(tag)) open_.emplace_back(tag);
    return *this;
}

Builder& Builder::Close() {
    if (open_.empty()) return *this;
    out_ += "</";
    out_ += open_.back();
    out_ += '>';
    open_.pop_back();
    return *this;
}

Builder& Builder::Element(std::string_view tag, Attrs attrs, std::string_view text) {
    Open(tag, attrs);
    if (IsVoidElement(tag)) return *this;
    AppendEscaped(out_, text);
    return Close();
}

Builder& Builder::Text(std::string_view text) {
    AppendEscaped(out_, text);
    return *this;
}

Builder& Builder::Trusted(const TrustedHTML& html) {
    out_ += html.Str();
    return *this;
}

Builder& Builder::Add(const Content& content) {
    if (content) content(*this);
    return *this;
}

Builder::Scope::~Scope() {
    while (builder_->open_.size() > depth_) builder_->Close();
}

Builder::Scope Builder::Scoped(std::string_view tag, Attrs attrs) {
    size_t depth = open_.size();
    Open(tag, attrs);
    return Scope(*this, depth);
}

void Builder::Rewind(Mark mark) {
    out_.resize(std::min(mark.bytes, out_.size()));
    if (open_.size() > mark.depth) open_.resize(mark.depth);
}

std::string Builder::Take() {
    while (!open_.empty()) Close();
    std::string out = std::move(out_);
    out_.clear();
    return out;
}

}  // namespace vq::html
