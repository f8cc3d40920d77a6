#include "markdown/parse.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "markdown/arena.hpp"
#include "markdown/markdown.hpp"

namespace vq::markdown {

namespace {

struct CoreExtensions {
    cmark_syntax_extension* table;
    cmark_syntax_extension* strikethrough;
    cmark_syntax_extension* autolink;
    cmark_syntax_extension* tasklist;
};

// The library keeps its extension registry in globals that it fills without a lock, so it is
// filled once here; parsers made later only read it.
const CoreExtensions& coreExtensions() {
    static const CoreExtensions extensions = [] {
        cmark_gfm_core_extensions_ensure_registered();
        return CoreExtensions{
            cmark_find_syntax_extension("table"), cmark_find_syntax_extension("strikethrough"),
            cmark_find_syntax_extension("autolink"), cmark_find_syntax_extension("tasklist")};
    }();
    return extensions;
}

// A line that may be a table's delimiter row: from its first "|" on, only "|", ":", "-" and
// blanks, with at least one "-". Whatever precedes the first "|" may be a list or quote marker.
bool mayBeDelimiterRow(std::string_view line) {
    size_t pipe = line.find('|');
    if (pipe == std::string_view::npos) return false;
    bool dash = false;
    for (char c : line.substr(0, pipe)) dash = dash || c == '-';
    for (char c : line.substr(pipe)) {
        if (c == '-') {
            dash = true;
        } else if (c != '|' && c != ':' && c != ' ' && c != '\t' && c != '\r') {
            return false;
        }
    }
    return dash;
}

bool isBlank(std::string_view line) {
    return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// The library's allocator has no context of its own, so it finds the document's arena here.
thread_local Arena* currentArena = nullptr;

cmark_mem arenaMemory = {
    .calloc =
        [](size_t count, size_t size) {
            if (size != 0 && count > SIZE_MAX / size) std::abort();
            void* piece = currentArena->Reallocate(nullptr, count * size);
            std::memset(piece, 0, count * size);
            return piece;
        },
    .realloc = [](void* piece, size_t size) { return currentArena->Reallocate(piece, size); },
    .free = [](void* piece) { currentArena->Free(piece); },
};

}  // namespace

int64_t tableCellBound(std::string_view source) {
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos <= source.size();) {
        size_t end = source.find('\n', pos);
        if (end == std::string_view::npos) end = source.size();
        lines.push_back(source.substr(pos, end - pos));
        pos = end + 1;
    }
    // Lines from each one to the next blank line, counted backwards in one pass.
    std::vector<int64_t> runAfter(lines.size() + 1, 0);
    for (size_t i = lines.size(); i-- > 0;) {
        runAfter[i] = isBlank(lines[i]) ? 0 : runAfter[i + 1] + 1;
    }
    int64_t cells = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!mayBeDelimiterRow(lines[i])) continue;
        int64_t columns = 1;
        for (char c : lines[i]) columns += c == '|';
        cells += columns * (runAfter[i + 1] + 2);  // the header, the rows and the delimiter
    }
    return cells;
}

int64_t tableRowCost(std::string_view source) {
    int64_t cost = 0;
    int64_t previous = 0;  // the previous line's cells squared, until it is counted
    bool inTable = false;
    for (size_t pos = 0; pos <= source.size();) {
        size_t end = source.find('\n', pos);
        if (end == std::string_view::npos) end = source.size();
        const std::string_view line = source.substr(pos, end - pos);
        pos = end + 1;
        if (isBlank(line)) {
            inTable = false;
            previous = 0;
            continue;
        }
        int64_t cells = 1;
        for (char c : line) cells += c == '|';
        const int64_t squared = cells * cells;
        if (!inTable && mayBeDelimiterRow(line)) {
            inTable = true;
            cost += previous;
        }
        if (inTable) cost += squared;
        previous = squared;
    }
    return cost;
}

int64_t autolinkCost(std::string_view source) {
    int64_t cost = 0;
    auto runs = [&](std::string_view text, auto isEnd, auto candidatesAt) {
        size_t start = 0;
        int64_t candidates = 0;
        for (size_t i = 0; i <= text.size(); ++i) {
            if (i == text.size() || isEnd(text[i])) {
                cost += candidates * static_cast<int64_t>(i - start);
                candidates = 0;
                start = i + 1;
                continue;
            }
            candidates += candidatesAt(text.substr(i));
        }
    };
    // A "www." or "://" link runs on to the next blank or "<".
    runs(
        source, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '<'; },
        [](std::string_view at) { return at.starts_with("www.") || at.starts_with("://"); });
    // Each address found splits the rest of its text, at most a line.
    runs(
        source, [](char c) { return c == '\n'; },
        [](std::string_view at) { return at.front() == '@'; });
    return cost;
}

bool tablesFit(std::string_view source) {
    const auto size = static_cast<int64_t>(source.size());
    return tableCellBound(source) <= maxTableCells + 2 * size &&
           tableRowCost(source) <= maxTableRowCost + 40 * size;
}

bool autolinksFit(std::string_view source) {
    return autolinkCost(source) <= maxAutolinkCost + 20 * static_cast<int64_t>(source.size());
}

int treeDepth(cmark_node* root) {
    int depth = 0;
    int deepest = 0;
    cmark_iter* iter = cmark_iter_new(root);
    for (auto event = cmark_iter_next(iter); event != CMARK_EVENT_DONE;
         event = cmark_iter_next(iter)) {
        if (event == CMARK_EVENT_EXIT) {
            --depth;
            continue;
        }
        deepest = std::max(deepest, ++depth);
        // The iterator gives leaves an enter event only.
        switch (cmark_node_get_type(cmark_iter_get_node(iter))) {
            case CMARK_NODE_HTML_BLOCK:
            case CMARK_NODE_THEMATIC_BREAK:
            case CMARK_NODE_CODE_BLOCK:
            case CMARK_NODE_TEXT:
            case CMARK_NODE_SOFTBREAK:
            case CMARK_NODE_LINEBREAK:
            case CMARK_NODE_CODE:
            case CMARK_NODE_HTML_INLINE:
                --depth;
                break;
            default:
                break;
        }
    }
    cmark_iter_free(iter);
    return deepest;
}

Document::Document(std::string_view source, int options, Arena* arena)
    : arena_(arena), previousArena_(currentArena) {
    const auto& ext = coreExtensions();
    if (arena_ != nullptr) currentArena = arena_;
    parser_ = cmark_parser_new_with_mem(options, Memory());
    if (tablesFit(source)) cmark_parser_attach_syntax_extension(parser_, ext.table);
    cmark_parser_attach_syntax_extension(parser_, ext.strikethrough);
    if (autolinksFit(source)) cmark_parser_attach_syntax_extension(parser_, ext.autolink);
    cmark_parser_attach_syntax_extension(parser_, ext.tasklist);
    cmark_parser_feed(parser_, source.data(), source.size());
    root_ = cmark_parser_finish(parser_);
}

cmark_mem* Document::Memory() const {
    return arena_ != nullptr ? &arenaMemory : cmark_get_default_mem_allocator();
}

Document::~Document() {
    currentArena = previousArena_;
    // An arena's pieces go with it; freeing a large tree node by node costs one more walk.
    if (arena_ != nullptr) return;
    cmark_node_free(root_);
    cmark_parser_free(parser_);
}

}  // namespace vq::markdown
