// The code pages: the repository home, directory pages with their README, and the file page,
// with the pieces other code pages share (file table, breadcrumb, README block, download
// notice).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/repos.hpp"
#include "db/users.hpp"
#include "gitcmd/git.hpp"
#include "highlight/highlight.hpp"
#include "html/html.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web::views {

// What the README lookup found for a directory; an empty Path means no README block.
struct ReadmeInfo {
    std::string Path;
    html::TrustedHTML HTML;
    int64_t Size = 0;  // set only when TooLarge
    bool TooLarge = false;
};

// The clone URLs of the home page.
struct CloneURLs {
    std::string HTTP;
    std::string SSH;
};
CloneURLs cloneURLs(const config::Config& cfg, std::string_view repo);

// Directories first, then files and submodules, each group by compareNames; stable.
void sortTreeEntries(std::vector<gitcmd::TreeEntry>& entries);
// Unicode lower-case byte order; names equal but for case order lower-case first.
int compareNames(std::string_view a, std::string_view b);

// The address of the directory page of `path` at `ref` (the repository's root when empty).
std::string treeURL(std::string_view repo, std::string_view ref, std::string_view path);

// The most entries one directory page shows, and the most bytes their names and the links
// that repeat the ref and the directory's path may add up to: a page of ordinary names is
// about 400 KB, one of the longest names or deepest paths a few MB at most, where a listing of
// 100,000 files was one page of 37 MB.
inline constexpr size_t treePageEntries = 1000;
inline constexpr size_t treePageBytes = 512 << 10;

// A directory's entries in the order its pages show them (sortTreeEntries), as the listing
// cache keeps them whole: git's own bytes of the directory, which hold each entry's mode, name
// and raw id, and beside them where each name starts and its kind, some 33 bytes an entry
// besides its name, where a TreeEntry of strings took 200. Nothing is copied out of git's
// bytes: a fresh page of memory costs more than reading what it would hold.
class TreeListing {
public:
    TreeListing() = default;
    // Sorts git's entries, keeping their bytes.
    explicit TreeListing(gitcmd::RawTree tree);

    size_t size() const { return kinds_.size(); }
    bool empty() const { return kinds_.empty(); }
    std::string_view Name(size_t i) const;
    // The entry as a page shows it: kind, object id and name; no mode, no size.
    gitcmd::TreeEntry Entry(size_t i) const;
    // The index of the entry named `name`; a name occurs at most once in a directory.
    std::optional<size_t> Find(std::string_view name) const;
    // What the listing cache counts for it: the bytes of its blocks.
    int64_t Bytes() const;

private:
    gitcmd::RawTree tree_;
    std::vector<uint32_t> starts_;  // where each entry's name starts in tree_'s bytes
    std::string kinds_;             // 't' for a directory, 'b' a file, 'c' a submodule
    size_t dirs_ = 0;               // the directories come first
};

// The part of a directory's sorted listing one page shows, and where its neighbours are; or,
// for a directory too large to list within a read's bounds, a notice in its place.
struct TreePage {
    std::vector<gitcmd::TreeEntry> Entries;  // files' sizes as the handler found them
    size_t First = 0;  // the listing's index of the page's first entry
    size_t Total = 0;
    std::string Previous;  // the address of the page before; empty on the first
    std::string Next;      // empty on the last
    bool TooLarge = false;
};

// The page of the sorted `entries` that starts with the entry named `from`; the first page when
// none is (no name, or one gone from the listing). Pages are cut from the listing's start, so
// an address names the same page for as long as the listing stays; `base` is the directory's
// address and `linkBytes` what each entry's link repeats (the ref and the directory's path,
// escaped as the links carry them).
TreePage treePage(const TreeListing& entries, std::string_view from, std::string_view base,
                  size_t linkBytes);

// The file table of a directory's page; `path` is empty at the root (no ".." row then). With
// more than one page, the bar to the neighbouring pages stands above and below it. A page too
// large to list shows its notice instead.
void FileTreeTable(html::Builder& b, std::string_view repo, std::string_view ref,
                   std::string_view path, const TreePage& page);
// The path as links to its directories; with `current` the last segment is plain text. Each
// link holds the path up to it, so a path deeper than crumbsHead + crumbsTail shows only its
// first and last segments around an ellipsis: a page's size stays a small multiple of the
// path's, where every level's link would make it the square of the depth.
inline constexpr size_t crumbsHead = 8;
inline constexpr size_t crumbsTail = 16;
void breadcrumb(html::Builder& b, std::string_view repo, std::string_view ref,
                std::string_view path, bool current);
// The README block under a file table; nothing when `readmePath` is empty.
void readmeSection(html::Builder& b, std::string_view repo, std::string_view ref,
                   std::string_view readmePath, const html::TrustedHTML& readme, int64_t size,
                   bool tooLarge);
// A notice for a file not shown inline, with its Download button.
void downloadNotice(html::Builder& b, std::string_view text, std::string_view target);

// GET /{repo}: the empty state, or the default branch's root with the clone URLs and README.
void RepoHome(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
              const db::Repo& repo, const TreePage& entries, bool hasCommits,
              std::string_view format, const ReadmeInfo& readme,
              const std::vector<std::string>& branches, const std::vector<std::string>& tags);

// GET /{repo}/tree/{ref}/...: one directory at a ref.
void FileTree(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
              const db::Repo& repo, std::string_view ref, std::string_view path,
              const TreePage& entries, const std::vector<std::string>& branches,
              const std::vector<std::string>& tags, const ReadmeInfo& readme);

// GET /{repo}/blob/{ref}/...: one file at a ref. `commit` is the resolved id the Delete form
// carries as its base; `markdown` is empty unless the file is shown rendered.
void FileBlob(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
              const db::Repo& repo, std::string_view ref, std::string_view path,
              std::string_view commit, const highlight::FileView& view,
              const std::vector<std::string>& branches, const std::vector<std::string>& tags,
              const html::TrustedHTML& markdown, std::string_view error);
// The body of the file page: rendered Markdown, the line table, a media element or a notice.
void blobBody(html::Builder& b, std::string_view name, std::string_view rawURL,
              const html::TrustedHTML& markdown, const highlight::FileView& view);
// An img, audio or video element by the MIME type's top-level type.
void mediaElement(html::Builder& b, std::string_view name, std::string_view src,
                  std::string_view mimeType);

}  // namespace vq::web::views
