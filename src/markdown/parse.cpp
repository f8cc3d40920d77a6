#include "markdown/parse.hpp"

#include <cmark-gfm/chunk.h>
#include <cmark-gfm/syntax_extension.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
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

// The library marks the inline characters of the extensions in one table for the whole
// process, and every parse clears them when its inline pass ends, under any other parse still
// in its own: that one's later bare links and strikethrough then stay text. The inline pass
// (and the work after it) is therefore one parse at a time.
std::mutex inlinePass;

bool isSpaceByte(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The bytes an address and the scheme before it ("mailto:", "xmpp:") are made of; the core's
// scans around an "@" never cross any other byte.
bool isAddressByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view(".+-_@:/").find(static_cast<char>(c)) != std::string_view::npos;
}

// The core stops trying the "@"s of one text after this many.
constexpr int64_t maxAddressTries = 1001;

}  // namespace

// The core autolink extension rescans what it has scanned. A "www." or "://" candidate scans its
// run of text up to the next blank or "<", and the whole link again for every ")" it trims off
// its end; an "@" scans the rest of its word, and each address linked copies the rest of its
// text. So the candidates go to the core through an extension of ours that pays for each one:
// a run or a word may spend autolinkWorkPerByte per byte of its own, and what it spends beyond
// that comes from the document's maxAutolinkCost. A candidate that cannot be paid stays text;
// the links of every other run are made whatever else the document holds.
struct AutolinkState {
    cmark_mem* memory;
    int64_t budget = maxAutolinkCost;
    int64_t work = 0;
    // The run of the latest candidate of the inline pass: its text and block, where it ends,
    // the ")" in it, and what it has spent of what it may spend.
    const unsigned char* text = nullptr;
    cmark_node* block = nullptr;
    int runEnd = 0;
    int64_t runParens = 0;
    int64_t runSpent = 0;
    int64_t runOwn = 0;

    // Whether `cost` more can be paid by a run that has spent `spent` of its own `own`, the
    // rest from the budget; if so it is.
    bool Pay(int64_t cost, int64_t& spent, int64_t own) {
        const int64_t beyond =
            std::max<int64_t>(0, spent + cost - own) - std::max<int64_t>(0, spent - own);
        if (beyond > budget) return false;
        budget -= beyond;
        spent += cost;
        work += cost;
        return true;
    }
};

namespace {

cmark_node* matchAutolink(cmark_syntax_extension* self, cmark_parser* parser, cmark_node* block,
                          unsigned char c, cmark_inline_parser* inlineParser) {
    auto& state = *static_cast<AutolinkState*>(cmark_syntax_extension_get_private(self));
    cmark_syntax_extension* core = coreExtensions().autolink;
    const cmark_chunk* chunk = cmark_inline_parser_get_chunk(inlineParser);
    const int offset = cmark_inline_parser_get_offset(inlineParser);
    const unsigned char* data = chunk->data;
    const std::string_view rest(reinterpret_cast<const char*>(data) + offset, chunk->len - offset);
    // The core turns down every other "w" and ":" at once.
    const bool candidate =
        c == ':' ? rest.starts_with("://")
                 : rest.starts_with("www.") &&
                       (offset == 0 || isSpaceByte(data[offset - 1]) ||
                        std::string_view("*_~(").find(static_cast<char>(data[offset - 1])) !=
                            std::string_view::npos);
    if (candidate) {
        if (data != state.text || block != state.block || offset >= state.runEnd) {
            int end = offset;
            int64_t parens = 0;
            while (end < chunk->len && !isSpaceByte(data[end]) && data[end] != '<') {
                parens += data[end++] == ')';
            }
            state.text = data;
            state.block = block;
            state.runEnd = end;
            state.runParens = parens;
            state.runSpent = 0;
            state.runOwn = autolinkWorkPerByte * (end - offset);
        }
        const int64_t cost = (state.runEnd - offset) * (1 + state.runParens);
        if (!state.Pay(cost, state.runSpent, state.runOwn)) return nullptr;
    }
    return core->match_inline(core, parser, block, c, inlineParser);
}

// Hands each word of `text` that holds an "@" to the core as a text of its own, so that what the
// core copies per address is the word and not the rest of the text; the core's links and texts
// take the word's place. `text` keeps what precedes the first such word.
bool linkAddresses(cmark_node* text, cmark_parser* parser, AutolinkState& state) {
    cmark_syntax_extension* core = coreExtensions().autolink;
    const std::string literal = cmark_node_get_literal(text);
    cmark_node* last = text;
    size_t placed = 0;  // the literal up to here is in the tree
    bool split = false;
    auto place = [&](cmark_node* node) {
        cmark_node_insert_after(last, node);
        last = node;
    };
    auto placeText = [&](size_t end) {
        if (end == placed) return;
        cmark_node* node = cmark_node_new_with_mem(CMARK_NODE_TEXT, state.memory);
        cmark_node_set_literal(node, literal.substr(placed, end - placed).c_str());
        place(node);
    };
    for (size_t at = literal.find('@'); at != std::string::npos; at = literal.find('@', at)) {
        size_t start = at;
        while (start > 0 && isAddressByte(literal[start - 1])) --start;
        size_t end = at;
        int64_t ats = 0;
        for (; end < literal.size() && isAddressByte(literal[end]); ++end)
            ats += literal[end] == '@';
        at = end;
        const auto length = static_cast<int64_t>(end - start);
        int64_t spent = 0;
        if (!state.Pay(std::min(ats, maxAddressTries) * length, spent,
                       autolinkWorkPerByte * length)) {
            continue;
        }
        if (!split) {
            cmark_node_set_literal(text, literal.substr(0, start).c_str());
            placed = start;
            split = true;
        }
        placeText(start);
        cmark_node* word = cmark_node_new_with_mem(CMARK_NODE_PARAGRAPH, state.memory);
        cmark_node* wordText = cmark_node_new_with_mem(CMARK_NODE_TEXT, state.memory);
        cmark_node_set_literal(wordText, literal.substr(start, end - start).c_str());
        cmark_node_append_child(word, wordText);
        core->postprocess_func(core, parser, word);
        while (cmark_node* child = cmark_node_first_child(word)) {
            cmark_node_unlink(child);
            place(child);
        }
        cmark_node_free(word);
        placed = end;
    }
    if (split) placeText(literal.size());
    return split;
}

// Addresses are found after parsing, in the texts outside links, as the core finds them.
cmark_node* postprocessAutolinks(cmark_syntax_extension* self, cmark_parser* parser,
                                 cmark_node* root) {
    auto& state = *static_cast<AutolinkState*>(cmark_syntax_extension_get_private(self));
    cmark_consolidate_text_nodes(root);
    std::vector<cmark_node*> texts;
    bool inLink = false;
    cmark_iter* iter = cmark_iter_new(root);
    for (auto event = cmark_iter_next(iter); event != CMARK_EVENT_DONE;
         event = cmark_iter_next(iter)) {
        cmark_node* node = cmark_iter_get_node(iter);
        const auto type = cmark_node_get_type(node);
        if (type == CMARK_NODE_LINK) {
            inLink = event == CMARK_EVENT_ENTER;
        } else if (!inLink && type == CMARK_NODE_TEXT &&
                   std::strchr(cmark_node_get_literal(node), '@')) {
            texts.push_back(node);
        }
    }
    cmark_iter_free(iter);
    bool split = false;
    for (cmark_node* text : texts) split = linkAddresses(text, parser, state) || split;
    if (split) cmark_consolidate_text_nodes(root);
    return root;
}

cmark_syntax_extension* boundedAutolinks(AutolinkState* state) {
    cmark_syntax_extension* extension = cmark_syntax_extension_new("vq-autolink");
    cmark_syntax_extension_set_match_inline_func(extension, matchAutolink);
    cmark_syntax_extension_set_postprocess_func(extension, postprocessAutolinks);
    cmark_mem* memory = cmark_get_default_mem_allocator();
    cmark_llist* chars = cmark_llist_append(memory, nullptr, reinterpret_cast<void*>(':'));
    chars = cmark_llist_append(memory, chars, reinterpret_cast<void*>('w'));
    cmark_syntax_extension_set_special_inline_chars(extension, chars);
    cmark_syntax_extension_set_private(extension, state, nullptr);
    return extension;
}

}  // namespace

