#include "web/views/diff.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "util/format.hpp"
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

// Exactly one of the two is set: a file entry or a directory entry.
struct diffTreeNode {
    const RenderedDiffFile* file = nullptr;
    size_t children = noLevel;  // the directory's level in its fileTree
};

struct diffTree {
    std::vector<std::string> order;
    std::map<std::string, diffTreeNode, std::less<>> nodes;

    void set(std::string_view name, diffTreeNode node) {
        auto [it, inserted] = nodes.insert_or_assign(std::string(name), node);
        if (inserted) order.emplace_back(name);
    }
};

// The levels of the tree side by side, the root first, linked by index: building, walking and
// freeing it never recurse.
struct fileTree {
    std::vector<diffTree> levels;
};

const std::string& displayPath(const RenderedDiffFile& file) {
    return file.NewPath.empty() ? file.OldPath : file.NewPath;
}

std::string anchorOf(const RenderedDiffFile& file) {
    return "diff-" + slugify(displayPath(file));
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

fileTree buildFileTree(const highlight::RenderedDiff& files) {
    fileTree tree;
    tree.levels.emplace_back();
    for (const auto& file : files) {
        const std::string_view path = displayPath(file);
        size_t level = 0;
        size_t start = 0;
        for (size_t depth = 0, slash;
             depth < maxTreeDepth && (slash = path.find('/', start)) != std::string_view::npos;
             ++depth, start = slash + 1) {
            const std::string_view name = path.substr(start, slash - start);
            auto it = tree.levels[level].nodes.find(name);
            if (it == tree.levels[level].nodes.end()) {
                const size_t made = tree.levels.size();
                tree.levels.emplace_back();
                tree.levels[level].set(name, diffTreeNode{nullptr, made});
                level = made;
            } else if (it->second.children != noLevel) {
                level = it->second.children;
            }
            // A file of that name: the rest of the path stays at this level.
        }
        tree.levels[level].set(path.substr(start), diffTreeNode{&file, noLevel});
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

void fileNavItem(html::Builder& b, std::string_view name, const RenderedDiffFile& file) {
    auto item = b.Scoped("li");
    auto link = b.Scoped(
        "a",
        {{"href", "#" + anchorOf(file)}, {"class", "file-nav-item"}, {"title", displayPath(file)}});
    b.Element("span", {{"class", "file-nav-status file-status-" + file.Status}},
              statusLetter(file.Status));
    b.Element("span", {{"class", "file-nav-name"}}, name);
    fileNavStat(b, file);
}

// Each level as a list, directories first, each kind in the order first stored; a directory's
// list nests inside its entry.
void renderFileTree(html::Builder& b, const fileTree& tree) {
    struct Frame {
        const diffTree* level;
        std::vector<const std::string*> order;
        size_t next = 0;
    };
    std::vector<Frame> open;
    auto enter = [&](const diffTree& level) {
        Frame frame{&level, {}};
        for (const auto& name : level.order) frame.order.push_back(&name);
        std::ranges::stable_sort(frame.order, [&](const std::string* x, const std::string* y) {
            return level.nodes.find(*x)->second.children != noLevel &&
                   level.nodes.find(*y)->second.children == noLevel;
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
        const std::string& name = *frame.order[frame.next++];
        const diffTreeNode& node = frame.level->nodes.find(name)->second;
        if (node.children == noLevel) {
            fileNavItem(b, name, *node.file);
            continue;
        }
        b.Open("li", {{"class", "file-nav-dir"}});
        b.Open("details", {{"open", true}});
        {
            auto summary = b.Scoped("summary", {{"class", "file-nav-dir-toggle"}});
            b.Element("span", {{"class", "file-nav-toggle-icon"}}, "▾");
            b.Element("span", name + "/");
        }
        enter(tree.levels[node.children]);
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
        int64_t least = 0;
        for (const auto& hunk : file.Hunks) {
            least += static_cast<int64_t>(leastHunkBytes() + hunk.Header.size());
            for (const auto& row : hunk.Rows) {
                least += static_cast<int64_t>(leastRowBytes() + row.HTML.Str().size());
            }
        }
        if (least <= room) {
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
              const RenderedDiffFile& file, int64_t& room) {
    const std::string& path = displayPath(file);
    auto card =
        b.Scoped("details", {{"class", "diff-file"}, {"id", anchorOf(file)}, {"open", true}});
    {
        auto summary = b.Scoped("summary", {{"class", "diff-file-header"}});
        {
            auto left = b.Scoped("div", {{"class", "diff-file-header-left"}});
            b.Element("span", {{"class", "diff-file-toggle-icon"}}, "▾");
            b.Element("span", {{"class", "diff-status-badge diff-status-" + file.Status}},
                      statusLetter(file.Status));
            b.Element("span", {{"class", "diff-file-path mono"}}, path);
            if (file.Status == "renamed" && file.OldPath != file.NewPath) {
                b.Element("span", {{"class", "diff-rename-arrow"}}, "← " + file.OldPath);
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
                const std::string shortText(ShortID(commit));
                b.Element(
                    "a",
                    {{"class", "btn btn-xs btn-secondary"},
                     {"href", "/" + repo.Name + "/blob/" + EscapeRef(commit) + "/" + escapedPath},
                     {"title", "View file at " + shortText}},
                    "@ " + shortText);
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

}  // namespace

std::string_view ShortID(std::string_view id) {
    return id.substr(0, 7);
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
              std::string_view commit) {
    constexpr int64_t limit = highlight::maxDiffBytes;
    if (files.TooLarge) return DiffTooLarge(b, limit);
    if (files.empty()) {
        b.Element("p", {{"class", "text-muted"}, {"style", "margin-top: var(--space-6)"}},
                  "Empty diff or no diff available.");
        return;
    }
    // The cards as they are without their rows, measured first: the rows get what the list of
    // the files leaves. The link texts repeat what the address asked for, up to its length.
    int64_t cards = 0;
    {
        html::Builder card;
        int64_t none = -1;
        for (const auto& file : files) {
            card.Rewind({0, 0});
            diffFile(card, repo, commit, file, none);
            cards += static_cast<int64_t>(card.Str().size());
            if (cards > limit) return DiffTooLarge(b, limit);
        }
    }
    const html::Builder::Mark start = b.Here();
    {
        auto bar = b.Scoped("div", {{"class", "commit-stats-bar"}});
        b.Element("span", {{"class", "commit-stats-text"}}, statsText(files));
    }
    b.Open("div", {{"class", "commit-layout"}});
    {
        auto aside = b.Scoped("aside", {{"class", "commit-file-nav"}});
        auto details = b.Scoped("details", {{"class", "file-nav-details"}, {"open", true}});
        {
            auto summary = b.Scoped("summary", {{"class", "file-nav-toggle"}});
            b.Element("span", {{"class", "file-nav-toggle-icon"}}, "▾");
            b.Element("span", "Files changed (" + std::to_string(files.size()) + ")");
        }
        renderFileTree(b, buildFileTree(files));
    }
    b.Open("div", {{"class", "commit-diffs"}});
    constexpr std::string_view ends = "</div></div>";
    int64_t room = limit - cards - static_cast<int64_t>(b.Here().bytes - start.bytes + ends.size());
    if (room < 0) {
        b.Rewind(start);
        return DiffTooLarge(b, limit);
    }
    for (const auto& file : files) diffFile(b, repo, commit, file, room);
    b.Close().Close();
}

}  // namespace vq::web::views
