// The allow-list sanitiser: the HTML is parsed as a browser would parse it, and only listed
// elements and attributes are written back, every text and value escaped and every element
// closed, so what leaves is well-formed whatever came in.
#include "markdown/sanitize.hpp"

#include <gumbo.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"
#include "markdown/arena.hpp"
#include "markdown/markdown.hpp"

namespace vq::markdown {

namespace {

// How one attribute is checked: its value must match `pattern` (any value when there is none)
// and, for a URL attribute, pass the URL rules too.
struct AttrRule {
    const RE2* pattern = nullptr;
    bool url = false;
};

using AttrRules = std::unordered_map<std::string, AttrRule>;

struct Policy {
    AttrRules global;
    std::unordered_map<std::string, AttrRules> elements;  // every allowed element
    std::unordered_set<std::string> dropWithContent;
    std::unordered_set<std::string> dropWhenBare;
};

// Compiled once and kept for the life of the process.
const RE2* pattern(const char* text) {
    return new RE2(text);
}

const Policy& newPolicy() {
    static const Policy* policy = [] {
        auto* p = new Policy;
        const RE2* direction = pattern("(?i)^(rtl|ltr)$");
        const RE2* alignment = pattern("(?i)^(center|justify|left|right|char)$");
        const RE2* vertical = pattern("(?i)^(baseline|bottom|middle|top)$");
        const RE2* size = pattern("^[0-9]+[%]?$");
        const RE2* token = pattern(R"(^([\s\p{L}\p{N}_-]+)$)");
        const RE2* list = pattern("(?i)^(circle|disc|square|a|A|i|I|1)$");
        const RE2* number = pattern(R"(^[-+]?[0-9]*\.?[0-9]+([eE][-+]?[0-9]+)?$)");
        const RE2* date = pattern(
            R"(^[0-9]{4}(-[0-9]{2}(-[0-9]{2}([ T][0-9]{2}(:[0-9]{2}){1,2}(.[0-9]{1,6})?Z?([\+-][0-9]{2}:[0-9]{2})?)?)?)?$)");
        const RE2* text = pattern(R"(^[\p{L}\p{N}\s\-_',\[\]!\./\\\(\)]*$)");
        const RE2* digits = pattern("^[0-9]+$");
        const AttrRule any;
        const AttrRule url{nullptr, true};

        p->global = {{"dir", {direction}},
                     {"lang", {pattern("[a-zA-Z]{2,20}")}},
                     {"id", {pattern(R"([a-zA-Z0-9\:\-_\.]+)")}},
                     {"title", {text}}};
        for (const char* name :
             {"abbr", "acronym", "article", "aside",  "b",      "br",  "caption",    "cite",
              "dd",   "dfn",     "div",     "dl",     "dt",     "em",  "figcaption", "figure",
              "h1",   "h2",      "h3",      "h4",     "h5",     "h6",  "hgroup",     "hr",
              "i",    "mark",    "p",       "pre",    "rp",     "rt",  "ruby",       "s",
              "samp", "section", "small",   "strike", "strong", "sub", "summary",    "sup",
              "tt",   "u",       "var",     "wbr"}) {
            p->elements[name] = {};
        }
        p->elements["a"] = {{"href", url}};
        p->elements["area"] = {{"alt", {text}},
                               {"coords", {pattern("^([0-9]+,)+[0-9]+$")}},
                               {"href", url},
                               {"rel", {token}},
                               {"shape", {pattern("(?i)^(default|circle|rect|poly)$")}}};
        p->elements["bdi"] = p->elements["bdo"] = {{"dir", {direction}}};
        p->elements["blockquote"] = p->elements["q"] = {{"cite", url}};
        p->elements["code"] = {{"class", {pattern(R"(^language-\S+$)")}}};
        p->elements["col"] = p->elements["colgroup"] = {{"align", {alignment}},
                                                        {"height", {size}},
                                                        {"width", {size}},
                                                        {"span", {digits}},
                                                        {"valign", {vertical}}};
        p->elements["del"] = p->elements["ins"] = {{"cite", {text, true}}, {"datetime", {date}}};
        p->elements["details"] = {{"open", {pattern("(?i)^(|open)$")}}};
        p->elements["img"] = {
            {"align",
             {pattern(
                 "(?i)^(left|right|top|texttop|middle|absmiddle|baseline|bottom|absbottom)$")}},
            {"alt", {text}},
            {"height", {size}},
            {"width", {size}},
            {"src", url},
            {"usemap", {pattern(R"((?i)^#[\p{L}\p{N}_-]+$)")}}};
        p->elements["input"] = {{"type", any},
                                {"checked", any},
                                {"disabled", any},
                                {"class", {pattern("^task-list-item-checkbox$")}}};
        p->elements["li"] = {
            {"type", {list}}, {"value", {digits}}, {"class", {pattern("^task-list-item$")}}};
        p->elements["map"] = {{"name", {pattern(R"(^([\p{L}\p{N}_-]+)$)")}}};
        p->elements["meter"] = {{"value", {number}}, {"min", {number}},  {"max", {number}},
                                {"low", {number}},   {"high", {number}}, {"optimum", {number}}};
        p->elements["ol"] = p->elements["ul"] = {{"type", {list}}};
        p->elements["progress"] = {{"value", {number}}, {"max", {number}}};
        p->elements["span"] = {{"class", {pattern(R"(^ch-[\w-]+$)")}}};
        p->elements["table"] = {{"height", {size}}, {"width", {size}}, {"summary", {text}}};
        p->elements["td"] = p->elements["th"] = {
            {"abbr", {text}},       {"align", any},
            {"colspan", {digits}},  {"rowspan", {digits}},
            {"headers", {token}},   {"height", {size}},
            {"width", {size}},      {"scope", {pattern("(?i)(?:row|col)(?:group)?")}},
            {"valign", {vertical}}, {"nowrap", {pattern("(?i)|nowrap")}}};
        for (const char* name : {"thead", "tr", "tbody", "tfoot"}) {
            p->elements[name] = {{"align", {alignment}}, {"valign", {vertical}}};
        }
        p->elements["time"] = {{"datetime", {date}}};

        p->dropWithContent = {"frame",   "frameset", "iframe", "noembed", "noframes", "noscript",
                              "nostyle", "object",   "script", "style",   "title"};
        p->dropWhenBare = {"a", "area", "bdo", "img", "input", "map", "meter", "progress"};
        return p;
    }();
    return *policy;
}

// Elements whose end tag is optional or which cannot nest in themselves; nestingDepth does not
// count them, so that hand-written HTML that never closes them is not taken for deep nesting.
const std::unordered_set<std::string_view> uncountedElements = {
    "p",     "li",    "dt",    "dd",       "option", "optgroup", "tr", "td",  "th",
    "thead", "tbody", "tfoot", "colgroup", "rb",     "rt",       "rp", "rtc",
};

// Elements that a parser reopens after an end tag closed them out of order, so that
// "<b><i>x</b>" leaves an "i" open after the "b".
const std::unordered_set<std::string_view> formattingElements = {
    "a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u",
};

bool isTagNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Tag names (letters, digits and "-") without regard to case: setting the 0x20 bit lowers a
// letter and leaves the other two alone.
struct FoldedHash {
    size_t operator()(std::string_view name) const {
        size_t hash = 14695981039346656037u;
        for (char c : name) hash = (hash ^ static_cast<unsigned char>(c | 0x20)) * 1099511628211u;
        return hash;
    }
};

struct FoldedEqual {
    bool operator()(std::string_view a, std::string_view b) const { return EqualFoldASCII(a, b); }
};

// The name in lower case, written into `buffer`, when it is short enough to be one of the
// elements listed here; else empty.
std::string_view lowerKnown(std::string_view name, std::array<char, 16>& buffer) {
    if (name.size() >= buffer.size()) return {};
    for (size_t i = 0; i < name.size(); ++i) buffer[i] = static_cast<char>(name[i] | 0x20);
    return {buffer.data(), name.size()};
}

}  // namespace

int nestingDepth(std::string_view html, int stopAt) {
    // A stack of the counted open elements, closed only by a matching end tag, as the parser
    // ignores a stray one; inside svg and math every element counts. Formatting elements that
    // an end tag closes out of order stay open, as the parser reopens them. Names are views of
    // the HTML as written, compared without regard to case: a document has thousands of tags.
    std::vector<std::string_view> open;
    std::vector<std::string_view> reopened;
    std::unordered_map<std::string_view, int, FoldedHash, FoldedEqual> openCount;
    int foreign = 0;
    size_t pos = 0;
    while ((pos = html.find('<', pos)) != std::string_view::npos) {
        ++pos;
        bool end = pos < html.size() && html[pos] == '/';
        if (end) ++pos;
        size_t nameEnd = pos;
        while (nameEnd < html.size() && isTagNameChar(html[nameEnd])) ++nameEnd;
        if (nameEnd == pos || !((html[pos] | 0x20) >= 'a' && (html[pos] | 0x20) <= 'z')) continue;
        const std::string_view name = html.substr(pos, nameEnd - pos);
        size_t close = html.find('>', nameEnd);
        if (close == std::string_view::npos) break;
        pos = close + 1;
        std::array<char, 16> buffer;
        const std::string_view lower = lowerKnown(name, buffer);
        if (end) {
            auto it = openCount.find(name);
            if (it == openCount.end() || it->second == 0) continue;
            while (!open.empty()) {
                const std::string_view top = open.back();
                open.pop_back();
                std::array<char, 16> topBuffer;
                const std::string_view topLower = lowerKnown(top, topBuffer);
                const bool topForeign = topLower == "svg" || topLower == "math";
                if (FoldedEqual()(top, name)) {
                    --openCount[top];
                    if (topForeign) --foreign;
                    break;
                }
                if (foreign == 0 && formattingElements.contains(topLower)) {
                    reopened.push_back(top);
                    continue;
                }
                --openCount[top];
                if (topForeign) --foreign;
            }
            while (!reopened.empty()) {
                open.push_back(reopened.back());
                reopened.pop_back();
            }
            continue;
        }
        // The common uncounted names are looked up before the longer walk of void ones.
        if (foreign == 0 && uncountedElements.contains(lower)) continue;
        if (html[close - 1] == '/' || html::IsVoidElement(lower)) continue;
        if (lower == "svg" || lower == "math") ++foreign;
        ++openCount[name];
        open.push_back(name);
        if (static_cast<int>(open.size()) > stopAt) break;
    }
    return static_cast<int>(open.size());
}

std::optional<std::string> checkURL(std::string_view value) {
    std::string_view trimmed = TrimSpace(value);
    if (trimmed.empty()) return std::nullopt;
    if (trimmed.find_first_of(" \t\n") != std::string_view::npos) return std::nullopt;
    std::string encoded = encodeLoose(trimmed);
    auto ref = boost::urls::parse_uri_reference(encoded);
    if (!ref) return std::nullopt;
    if (ref->has_scheme()) {
        std::string scheme = ToLowerASCII(ref->scheme());
        if (scheme != "http" && scheme != "https" && scheme != "mailto") return std::nullopt;
    }
    boost::urls::url normal(*ref);
    normal.normalize_scheme();
    return std::string(normal.buffer());
}

std::string encodeLoose(std::string_view text) {
    static constexpr std::string_view hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || std::string_view(" \"<>\\^`{|}[]").find(c) != std::string_view::npos) {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

std::string_view tagName(const GumboElement& element) {
    if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
    return {};
}

// Writes the allowed attributes of an allowed element; false when none was written.
bool writeAttributes(std::string& out, const GumboElement& element, const AttrRules& own,
                     const Policy& policy) {
    bool wrote = false;
    for (unsigned i = 0; i < element.attributes.length; ++i) {
        const auto* attr = static_cast<const GumboAttribute*>(element.attributes.data[i]);
        if (attr->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE) continue;
        std::string name = ToLowerASCII(attr->name);
        const AttrRule* rule = nullptr;
        if (auto it = own.find(name); it != own.end()) {
            rule = &it->second;
        } else if (auto global = policy.global.find(name); global != policy.global.end()) {
            rule = &global->second;
        }
        if (rule == nullptr) continue;
        std::string value = attr->value;
        if (rule->pattern && !RE2::PartialMatch(value, *rule->pattern)) continue;
        if (rule->url) {
            auto checked = checkURL(value);
            if (!checked) continue;
            value = std::move(*checked);
        }
        out += ' ';
        out += name;
        out += "=\"";
        html::AppendEscaped(out, value);
        out += '"';
        wrote = true;
    }
    return wrote;
}

void serialize(std::string& out, const GumboNode* root, const Policy& policy) {
    struct Frame {
        const GumboNode* node;
        unsigned next = 0;       // the next child to visit
        std::string_view close;  // the end tag to write when done, empty for none
    };
    std::vector<Frame> stack;
    stack.push_back({root});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const GumboVector& children = frame.node->v.element.children;
        if (frame.next == children.length) {
            if (!frame.close.empty()) {
                out += "</";
                out += frame.close;
                out += '>';
            }
            stack.pop_back();
            continue;
        }
        const auto* child = static_cast<const GumboNode*>(children.data[frame.next++]);
        switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                html::AppendEscaped(out, child->v.text.text);
                continue;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE:
                break;
            default:
                continue;
        }
        const GumboElement& element = child->v.element;
        std::string_view name = tagName(element);
        std::string lower(name);
        if (policy.dropWithContent.contains(lower)) continue;
        auto allowed = policy.elements.find(lower);
        if (allowed == policy.elements.end()) {
            stack.push_back({child});
            continue;
        }
        size_t mark = out.size();
        out += '<';
        out += name;
        bool any = writeAttributes(out, element, allowed->second, policy);
        if (!any && policy.dropWhenBare.contains(lower)) {
            out.resize(mark);
            stack.push_back({child});
            continue;
        }
        out += '>';
        if (html::IsVoidElement(name)) continue;
        // A parser drops a line feed right after <pre>; one more keeps the text's own.
        if (name == "pre" && element.children.length > 0) {
            const auto* first = static_cast<const GumboNode*>(element.children.data[0]);
            if ((first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) &&
                first->v.text.text[0] == '\n') {
                out += '\n';
            }
        }
        stack.push_back({child, 0, name});
    }
}

