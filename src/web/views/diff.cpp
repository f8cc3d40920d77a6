#include "web/views/diff.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <unordered_set>
#include <vector>

#include "base/text.hpp"
#include "util/format.hpp"
#include "web/views/pagination.hpp"
#include "web/views/repos_shell.hpp"

namespace vq::web::views {
namespace {

using highlight::RenderedDiffFile;
using highlight::RenderedRow;

// Directories a path nests before the rest of it is one entry: paths come from uploads and can
// be tens of thousands of directories deep, and a browser stops nesting elements at a few
// hundred. The deepest files of large real trees sit about ten directories down.
constexpr size_t maxTreeDepth = 32;

constexpr size_t noLevel = SIZE_MAX;
constexpr size_t noFile = SIZE_MAX;

// One entry of a level: a file (its index among the page's files) or a directory (its level).
// A file and a directory of one name are two entries, and so are two files of one path: every
// card has its entry.
struct diffTreeEntry {
    std::string_view name;
    size_t file = noFile;
    size_t children = noLevel;
};

struct diffTree {
    std::vector<diffTreeEntry> entries;                    // in the order first stored
    std::map<std::string_view, size_t, std::less<>> dirs;  // name to its entry
};

// The levels of the tree side by side, the root first, linked by index: building, walking and
// freeing it never recurse.
struct fileTree {
    std::vector<diffTree> levels;
};

// A file shown on the page, with the anchor of its card.
struct pageFile {
    const RenderedDiffFile* file;
    std::string anchor;
};

const std::string& displayPath(const RenderedDiffFile& file) {
    return file.NewPath.empty() ? file.OldPath : file.NewPath;
}

// Each file's anchor: "diff-" and its slug, or when an earlier file of the page holds that,
// the slug followed by the first "-2", "-3", ... no file holds yet ("a.b" and "a-b" share a
// slug), so that every list entry leads to its own card.
std::vector<pageFile> pageFiles(std::span<const RenderedDiffFile> files) {
    std::vector<pageFile> out;
    out.reserve(files.size());
    std::unordered_set<std::string> taken;
    for (const auto& file : files) {
        const std::string anchor = "diff-" + slugify(displayPath(file));
        std::string unique = anchor;
        for (int n = 2; !taken.insert(unique).second; ++n)
            unique = anchor + "-" + std::to_string(n);
        out.push_back({&file, std::move(unique)});
    }
    return out;
}

std::string_view statusLetter(std::string_view status) {
    if (status == "added") return "A";
    if (status == "copied") return "C";
    if (status == "deleted") return "D";
    if (status == "renamed") return "R";
    return "M";
}

std::string plural(int64_t count, std::string_view noun) {
    std::string out(noun);
    if (count != 1) out += 's';
    return out;
}

std::string statsText(const highlight::RenderedDiff& files) {
    int64_t added = 0;
    int64_t removed = 0;
    for (const auto& file : files) {
        added += file.Added;
        removed += file.Removed;
    }
    const auto count = static_cast<int64_t>(files.size());
    std::string text = std::to_string(count) + " " + plural(count, "file") + " changed";
    if (added > 0) text += ", " + std::to_string(added) + " " + plural(added, "insertion") + "(+)";
    if (removed > 0) {
        text += ", " + std::to_string(removed) + " " + plural(removed, "deletion") + "(-)";
    }
    return text;
}

fileTree buildFileTree(const std::vector<pageFile>& files) {
    fileTree tree;
    tree.levels.emplace_back();
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string_view path = displayPath(*files[i].file);
        size_t level = 0;
        size_t start = 0;
        for (size_t depth = 0, slash;
             depth < maxTreeDepth && (slash = path.find('/', start)) != std::string_view::npos;
             ++depth, start = slash + 1) {
            const std::string_view name = path.substr(start, slash - start);
            auto& here = tree.levels[level];
            if (auto it = here.dirs.find(name); it != here.dirs.end()) {
                level = here.entries[it->second].children;
                continue;
            }
            const size_t made = tree.levels.size();
            here.dirs.emplace(name, here.entries.size());
            here.entries.push_back({name, noFile, made});
            tree.levels.emplace_back();  // `here` is not used past this point
            level = made;
        }
        tree.levels[level].entries.push_back({path.substr(start), i, noLevel});
    }
    return tree;
}

void fileNavStat(html::Builder& b, const RenderedDiffFile& file) {
    auto stat = b.Scoped("span", {{"class", "file-nav-stat"}});
    if (file.IsBinary) {
        auto binary = b.Scoped("span", {{"class", "nav-binary"}});
        if (!file.HasBinarySize) {
            b.Text("Bin");
            return;
        }
        b.Element("span", {{"class", "nav-del"}}, std::to_string(file.BinaryFrom));
        b.Text(" → ");
        b.Element("span", {{"class", "nav-add"}}, std::to_string(file.BinaryTo));
        return;
    }
    if (file.Added > 0) b.Element("span", {{"class", "nav-add"}}, "+" + std::to_string(file.Added));
    if (file.Removed > 0) {
        b.Element("span", {{"class", "nav-del"}}, "-" + std::to_string(file.Removed));
    }
}

void fileNavItem(html::Builder& b, std::string_view name, const pageFile& shown) {
    const RenderedDiffFile& file = *shown.file;
    auto item = b.Scoped("li");
    auto link = b.Scoped("a", {{"href", "#" + shown.anchor},
                               {"class", "file-nav-item"},
                               {"title", html::Name{displayPath(file)}}});
    b.Element("span", {{"class", "file-nav-status file-status-" + file.Status}},
              statusLetter(file.Status));
    b.Element("span", {{"class", "file-nav-name"}}, html::Name{name});
    fileNavStat(b, file);
}

// Each level as a list, directories first, each kind in the order first stored; a directory's
// list nests inside its entry.
void renderFileTree(html::Builder& b, const fileTree& tree, const std::vector<pageFile>& files) {
    struct Frame {
        std::vector<const diffTreeEntry*> order;
        size_t next = 0;
    };
    std::vector<Frame> open;
    auto enter = [&](const diffTree& level) {
        Frame frame;
        for (const auto& entry : level.entries) frame.order.push_back(&entry);
        std::ranges::stable_sort(frame.order, [](const diffTreeEntry* x, const diffTreeEntry* y) {
            return x->children != noLevel && y->children == noLevel;
        });
        b.Open("ul", {{"class", "file-nav-list"}});
        open.push_back(std::move(frame));
    };
    enter(tree.levels.front());
    while (!open.empty()) {
        Frame& frame = open.back();
        if (frame.next == frame.order.size()) {
            open.pop_back();
            b.Close();                             // the list
            if (!open.empty()) b.Close().Close();  // its directory's details and entry
            continue;
        }
        const diffTreeEntry& entry = *frame.order[frame.next++];
        if (entry.children == noLevel) {
            fileNavItem(b, entry.name, files[entry.file]);
            continue;
        }
        b.Open("li", {{"class", "file-nav-dir"}});
        b.Open("details", {{"open", true}});
        {
            auto summary = b.Scoped("summary", {{"class", "file-nav-dir-toggle"}});
            b.Element("span", {{"class", "file-nav-toggle-icon"}}, "▾");
            b.Element("span", {}, html::Name{std::string(entry.name) + "/"});
        }
        enter(tree.levels[entry.children]);
    }
}

void diffRow(html::Builder& b, const RenderedRow& row) {
    auto div = b.Scoped("div", {{"class", "diff-row diff-row-" + row.Type}});
    const std::string oldLine = std::to_string(row.OldLine);
    const std::string newLine = std::to_string(row.NewLine);
    if (row.OldLine != -1 && row.NewLine != -1) {
        b.Element("span", {{"class", "diff-ln"}, {"data-old", oldLine}, {"data-new", newLine}});
    } else if (row.OldLine != -1) {
        b.Element("span", {{"class", "diff-ln"}, {"data-old", oldLine}});
    } else if (row.NewLine != -1) {
        b.Element("span", {{"class", "diff-ln"}, {"data-new", newLine}});
    } else {
        b.Element("span", {{"class", "diff-ln"}});
    }
    auto code = b.Scoped("span", {{"class", "diff-code"}});
    b.Trusted(row.HTML);
}

// The widest line number of the file, in characters.
size_t lineNumberWidth(const RenderedDiffFile& file) {
    size_t width = 0;
    for (const auto& hunk : file.Hunks) {
        for (const auto& row : hunk.Rows) {
            width = std::max(
                {width, std::to_string(row.OldLine).size(), std::to_string(row.NewLine).size()});
        }
    }
    return width;
}

void diffHunk(html::Builder& b, const highlight::RenderedHunk& hunk) {
    auto div = b.Scoped("div", {{"class", "diff-hunk"}});
    auto rows = b.Scoped("div", {{"class", "diff-rows"}});
    b.Element("div", {{"class", "diff-hunk-header"}}, hunk.Header);
    for (const auto& row : hunk.Rows) diffRow(b, row);
}

// The fewest bytes a hunk and a row can take, their texts aside.
size_t leastHunkBytes() {
    static const size_t bytes = [] {
        html::Builder b;
        diffHunk(b, {});
        return b.Str().size();
    }();
    return bytes;
}
size_t leastRowBytes() {
    static const size_t bytes = [] {
        html::Builder b;
        diffRow(b, RenderedRow{"add", -1, 1, {}});
        return b.Str().size();
    }();
    return bytes;
}
size_t mostRowBytes() {
    static const size_t bytes = [] {
        constexpr int64_t widest = std::numeric_limits<int64_t>::max();
        html::Builder b;
        diffRow(b, RenderedRow{"context", widest, widest, {}});
        return b.Str().size();
    }();
    return bytes;
}

// The bytes of a file's rows with each row taking `row` beside its text and each hunk `hunk`
// beside `headerTimes` its header's length (escaping may make a character six).
int64_t rowsBytes(const RenderedDiffFile& file, size_t hunk, size_t headerTimes, size_t row) {
    int64_t bytes = 0;
    for (const auto& h : file.Hunks) {
        bytes += static_cast<int64_t>(hunk + headerTimes * h.Header.size());
        for (const auto& r : h.Rows) bytes += static_cast<int64_t>(row + r.HTML.Str().size());
    }
    return bytes;
}

void diffRows(html::Builder& b, const RenderedDiffFile& file) {
    auto body =
        b.Scoped("div", {{"class", "diff-file-body"},
                         {"style", "--ln-digits:" + std::to_string(lineNumberWidth(file))}});
    for (const auto& hunk : file.Hunks) diffHunk(b, hunk);
}

// The rows are written only when they fit in `room`, which they then take from; otherwise
// the file is shown as too large.
void diffBody(html::Builder& b, const RenderedDiffFile& file, int64_t& room) {
    if (file.IsBinary) {
        b.Element("div", {{"class", "diff-binary-notice"}}, "Binary file — not shown");
        return;
    }
    if (file.Hunks.empty() && !file.TooLarge) {
        b.Element("div", {{"class", "diff-binary-notice"}}, "No textual changes.");
        return;
    }
    if (!file.TooLarge && room >= 0) {
        // Rows that would not fit even at their least are not written to be taken back.
        if (rowsBytes(file, leastHunkBytes(), 1, leastRowBytes()) <= room) {
            const html::Builder::Mark start = b.Here();
            diffRows(b, file);
            const auto written = static_cast<int64_t>(b.Here().bytes - start.bytes);
            if (written <= room) {
                room -= written;
                return;
            }
            b.Rewind(start);
        }
    }
    b.Element("div", {{"class", "diff-binary-notice"}},
              "File too large to display inline (" + util::FormatBytes(file.HunkBytes) + ")");
}

void diffFile(html::Builder& b, const db::Repo& repo, std::string_view commit,
              std::string_view label, const pageFile& shown, int64_t& room) {
    const RenderedDiffFile& file = *shown.file;
    const std::string& path = displayPath(file);
    auto card = b.Scoped("details", {{"class", "diff-file"}, {"id", shown.anchor}, {"open", true}});
    {
        auto summary = b.Scoped("summary", {{"class", "diff-file-header"}});
        {
            auto left = b.Scoped("div", {{"class", "diff-file-header-left"}});
            b.Element("span", {{"class", "diff-file-toggle-icon"}}, "▾");
            b.Element("span", {{"class", "diff-status-badge diff-status-" + file.Status}},
                      statusLetter(file.Status));
            b.Element("span", {{"class", "diff-file-path mono"}}, html::Name{path});
            if (file.Status == "renamed" && file.OldPath != file.NewPath) {
                b.Element("span", {{"class", "diff-rename-arrow"}},
                          html::Name{"← " + file.OldPath});
            }
        }
        auto right = b.Scoped("div", {{"class", "diff-file-header-right"}});
        if (file.IsBinary) {
            auto stat = b.Scoped("span", {{"class", "diff-stat-binary"}});
            if (file.HasBinarySize) {
                b.Text("Bin ");
                b.Element("span", {{"class", "diff-stat-del"}}, std::to_string(file.BinaryFrom));
                b.Text(" → ");
                b.Element("span", {{"class", "diff-stat-add"}}, std::to_string(file.BinaryTo));
                b.Text(" bytes");
            } else {
                b.Text("Binary");
            }
        } else {
            if (file.Added > 0) {
                b.Element("span", {{"class", "diff-stat-add"}}, "+" + std::to_string(file.Added));
            }
            if (file.Removed > 0) {
                b.Element("span", {{"class", "diff-stat-del"}}, "-" + std::to_string(file.Removed));
            }
        }
        if (file.Status != "deleted") {
            const std::string escapedPath = EscapePath(path);
            if (!commit.empty()) {
                b.Element(
                    "a",
                    {{"class", "btn btn-xs btn-secondary"},
                     {"href", "/" + repo.Name + "/blob/" + EscapeRef(commit) + "/" + escapedPath},
                     {"title", "View file at " + std::string(label)}},
                    "@ " + std::string(label));
            }
            b.Element("a",
                      {{"class", "btn btn-xs btn-secondary"},
                       {"href", "/" + repo.Name + "/blob/" + EscapeRef(repo.DefaultBranch) + "/" +
                                    escapedPath},
                       {"title", "View file at " + repo.DefaultBranch}},
                      "@ " + repo.DefaultBranch);
        }
    }
    diffBody(b, file, room);
}

// The most a file's card and its entry in the list may take: a fixed part, the names of the
// repository, commit and default branch in its links, and its paths as often as the card and
// the list show them, each character escaped to six at most.
int64_t cardBytes(const db::Repo& repo, std::string_view commit, const RenderedDiffFile& file) {
    constexpr int64_t fixed = 1024;
    return fixed +
           4 * static_cast<int64_t>(repo.Name.size() + commit.size() + repo.DefaultBranch.size()) +
           26 * static_cast<int64_t>(displayPath(file).size()) +
           6 * static_cast<int64_t>(file.OldPath.size());
}

// What a file adds to its page at most: its card, and its rows unless they could never fit on
// a page (they then give way to the notice wherever they are).
int64_t fileBytes(const db::Repo& repo, std::string_view commit, const RenderedDiffFile& file) {
    const int64_t card = cardBytes(repo, commit, file);
    if (file.IsBinary || file.TooLarge) return card;
    const int64_t rows = rowsBytes(file, leastHunkBytes(), 6, mostRowBytes());
    return card + rows <= diffPageBytes ? card + rows : card;
}

// The files one page shows, [first, end), and the addresses of its neighbours.
struct diffPage {
    size_t first = 0;
    size_t end = 0;
    bool paged = false;  // the diff has more than one page
    std::string previous;
    std::string next;
};

// Pages are cut from the diff's start, each at diffPageFiles or before the file that would take
// it past diffPageBytes (a page holds one file at least); a page number past the last, or none,
// is the first page.
diffPage diffPageOf(const highlight::RenderedDiff& files, const db::Repo& repo,
                    std::string_view commit, int64_t page, std::string_view pageAddress) {
    std::vector<size_t> starts;
    for (size_t at = 0; at < files.size();) {
        starts.push_back(at);
        int64_t bytes = 0;
        const size_t from = at;
        while (at < files.size() && at - from < diffPageFiles) {
            bytes += fileBytes(repo, commit, files[at]);
            if (at > from && bytes > diffPageBytes) break;
            ++at;
        }
    }
    starts.push_back(files.size());
    const auto pages = static_cast<int64_t>(starts.size()) - 1;
    if (page < 1 || page > pages) page = 1;
    diffPage shown{.first = starts[page - 1],
                   .end = starts[page],
                   .paged = pages > 1,
                   .previous = "",
                   .next = ""};
    auto address = [&](int64_t n) { return std::string(pageAddress) + std::to_string(n); };
    if (page > 1) shown.previous = address(page - 1);
    if (page < pages) shown.next = address(page + 1);
    return shown;
}

}  // namespace

