// Markdown to plain text. The parser's text nodes hold decoded text, so backslash escapes and
// character references come out decoded rather than as typed.
#include <re2/re2.h>

#include <string>

#include "base/text.hpp"
#include "markdown/markdown.hpp"
#include "markdown/parse.hpp"

namespace vq::markdown {

namespace {

std::string renderPlain(cmark_node* node);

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

std::string plainList(cmark_node* list) {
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
        std::string text = trimmed(renderPlain(item));
        RE2::GlobalReplace(&text, newlinesPattern, " ");
        out += marker + text + "\n";
    }
    return out;
}

std::string quote(cmark_node* node) {
    std::string body = trimmed(renderPlain(node));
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

std::string row(cmark_node* node) {
    std::string out;
    for (cmark_node* cell = cmark_node_first_child(node); cell; cell = cmark_node_next(cell)) {
        if (cell != cmark_node_first_child(node)) out += " | ";
        out += trimmed(renderPlain(cell));
    }
    return out + "\n";
}

std::string image(cmark_node* node) {
    const char* title = cmark_node_get_title(node);
    std::string label = trimmed(title ? title : "");
    if (label.empty()) label = trimmed(renderPlain(node));
    return label.empty() ? "[Image]" : "[Image: " + label + "]";
}

std::string plainNode(cmark_node* node) {
    auto type = cmark_node_get_type(node);
    if (cmark_node_get_syntax_extension(node) != nullptr) {
        // The table extension's nodes are told apart by their names.
        std::string_view name = cmark_node_get_type_string(node);
        if (name == "table") return renderPlain(node) + "\n";
        if (name == "table_header" || name == "table_row") return row(node);
    }
    switch (type) {
        case CMARK_NODE_PARAGRAPH:
        case CMARK_NODE_HEADING:
            return renderPlain(node) + "\n\n";
        case CMARK_NODE_THEMATIC_BREAK:
            return "---\n\n";
        case CMARK_NODE_CODE_BLOCK:
            return literal(node) + "\n";
        case CMARK_NODE_BLOCK_QUOTE:
            return quote(node);
        case CMARK_NODE_LIST:
            return plainList(node) + "\n";
        case CMARK_NODE_HTML_BLOCK:
        case CMARK_NODE_HTML_INLINE:
            return "";
        case CMARK_NODE_TEXT:
            return literal(node);
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK:
            return "\n";
        case CMARK_NODE_CODE:
            return "`" + literal(node) + "`";
        case CMARK_NODE_IMAGE:
            return image(node);
        default:
            return renderPlain(node);
    }
}

std::string renderPlain(cmark_node* node) {
    std::string out;
    for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
        out += plainNode(child);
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
        if (treeDepth(doc.Root()) > maxNesting) {
            text = std::string(markdown);
        } else {
            text = renderPlain(doc.Root());
        }
    }
    RE2::GlobalReplace(&text, htmlTagPattern, "");
    RE2::GlobalReplace(&text, blankLinesPattern, "\n\n");
    return trimmed(text);
}

}  // namespace vq::markdown
