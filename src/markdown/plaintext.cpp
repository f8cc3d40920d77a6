// Markdown to plain text. Texts come out as typed: the parser's text nodes hold decoded text
// (no backslash escapes, character references replaced), so each is found again in the source.
#include <cmark-gfm/houdini.h>
#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "markdown/markdown.hpp"
#include "markdown/parse.hpp"
// The header's own, which would otherwise reach the files compiled after this one.
#undef likely
#undef unlikely

namespace vq::markdown {

namespace {

// The source as the parser numbers it: lines end at LF, CR LF or CR, and a node's columns count
// bytes from 1.
class Source {
public:
    explicit Source(std::string_view text) : text_(text) {
        starts_.push_back(0);
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\n' && text[i] != '\r') continue;
            ends_.push_back(i);
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            starts_.push_back(i + 1);
        }
        ends_.push_back(text.size());
    }

    // The node's text as typed: found at the node's position, or else right after the text
    // found last; the decoded text where neither holds it.
    std::string TypedText(cmark_node* node) {
        const char* literal = cmark_node_get_literal(node);
        const std::string_view decoded = literal ? literal : "";
        const int line = cmark_node_get_start_line(node);
        const int column = cmark_node_get_start_column(node);
        std::optional<size_t> at;
        if (line >= 1 && static_cast<size_t>(line) <= starts_.size() && column >= 1) {
            at = starts_[line - 1] + column - 1;
        }
        for (std::optional<size_t> start : {at, next_}) {
            if (!start) continue;
            if (auto end = typedEnd(*start, decoded)) {
                next_ = end;
                return std::string(text_.substr(*start, *end - *start));
            }
        }
        next_.reset();
        return std::string(decoded);
    }

private:
    // Where `decoded` ends when typed at `start` within its line, with backslash escapes and
    // character references as the parser reads them, or else byte for byte; none when it is not
    // typed there.
    std::optional<size_t> typedEnd(size_t start, std::string_view decoded) const {
        if (start > text_.size()) return std::nullopt;
        // The line holding `start`: the last one that begins at or before it.
        const size_t index =
            std::upper_bound(starts_.begin(), starts_.end(), start) - starts_.begin() - 1;
        if (start > ends_[index]) return std::nullopt;
        const std::string_view line = text_.substr(start, ends_[index] - start);
        // A bare link's text is the source's as it stands.
        auto asItStands = [&]() -> std::optional<size_t> {
            if (!line.starts_with(decoded)) return std::nullopt;
            return start + decoded.size();
        };
        static constexpr std::string_view punctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
        size_t i = 0;
        size_t j = 0;
        while (j < decoded.size()) {
            if (i >= line.size()) return asItStands();
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == decoded[j] &&
                punctuation.find(decoded[j]) != std::string_view::npos) {
                i += 2;
                ++j;
                continue;
            }
            if (line[i] == '&') {
                cmark_strbuf entity;
                cmark_strbuf_init(cmark_get_default_mem_allocator(), &entity, 0);
                const bufsize_t length = houdini_unescape_ent(
                    &entity, reinterpret_cast<const uint8_t*>(line.data()) + i + 1,
                    static_cast<bufsize_t>(line.size() - i - 1));
                const std::string value(reinterpret_cast<const char*>(entity.ptr), entity.size);
                cmark_strbuf_free(&entity);
                if (length > 0 && decoded.substr(j).starts_with(value)) {
                    i += 1 + length;
                    j += value.size();
                    continue;
                }
            }
            if (line[i] != decoded[j]) return asItStands();
            ++i;
            ++j;
        }
        return start + i;
    }

    std::string_view text_;
    std::vector<size_t> starts_;  // of each line
    std::vector<size_t> ends_;    // of each line's text, before its line end
    std::optional<size_t> next_;
};

std::string renderPlain(cmark_node* node, Source& source);

std::string literal(cmark_node* node) {
    const char* text = cmark_node_get_literal(node);
    return text ? text : "";
}

std::string trimmed(std::string_view text) {
    return std::string(TrimSpace(text));
}

bool isTaskItem(cmark_node* item) {
    static cmark_syntax_extension* tasklist = cmark_find_syntax_extension("tasklist");
    return cmark_node_get_syntax_extension(item) == tasklist;
}

