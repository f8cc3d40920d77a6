// The parser set-up shared by the renderer and the plain-text writer. Internal to the module.
#pragma once

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace vq::markdown {

class Arena;
struct AutolinkState;

// A parsed document and the parser that owns its extensions list.
class Document {
public:
    // Parses `source` with the table, strikethrough, autolink and task-list extensions;
    // without the table extension when its tables would exceed the cell or row budget, and
    // with the bare links whose work stays in its bounds. With an `arena`, which must outlive
    // it, the library's allocations for the document come from there (a table row costs the
    // library about 1 KB): the tree is then worked on by this thread alone, with no other such
    // document made meanwhile, and output that must outlive the arena is rendered with the
    // default allocator.
    Document(std::string_view source, int options, Arena* arena = nullptr);
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document();

    cmark_node* Root() const { return root_; }
    cmark_llist* Extensions() const { return cmark_parser_get_syntax_extensions(parser_); }
    // For nodes added to the tree.
    cmark_mem* Memory() const;
    // What finding bare links cost, in bytes scanned.
    int64_t AutolinkWork() const;

private:
    Arena* arena_;
    Arena* previousArena_;
    std::unique_ptr<AutolinkState> autolinks_;
    cmark_syntax_extension* autolink_;
    cmark_parser* parser_;
    cmark_node* root_;
};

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
