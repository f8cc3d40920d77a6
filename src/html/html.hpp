// The element builder: pages are written as HTML text straight into one growing buffer, and
// every text and attribute value is escaped on its way in. The one way to put markup in
// unescaped is TrustedHTML, kept for the sanitised Markdown and the highlighter's lines.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::html {

// Markup that has already been made safe: the Markdown renderer's sanitised output and the
// highlighter's escaped lines. Wrapping anything else in it opens the page to injection.
class TrustedHTML {
public:
    TrustedHTML() = default;
    explicit TrustedHTML(std::string html) : html_(std::move(html)) {}
    const std::string& Str() const { return html_; }

private:
    std::string html_;
};

// Appends `text` with the characters that can end a text run or a quoted attribute value
// (& < > " ') written as character references, and each byte outside well-formed UTF-8, and
// each NUL, as U+FFFD (the rule of DisplayText): every page is the UTF-8 it says it is,
// whatever bytes a file, a command or a client brought.
void AppendEscaped(std::string& out, std::string_view text);
std::string Escape(std::string_view text);

// A name from outside (a file's path, an artifact's file name) written as text: it shows on
// one line, so besides the rule above its control characters, tabs and line ends included,
// read as U+FFFD. A link to what it names keeps the real bytes, escaped in its address.
struct Name {
    std::string_view text;
};
void AppendEscapedName(std::string& out, std::string_view name);

bool IsVoidElement(std::string_view tag);
bool IsBooleanAttribute(std::string_view name);

// One attribute. A bool value writes the name alone when true and nothing when false; an
// attribute that HTML defines as boolean is written by name alone whatever its value. Names
// are the caller's literals and are written as they stand.
class Attr {
public:
    Attr(std::string_view name, std::string_view value) : name_(name), text_(value) {}
    Attr(std::string_view name, const char* value) : name_(name), text_(value) {}
    Attr(std::string_view name, const std::string& value) : name_(name), text_(value) {}
    Attr(std::string_view name, Name value) : name_(name), kind_(Kind::name), text_(value.text) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Attr(std::string_view name, T value)
        : name_(name), kind_(Kind::number), number_(static_cast<int64_t>(value)) {}
    Attr(std::string_view name, bool present) : name_(name), kind_(Kind::flag), flag_(present) {}

    // The attribute with the text, or nothing at all for the empty text: a form shown again
    // holds what was sent, and a fresh one no value.
    static Attr NonEmpty(std::string_view name, std::string_view value) {
        return value.empty() ? Attr(name, false) : Attr(name, value);
    }

private:
    friend class Builder;
    enum class Kind { text, name, number, flag };
    std::string_view name_;
    Kind kind_ = Kind::text;
    std::string_view text_;
    int64_t number_ = 0;
    bool flag_ = false;
};

using Attrs = std::initializer_list<Attr>;

class Builder;
// A piece of a page written by a page builder into the caller's buffer.
using Content = std::function<void(Builder&)>;

class Builder {
public:
    Builder() = default;
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    // Writes the start tag. A void element (meta, link, img, source, ...) is complete with it;
    // every other element stays open until Close.
    Builder& Open(std::string_view tag, Attrs attrs = {});
    // Closes the innermost open element; does nothing when none is open.
    Builder& Close();
    // An element holding just `text` (a void element gets only its start tag).
    Builder& Element(std::string_view tag, Attrs attrs, std::string_view text = {});
    Builder& Element(std::string_view tag, std::string_view text) { return Element(tag, {}, text); }
    Builder& Element(std::string_view tag, Attrs attrs, Name name);

    Builder& Text(std::string_view text);
    Builder& Text(Name name);
    template <std::integral T>
    requires(!std::same_as<T, bool>) Builder& Text(T number) {
        out_ += std::to_string(number);
        metered();
        return *this;
    }
    Builder& Trusted(const TrustedHTML& html);
    Builder& Add(const Content& content);

    // Closes the element it opened when it goes out of scope.
    class [[nodiscard]] Scope {
    public:
        Scope(Builder& builder, size_t depth) : builder_(&builder), depth_(depth) {}
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        ~Scope();

    private:
        Builder* builder_;
        size_t depth_;
    };
    Scope Scoped(std::string_view tag, Attrs attrs = {});

    // Room for `bytes` of output ahead, so a long page is not grown by repeated copies.
    void Reserve(size_t bytes) {
        out_.reserve(bytes);
        reserved_ = bytes;
        nextMeter_ = 0;
        metered();
    }
    // Told what the text holds each time it has grown by a step, a step ahead of it (or what
    // was reserved, if more), before the build goes on: a page is charged as it is built. It
    // may throw to end the build.
    void Meter(std::function<void(size_t)> meter) {
        meter_ = std::move(meter);
        nextMeter_ = 0;
        metered();
    }
    size_t Depth() const { return open_.size(); }

    // A point of the output to come back to, for a part written before it is known to fit.
    struct Mark {
        size_t bytes;
        size_t depth;
    };
    Mark Here() const { return {out_.size(), open_.size()}; }
    // Drops what was written since the mark, elements opened since included. The elements
    // open at the mark must still be open.
    void Rewind(Mark mark);
    const std::string& Str() const { return out_; }
    // Closes every element still open and hands over the text.
    std::string Take();

private:
    void writeAttr(const Attr& attr);
    static constexpr size_t kMeterStep = 16 << 10;
    void metered() {
        if (meter_ && out_.size() >= nextMeter_) {
            nextMeter_ = out_.size() + kMeterStep;
            meter_(std::max(nextMeter_, reserved_));
        }
    }

    std::string out_;
    std::vector<std::string> open_;
    std::function<void(size_t)> meter_;
    size_t nextMeter_ = 0;
    size_t reserved_ = 0;
};

}  // namespace vq::html
