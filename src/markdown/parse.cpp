#include "markdown/parse.hpp"

#include <cmark-gfm/chunk.h>
#include <cmark-gfm/inlines.h>
#include <cmark-gfm/node.h>
#include <cmark-gfm/syntax_extension.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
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

constexpr const char* kSpecialsFunction = "cmark_manage_extensions_special_characters";
constexpr const char* kInlinesFunction = "cmark_parse_inlines";

// The library's own definition of one of its functions that this file replaces. Start-up has
// made sure of both (LibraryMode).
template <class Function>
Function libraryFunction(const char* name) {
    void* found = dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        std::fprintf(stderr, "markdown: the library has no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

using ManageSpecials = void (*)(cmark_parser*, int);
using ParseInlines = void (*)(cmark_parser*, cmark_node*, cmark_map*, int);

// Set when the library's calls reach the replacements below.
std::atomic<bool> specialsReplaced = false;
std::atomic<bool> inlinesReplaced = false;

// Where the library's calls do not reach the replacements, every parse sets and clears the
// table of inline characters itself, under any other parse still in its inline pass: that
// one's later bare links and strikethrough would stay text. The inline pass (and the work after
// it) is then one parse at a time.
std::mutex inlinePass;

// The library keeps its extension registry in globals that it fills without a lock, so it is
// filled once here; parsers made later only read it. The extensions' inline characters are set
// in the library's table here for good (ours hands on to the core autolink extension what that
// one marks).
const CoreExtensions& coreExtensions() {
    static const CoreExtensions extensions = [] {
        cmark_gfm_core_extensions_ensure_registered();
        CoreExtensions found{
            cmark_find_syntax_extension("table"), cmark_find_syntax_extension("strikethrough"),
            cmark_find_syntax_extension("autolink"), cmark_find_syntax_extension("tasklist")};
        cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
        for (auto* extension : {found.table, found.strikethrough, found.autolink, found.tasklist}) {
            cmark_parser_attach_syntax_extension(parser, extension);
        }
        libraryFunction<ManageSpecials>(kSpecialsFunction)(parser, 1);
        cmark_parser_free(parser);
        return found;
    }();
    return extensions;
}

// Whether the library's calls reach the replacements, found by one parse before any other.
bool libraryCallsReplaced() {
    static const bool reached = [] {
        const auto& extensions = coreExtensions();
        cmark_parser* parser = cmark_parser_new(CMARK_OPT_DEFAULT);
        cmark_parser_attach_syntax_extension(parser, extensions.strikethrough);
        constexpr std::string_view probe = "~~a~~\n";
        cmark_parser_feed(parser, probe.data(), probe.size());
        cmark_node_free(cmark_parser_finish(parser));
        cmark_parser_free(parser);
        return specialsReplaced.load() && inlinesReplaced.load();
    }();
    return reached;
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

// What one parse may still take, for the library's calls that come back here on its thread.
struct ParseBudget {
    Arena* arena;
    Context ctx;
    int64_t maxBytes;
    ParseEnd end = ParseEnd::complete;

    // Whether `more` bytes fit; if not, or once the context has ended, the parse is stopped.
    bool Allows(int64_t more) {
        if (end != ParseEnd::complete) return false;
        if (ctx.Done()) {
            end = ParseEnd::canceled;
        } else if (static_cast<int64_t>(arena->Bytes()) + more > maxBytes) {
            end = ParseEnd::tooCostly;
        }
        return end == ParseEnd::complete;
    }
};

namespace {

thread_local ParseBudget* currentBudget = nullptr;

}  // namespace

}  // namespace vq::markdown

// The library calls these two through its symbol table, so the program's definitions take the
// place of its own. The first keeps the table of the extensions' inline characters set for
// good, so that no parse clears it under another: every parser here attaches the same
// extensions, whose characters are set once at start-up (a per-parser table was never made
// upstream). The second parses a block's inlines only while the document's budget holds: the
// inline pass cannot be stopped inside a block, so a block is parsed only when even its most
// costly parse fits; once one does not, the blocks left get no inlines and the parse ends as
// stopped.
extern "C" void cmark_manage_extensions_special_characters(cmark_parser*, int) {
    vq::markdown::specialsReplaced.store(true, std::memory_order_relaxed);
}

extern "C" void cmark_parse_inlines(cmark_parser* parser, cmark_node* parent, cmark_map* refmap,
                                    int options) {
    using namespace vq::markdown;
    static const auto parse = libraryFunction<ParseInlines>(kInlinesFunction);
    inlinesReplaced.store(true, std::memory_order_relaxed);
    if (ParseBudget* budget = currentBudget) {
        const std::string_view content(reinterpret_cast<const char*>(parent->content.ptr),
                                       parent->content.size);
        if (!budget->Allows(inlineCost(content))) return;
    }
    parse(parser, parent, refmap, options);
}

namespace vq::markdown {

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
        // A word's links take a few nodes; the parse stops with the document's budget.
        if (currentBudget != nullptr && !currentBudget->Allows(0)) break;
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

int64_t inlineCost(std::string_view content) {
    // A node and its literal with the arena's overhead take about 250 bytes, a delimiter or a
    // bracket about 100; measured on runs of each such byte, the dearest ("*a") took 410 bytes
    // for each.
    static constexpr int64_t perStop = 512;
    static constexpr int64_t perByte = 4;
    // The bytes the inline parser stops at; and quotes and periods, which make a node of their
    // own where a parse step starts at them, that is after such a byte or at the start.
    enum Kind : uint8_t { plain, stop, punctuation };
    static constexpr auto kinds = [] {
        std::array<Kind, 256> table{};
        for (unsigned char c : std::string_view("\r\n\\`&_*[]<!~:w")) table[c] = stop;
        for (unsigned char c : std::string_view("\"'.")) table[c] = punctuation;
        return table;
    }();
    int64_t stopped = 0;
    Kind previous = stop;
    for (unsigned char c : content) {
        const Kind kind = kinds[c];
        stopped += kind == stop || (kind == punctuation && previous != plain);
        previous = kind;
    }
    return perStop * stopped + perByte * static_cast<int64_t>(content.size());
}

int lineContainerBound(std::string_view source) {
    int most = 0;
    for (size_t pos = 0; pos < source.size();) {
        int opened = 0;
        // Markers are ">", or "-", "+", "*" or digits and "." or ")" followed by a blank.
        size_t at = pos;
        while (at < source.size()) {
            const char c = source[at];
            if (c == ' ' || c == '\t') {
                ++at;
                continue;
            }
            if (c == '>') {
                ++opened;
                ++at;
                continue;
            }
            const bool digit = c >= '0' && c <= '9';
            if (!digit && c != '-' && c != '+' && c != '*') break;
            size_t end = at + 1;
            if (digit) {
                while (end < source.size() && source[end] >= '0' && source[end] <= '9') ++end;
                if (end == source.size() || (source[end] != '.' && source[end] != ')')) break;
                ++end;
            }
            if (end < source.size() && source[end] != ' ' && source[end] != '\t' &&
                source[end] != '\n') {
                break;
            }
            ++opened;
            at = end;
        }
        most = std::max(most, opened);
        const size_t next = source.find('\n', at);
        if (next == std::string_view::npos) break;
        pos = next + 1;
    }
    return most;
}

bool parsesRunTogether() {
    return libraryCallsReplaced();
}

Result<std::string> LibraryMode() {
    for (const char* name : {kSpecialsFunction, kInlinesFunction}) {
        if (dlsym(RTLD_NEXT, name) == nullptr) return Fail("the Markdown library has no {}", name);
    }
    if (libraryCallsReplaced()) {
        return std::string(
            "the library's calls reach this program's replacements: parses run side by side");
    }
    return std::string(
        "the library's calls pass this program's replacements by: parses take turns in their "
        "inline pass, each bounded as a whole before it starts");
}

namespace {

// The blocks are parsed as the text comes in, a piece at a time, so that the memory each piece
// took is measured before the next: no line opens more than lineContainerBound containers.
constexpr size_t feedPiece = 16 << 10;

}  // namespace

Document::Document(std::string_view source, int options, Arena* arena, const Context& ctx,
                   int64_t maxBytes)
    : ownArena_(arena == nullptr ? std::make_unique<Arena>() : nullptr),
      arena_(arena != nullptr ? arena : ownArena_.get()),
      previousArena_(currentArena),
      budget_(std::make_unique<ParseBudget>(ParseBudget{arena_, ctx, maxBytes})),
      previousBudget_(currentBudget),
      autolinks_(std::make_unique<AutolinkState>(AutolinkState{.memory = Memory()})),
      autolink_(boundedAutolinks(autolinks_.get())) {
    const auto& ext = coreExtensions();
    const bool replaced = libraryCallsReplaced();
    currentArena = arena_;
    currentBudget = budget_.get();
    // A line opening more containers than a tree may be deep would make them all at once; and
    // where the inline pass cannot be stopped part way, the whole text must fit from the start.
    if (lineContainerBound(source) > maxNesting) {
        end_ = ParseEnd::tooDeep;
        return;
    }
    if (!budget_->Allows(replaced ? 0 : inlineCost(source))) {
        end_ = budget_->end;
        return;
    }
    parser_ = cmark_parser_new_with_mem(options, Memory());
    if (tablesFit(source)) cmark_parser_attach_syntax_extension(parser_, ext.table);
    cmark_parser_attach_syntax_extension(parser_, ext.strikethrough);
    cmark_parser_attach_syntax_extension(parser_, autolink_);
    cmark_parser_attach_syntax_extension(parser_, ext.tasklist);
    for (size_t pos = 0; pos < source.size(); pos += feedPiece) {
        const std::string_view piece = source.substr(pos, feedPiece);
        cmark_parser_feed(parser_, piece.data(), piece.size());
        if (!budget_->Allows(0)) break;
    }
    if (budget_->end == ParseEnd::complete) {
        std::unique_lock lock(inlinePass, std::defer_lock);
        if (!replaced) lock.lock();
        root_ = cmark_parser_finish(parser_);
    }
    end_ = budget_->end;
    if (end_ != ParseEnd::complete) root_ = nullptr;
}

cmark_mem* Document::Memory() const {
    return &arenaMemory;
}

int64_t Document::AutolinkWork() const {
    return autolinks_->work;
}

// The arena's pieces go with it: freeing a large tree node by node would cost one more walk.
Document::~Document() {
    currentArena = previousArena_;
    currentBudget = previousBudget_;
    cmark_syntax_extension_free(cmark_get_default_mem_allocator(), autolink_);
}

}  // namespace vq::markdown