std::string_view ShortID(std::string_view id) {
    return id.substr(0, 7);
}

std::string CommitLabel(std::string_view requested, std::string_view id) {
    if (HasPrefix(id, ToLowerASCII(requested))) return std::string(ShortID(requested));
    return std::string(requested);
}

std::string slugify(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(path.data());
    const auto length = static_cast<int32_t>(path.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) i = start + 1;
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        out += alnum ? static_cast<char>(c) : '-';
    }
    return out;
}

void DiffTooLarge(html::Builder& b, int64_t limit) {
    auto notice = b.Scoped("div", {{"class", "file-download-notice"}});
    b.Element("p", "Diff is too large to render inline (over " + util::FormatBytes(limit) +
                       "). Browse individual files in the tree.");
}

void DiffView(html::Builder& b, const highlight::RenderedDiff& files, const db::Repo& repo,
              std::string_view commit, std::string_view label, int64_t page,
              std::string_view pageAddress) {
    if (files.TooLarge) return DiffTooLarge(b, highlight::maxDiffBytes);
    if (files.empty()) {
        b.Element("p", {{"class", "text-muted"}, {"style", "margin-top: var(--space-6)"}},
                  "Empty diff or no diff available.");
        return;
    }
    const diffPage shown = diffPageOf(files, repo, commit, page, pageAddress);
    const std::vector<pageFile> onPage =
        pageFiles(std::span(files).subspan(shown.first, shown.end - shown.first));
    // The cards as they are without their rows, measured first: the rows get what the list of
    // the files leaves. The link texts repeat what the address asked for, up to its length.
    int64_t cards = 0;
    {
        html::Builder card;
        int64_t none = -1;
        for (const auto& file : onPage) {
            card.Rewind({0, 0});
            diffFile(card, repo, commit, label, file, none);
            cards += static_cast<int64_t>(card.Str().size());
        }
    }
    const std::string range = std::to_string(shown.first + 1) + "–" + std::to_string(shown.end) +
                              " of " + std::to_string(files.size());
    auto pageLinks = [&] {
        if (!shown.paged) return;
        PageLinks(b, "Changed files pages", "Files " + range, shown.previous, shown.next);
    };
    const html::Builder::Mark start = b.Here();
    {
        auto bar = b.Scoped("div", {{"class", "commit-stats-bar"}});
        b.Element("span", {{"class", "commit-stats-text"}}, statsText(files));
    }
    pageLinks();
    b.Open("div", {{"class", "commit-layout"}});
    {
        auto aside = b.Scoped("aside", {{"class", "commit-file-nav"}});
        auto details = b.Scoped("details", {{"class", "file-nav-details"}, {"open", true}});
        {
            auto summary = b.Scoped("summary", {{"class", "file-nav-toggle"}});
            b.Element("span", {{"class", "file-nav-toggle-icon"}}, "▾");
            b.Element("span", "Files changed (" +
                                  (shown.paged ? range : std::to_string(files.size())) + ")");
        }
        renderFileTree(b, buildFileTree(onPage), onPage);
    }
    b.Open("div", {{"class", "commit-diffs"}});
    constexpr std::string_view ends = "</div></div>";
    int64_t room =
        diffPageBytes - cards - static_cast<int64_t>(b.Here().bytes - start.bytes + ends.size());
    for (const auto& file : onPage) diffFile(b, repo, commit, label, file, room);
    b.Close().Close();
    pageLinks();
}

}  // namespace vq::web::views