std::string sanitizePass(std::string_view html, Arena& arena) {
    GumboOptions options = kGumboDefaultOptions;
    // Each recorded error copies the stack of open elements.
    options.max_errors = 0;
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    // The parser allocates and frees many small pieces, and the general allocator's slow path
    // took about 40% of a parse (measured on 100 KB of tables).
    arena.Reset();
    options.allocator = [](void* arena, size_t size) {
        return static_cast<Arena*>(arena)->Allocate(size);
    };
    options.deallocator = [](void*, void*) {};
    options.userdata = &arena;
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    std::string out;
    out.reserve(html.size());
    serialize(out, output->root, newPolicy());
    return out;
}

}  // namespace

std::optional<std::string> sanitizeBounded(std::string_view html, bool written, Arena* arena) {
    if (TrimSpace(html).empty()) return std::string(html);
    if (nestingDepth(html, maxNesting) > maxNesting) return std::nullopt;
    // The parser may nest deeper than the estimate from the tags; the written tree is measured
    // exactly, so that what leaves passes this bound again.
    auto bounded = [](std::string clean) -> std::optional<std::string> {
        if (nestingDepth(clean, maxNesting) > maxNesting) return std::nullopt;
        return clean;
    };
    Arena own;
    Arena& memory = arena != nullptr ? *arena : own;
    if (written) return bounded(sanitizePass(html, memory));
    // Written-out trees do not always parse back the same (a table inside a paragraph, an
    // item directly in an item, content the parser moved out of a table), so the output is
    // parsed again until it stands, which it does after one more pass in all but contrived
    // cases; what still moves then shows as text.
    std::string clean = sanitizePass(html, memory);
    for (int pass = 0; pass < 2; ++pass) {
        std::string again = sanitizePass(clean, memory);
        if (again == clean) return bounded(std::move(clean));
        clean = std::move(again);
    }
    return std::nullopt;
}

std::string escapedText(std::string_view text) {
    std::string escaped = html::Escape(text);
    auto clean = sanitizeBounded(escaped, true);
    return clean ? std::move(*clean) : escaped;
}

std::string Sanitize(std::string_view html) {
    if (auto clean = sanitizeBounded(html)) return std::move(*clean);
    return escapedText(html);
}

}  // namespace vq::markdown