int64_t tableCellBound(std::string_view source) {
    int64_t cells = 0;
    int64_t widest = 0;  // of the possible delimiter rows since the last blank line
    for (size_t pos = 0; pos <= source.size();) {
        size_t end = source.find('\n', pos);
        if (end == std::string_view::npos) end = source.size();
        const std::string_view line = source.substr(pos, end - pos);
        pos = end + 1;
        if (isBlank(line)) {
            widest = 0;
            continue;
        }
        if (mayBeDelimiterRow(line)) {
            int64_t columns = 1;
            for (char c : line) columns += c == '|';
            widest = std::max(widest, columns);
            cells += columns;  // the header line above
        }
        cells += widest;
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

bool tablesFit(std::string_view source) {
    const auto size = static_cast<int64_t>(source.size());
    return tableCellBound(source) <= maxTableCells + 2 * size &&
           tableRowCost(source) <= maxTableRowCost + 40 * size;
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
    : arena_(arena),
      previousArena_(currentArena),
      autolinks_(std::make_unique<AutolinkState>(AutolinkState{.memory = Memory()})),
      autolink_(boundedAutolinks(autolinks_.get())) {
    const auto& ext = coreExtensions();
    if (arena_ != nullptr) currentArena = arena_;
    parser_ = cmark_parser_new_with_mem(options, Memory());
    if (tablesFit(source)) cmark_parser_attach_syntax_extension(parser_, ext.table);
    cmark_parser_attach_syntax_extension(parser_, ext.strikethrough);
    cmark_parser_attach_syntax_extension(parser_, autolink_);
    cmark_parser_attach_syntax_extension(parser_, ext.tasklist);
    cmark_parser_feed(parser_, source.data(), source.size());
    std::lock_guard lock(inlinePass);
    root_ = cmark_parser_finish(parser_);
}

cmark_mem* Document::Memory() const {
    return arena_ != nullptr ? &arenaMemory : cmark_get_default_mem_allocator();
}

int64_t Document::AutolinkWork() const {
    return autolinks_->work;
}

Document::~Document() {
    currentArena = previousArena_;
    // An arena's pieces go with it; freeing a large tree node by node costs one more walk.
    if (arena_ == nullptr) {
        cmark_node_free(root_);
        cmark_parser_free(parser_);
    }
    cmark_syntax_extension_free(cmark_get_default_mem_allocator(), autolink_);
}

}  // namespace vq::markdown
