// The parser set-up shared by the renderer and the plain-text writer. Internal to the module.
#pragma once

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.hpp"
#include "markdown/markdown.hpp"

namespace vq::markdown {

class Arena;
struct AutolinkState;
struct ParseBudget;

// How a parse ended: with the whole tree, or stopped because a line opens more containers than
// a tree may be deep, because the document needed more memory than its budget, or because its
// context ended. A stopped parse has no tree.
enum class ParseEnd { complete, tooDeep, tooCostly, canceled };

// A parsed document and the parser that owns its extensions list.
class Document {
public:
    // Parses `source` with the table, strikethrough, autolink and task-list extensions;
    // without the table extension when its tables would exceed the cell or row budget, and
    // with the bare links whose work stays in its bounds. The library's allocations for the
    // document come from `arena`, which must outlive it, or from one of the document's own (a
    // table row costs the library about 1 KB): the tree is worked on by this thread alone,
    // with no other document made meanwhile, and output that must outlive the arena is
    // rendered with the default allocator. The parse stops once the arena holds `maxBytes`, or
    // would for the next block's inlines, and when `ctx` ends.
    Document(std::string_view source, int options, Arena* arena = nullptr,
             const Context& ctx = Context::Background(), int64_t maxBytes = maxParseBytes);
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document();

    ParseEnd End() const { return end_; }
    // Null when the parse stopped.
    cmark_node* Root() const { return root_; }
    cmark_llist* Extensions() const { return cmark_parser_get_syntax_extensions(parser_); }
    // For nodes added to the tree.
    cmark_mem* Memory() const;
    // What finding bare links cost, in bytes scanned.
    int64_t AutolinkWork() const;

private:
    std::unique_ptr<Arena> ownArena_;
    Arena* arena_;
    Arena* previousArena_;
    std::unique_ptr<ParseBudget> budget_;
    ParseBudget* previousBudget_;
    std::unique_ptr<AutolinkState> autolinks_;
    cmark_syntax_extension* autolink_;
    cmark_parser* parser_ = nullptr;
    cmark_node* root_ = nullptr;
    ParseEnd end_ = ParseEnd::complete;
};

// The most a parse of `content` as one block's inlines may add to its arena: every byte the
// inline parser stops at may make a node or two and a delimiter; the others are copied.
int64_t inlineCost(std::string_view content);

// The most containers (quotes and list items) one line of `source` opens: its block quote and
// list markers before any other text.
int lineContainerBound(std::string_view source);

// Whether the parses of several threads run together. The library marks the extensions' inline
// characters in one table for the process and clears it after every parse; parses share it
// safely only where the library's calls come to the versions of them here, which keep it set.
bool parsesRunTogether();

// An upper bound of the cells the table extension would allocate for `source`. A table ends at a
// blank line and pads its rows to the columns of its delimiter row, so each line holds at most
// the possible columns of the widest line since the last blank one that may be a delimiter row;
// each such row adds its header line.
int64_t tableCellBound(std::string_view source);

// What the table extension pays to split rows into cells, which grows with the square of a
// row's cells: the sum of the squares over every line from a possible delimiter row (and the
// header line above it) to the next blank line.
int64_t tableRowCost(std::string_view source);

// Whether the document's tables stay inside the budgets of the table extension.
bool tablesFit(std::string_view source);

// The deepest nesting of the tree, walked without recursion.
int treeDepth(cmark_node* root);

}  // namespace vq::markdown