std::string plainList(cmark_node* list, Source& source) {
    static const RE2 newlinesPattern("\n+");
    const bool ordered = cmark_node_get_list_type(list) == CMARK_ORDERED_LIST;
    int counter = cmark_node_get_list_start(list);
    if (counter == 0) counter = 1;
    std::string out;
    for (cmark_node* item = cmark_node_first_child(list); item; item = cmark_node_next(item)) {
        std::string marker = "- ";
        if (ordered) marker = std::to_string(counter++) + ". ";
        // A tight list's items hold their text directly, a loose list's in paragraphs; only
        // the tight form shows the box.
        if (isTaskItem(item) && cmark_node_get_list_tight(list)) {
            marker += cmark_gfm_extensions_get_tasklist_item_checked(item) ? "[x] " : "[ ] ";
        }
        std::string text = trimmed(renderPlain(item, source));
        RE2::GlobalReplace(&text, newlinesPattern, " ");
        out += marker + text + "\n";
    }
    return out;
}

std::string quote(cmark_node* node, Source& source) {
    std::string body = trimmed(renderPlain(node, source));
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t end = body.find('\n', pos);
        out += "> ";
        out += body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (end == std::string::npos) break;
        out += '\n';
        pos = end + 1;
    }
    return out + "\n\n";
}

std::string row(cmark_node* node, Source& source) {
    std::string out;
    for (cmark_node* cell = cmark_node_first_child(node); cell; cell = cmark_node_next(cell)) {
        if (cell != cmark_node_first_child(node)) out += " | ";
        out += trimmed(renderPlain(cell, source));
    }
    return out + "\n";
}

std::string image(cmark_node* node, Source& source) {
    const char* title = cmark_node_get_title(node);
    std::string label = trimmed(title ? title : "");
    if (label.empty()) label = trimmed(renderPlain(node, source));
    return label.empty() ? "[Image]" : "[Image: " + label + "]";
}

std::string plainNode(cmark_node* node, Source& source) {
    auto type = cmark_node_get_type(node);
    if (cmark_node_get_syntax_extension(node) != nullptr) {
        // The table extension's nodes are told apart by their names.
        std::string_view name = cmark_node_get_type_string(node);
        if (name == "table") return renderPlain(node, source) + "\n";
        if (name == "table_header" || name == "table_row") return row(node, source);
    }
    switch (type) {
        case CMARK_NODE_PARAGRAPH:
        case CMARK_NODE_HEADING:
            return renderPlain(node, source) + "\n\n";
        case CMARK_NODE_THEMATIC_BREAK:
            return "---\n\n";
        case CMARK_NODE_CODE_BLOCK:
            return literal(node) + "\n";
        case CMARK_NODE_BLOCK_QUOTE:
            return quote(node, source);
        case CMARK_NODE_LIST:
            return plainList(node, source) + "\n";
        case CMARK_NODE_HTML_BLOCK:
        case CMARK_NODE_HTML_INLINE:
            return "";
        case CMARK_NODE_TEXT:
            return source.TypedText(node);
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
            return "\n";
        case CMARK_NODE_CODE:
            return "`" + literal(node) + "`";
        case CMARK_NODE_IMAGE:
            return image(node, source);
        default:
            return renderPlain(node, source);
    }
}

std::string renderPlain(cmark_node* node, Source& source) {
    std::string out;
    for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
        out += plainNode(child, source);
    }
    return out;
}

}  // namespace

std::string ToPlaintext(std::string_view markdown) {
    static const RE2 htmlTagPattern("</?[a-zA-Z][^>]*>");
    static const RE2 blankLinesPattern("\n{3,}");
    std::string text;
    {
        Document doc(markdown, CMARK_OPT_DEFAULT);
        // The walk recurses once per level of the tree.
        if (doc.Root() == nullptr || treeDepth(doc.Root()) > maxNesting) {
            text = std::string(markdown);
        } else {
            Source source(markdown);
            text = renderPlain(doc.Root(), source);
        }
    }
    RE2::GlobalReplace(&text, htmlTagPattern, "");
    RE2::GlobalReplace(&text, blankLinesPattern, "\n\n");
    return trimmed(text);
}

}  // namespace vq::markdown
