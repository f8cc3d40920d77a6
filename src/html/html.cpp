/*
 * Builds HTML as text in one string. Builder writes tags into its buffer and keeps a stack of the
 * open elements, so that Close knows which end tag to write; void elements never enter that stack.
 * Text and attribute values pass through one escaping routine, which has a stricter mode for
 * names. The methods that add content then call the meter, which may throw, so a page can end
 * part-way through.
 */
#include "html/html.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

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

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One pass over the text: markup characters as references, what a page cannot carry as
// U+FFFD, runs of anything else copied whole.
void appendText(std::string& out, std::string_view text, bool name) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t kept = 0;  // the start of the bytes not yet copied
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = bytes[i];
        if (c >= 0x80) {
            U8_NEXT(bytes, i, length, c);
            // U8_NEXT has moved i past the sequence and leaves c negative if it was ill-formed. A
            // well-formed character stays in the pending run.
            if (c >= 0) continue;
        } else {
            ++i;
        }
        std::string_view entity;
        switch (c) {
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
                // Zero and the negative value of an ill-formed sequence fall through to the
                // replacement; for names, so do the control characters below 0x20 and 0x7f.
                if (c > 0 && (!name || (c >= 0x20 && c != 0x7f))) continue;
                entity = kReplacement;
                // An invalid sequence is replaced a byte at a time, as DisplayText does.
                i = start + 1;
        }
        // The pending run goes out before its replacement. In "a<b" the '<' is at 1, so "a" is
        // copied, "&lt;" follows and kept becomes 2; the "b" is left for the final append.
        out.append(text.substr(static_cast<size_t>(kept), static_cast<size_t>(start - kept)));
        out.append(entity);
        kept = i;
    }
    out.append(text.substr(static_cast<size_t>(kept)));
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
    appendText(out, text, false);
}

void AppendEscapedName(std::string& out, std::string_view name) {
    appendText(out, name, true);
}

std::string Escape(std::string_view text) {
    std::string out;
    // A lower bound: each replacement is longer than the bytes it stands for.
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
    // A boolean attribute drops its value whatever the kind, so Attr("checked", "no") still writes
    // " checked".
    if (attr.kind_ == Attr::Kind::flag || IsBooleanAttribute(attr.name_)) return;
    out_ += "=\"";
    if (attr.kind_ == Attr::Kind::number) {
        out_ += std::to_string(attr.number_);
    } else if (attr.kind_ == Attr::Kind::name) {
        AppendEscapedName(out_, attr.text_);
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
    // The tag is copied into the stack, so the caller's view need not outlive this call.
    if (!IsVoidElement(tag)) open_.emplace_back(tag);
    metered();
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
    // Open has not pushed a void element, so going on to Close would end its parent instead.
    if (IsVoidElement(tag)) return *this;
    AppendEscaped(out_, text);
    metered();
    return Close();
}

Builder& Builder::Element(std::string_view tag, Attrs attrs, Name name) {
    Open(tag, attrs);
    if (IsVoidElement(tag)) return *this;
    AppendEscapedName(out_, name.text);
    metered();
    return Close();
}

Builder& Builder::Text(std::string_view text) {
    AppendEscaped(out_, text);
    metered();
    return *this;
}

Builder& Builder::Text(Name name) {
    AppendEscapedName(out_, name.text);
    metered();
    return *this;
}

Builder& Builder::Trusted(const TrustedHTML& html) {
    out_ += html.Str();
    metered();
    return *this;
}

Builder& Builder::Add(const Content& content) {
    // Calling an empty std::function would throw, so empty content writes nothing.
    if (content) content(*this);
    return *this;
}

// Also closes whatever was opened inside the scope and left open; if the element is already
// closed, the loop does nothing.
Builder::Scope::~Scope() {
    while (builder_->open_.size() > depth_) builder_->Close();
}

Builder::Scope Builder::Scoped(std::string_view tag, Attrs attrs) {
    // Taken before Open, so the element itself lies above this depth and the destructor closes it.
    // A void tag leaves the depth unchanged and nothing is closed.
    size_t depth = open_.size();
    Open(tag, attrs);
    return Scope(*this, depth);
}

void Builder::Rewind(Mark mark) {
    // Without the minimum, a mark beyond the present end would make resize pad the text with NUL
    // bytes. The meter's next threshold is not lowered here.
    out_.resize(std::min(mark.bytes, out_.size()));
    if (open_.size() > mark.depth) open_.resize(mark.depth);
}

std::string Builder::Take() {
    while (!open_.empty()) Close();
    std::string out = std::move(out_);
    // A moved-from string has unspecified content, so it is cleared before the builder is used
    // again. The meter stays set and, with its threshold at zero, reports at the next write.
    out_.clear();
    nextMeter_ = 0;
    reserved_ = 0;
    return out;
}

}  // namespace vq::html
