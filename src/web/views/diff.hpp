// The diff section of the commit and patch pages: statistics, the tree of changed files and
// one collapsible card per file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/repos.hpp"
#include "highlight/diff.hpp"
#include "html/html.hpp"

namespace vq::web::views {

// An empty `commit` (the patch pages) links the files at the default branch only. The section
// writes at most maxDiffBytes: the rows of a file that would pass it give way to a notice, and
// a diff whose files alone would is replaced by DiffTooLarge.
void DiffView(html::Builder& b, const highlight::RenderedDiff& files, const db::Repo& repo,
              std::string_view commit);

// The notice that stands for a diff not shown, larger than `limit` bytes.
void DiffTooLarge(html::Builder& b, int64_t limit);

// A commit id as a label: its first 7 bytes, or all of it when shorter.
std::string_view ShortID(std::string_view id);

// The path with every character but ASCII letters and digits as "-" (an invalid UTF-8 byte
// counts as one character); file anchors are "diff-" followed by it.
std::string slugify(std::string_view path);

}  // namespace vq::web::views
