// The diff section of the commit and patch pages: statistics, the tree of changed files and
// one collapsible card per file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/repos.hpp"
#include "highlight/diff.hpp"
#include "html/html.hpp"

namespace vq::web::views {

// The most files one page of a diff shows, and the most bytes their cards and rows may take
// together: a page of 300 files of a few changed lines each is under 1 MB. The rows of a file
// that would pass the bytes on a page of their own give way to a notice. A patch of 26,000
// empty files was one page of 18.5 MB, and a diff's page could reach 32 MiB.
inline constexpr size_t diffPageFiles = 300;
inline constexpr int64_t diffPageBytes = 4 << 20;

// Page `page` of the diff's files, the first when there is no such page: the statistics of the
// whole diff, the list of the page's files and their cards, and, when there is more than one
// page, the bars to the pages before and after it, whose addresses are `pageAddress` followed
// by their numbers. The files link to `commit` as the page was asked for it, named `label`
// (CommitLabel); an empty `commit` (the patch pages) links them at the default branch only. A
// diff prepared as too large is replaced by DiffTooLarge.
void DiffView(html::Builder& b, const highlight::RenderedDiff& files, const db::Repo& repo,
              std::string_view commit, std::string_view label, int64_t page,
              std::string_view pageAddress);

// The notice that stands for a diff not shown, larger than `limit` bytes.
void DiffTooLarge(html::Builder& b, int64_t limit);

// A commit id as a label: its first 7 bytes, or all of it when shorter.
std::string_view ShortID(std::string_view id);
// How a page names the commit asked for as `requested`, which resolved to the full `id`: an id,
// full or abbreviated, by its first 7 characters; a name (a branch, a tag, "main~100") whole,
// since its head alone may name another commit or none.
std::string CommitLabel(std::string_view requested, std::string_view id);

// The path with every character but ASCII letters and digits as "-" (an invalid UTF-8 byte
// counts as one character); file anchors are "diff-" followed by it.
std::string slugify(std::string_view path);

}  // namespace vq::web::views
