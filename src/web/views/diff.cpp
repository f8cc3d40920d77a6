#include "web/views/diff.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "web/views/repos_shell.hpp"

namespace vq::web::views {
namespace {

using highlight::RenderedDiffFile;
using highlight::RenderedRow;

struct diffTree;

// Exactly one of the two is set: a file entry or a directory entry.
struct diffTreeNode {
    const RenderedDiffFile* file = nullptr;
    std::unique_ptr<diffTree> children;
};

struct diffTree {
    std::vector<std::string> order;
    std::map<std::string, diffTreeNode, std::less<>> nodes;

    void set(const std::string& name, diffTreeNode node) {
        auto [it, inserted] = nodes.insert_or_assign(name, std::move(node));
        if (inserted) order.push_back(name);
    }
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

diffTree buildFileTree(const highlight::RenderedDiff& files) {
    diffTree root;
    for (const auto& file : files) {
        const std::string& path = displayPath(file);
        std::vector<std::string> segments;
        size_t start = 0;
        for (size_t slash; (slash = path.find('/', start)) != std::string::npos;
             start = slash + 1) {
            segments.push_back(path.substr(start, slash - start));
        }
        segments.push_back(path.substr(start));

        diffTree* level = &root;
        for (size_t i = 0; i + 1 < segments.size(); ++i) {
            auto it = level->nodes.find(segments[i]);
            if (it == level->nodes.end()) {
                diffTreeNode dir;
                dir.children = std::make_unique<diffTree>();
                diffTree* next = dir.children.get();
                level->set(segments[i], std::move(dir));
                level = next;
            } else if (it->second.children) {
                level = it->second.children.get();
            }
            // A file of that name: the rest of the path stays at this level.
        }
        level->set(segments.back(), diffTreeNode{&file, nullptr});
    }
    return root;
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

void renderFileTree(html::Builder& b, const diffTree& level) {
    std::vector<std::string> order = level.order;
    std::ranges::stable_sort(order, [&](const std::string& x, const std::string& y) {
        return level.nodes.find(x)->second.children && !level.nodes.find(y)->second.children;
    });
    auto list = b.Scoped("ul", {{"class", "file-nav-list"}});
    for (const auto& name : order) {
        const diffTreeNode& node = level.nodes.find(name)->second;
        if (node.children) {
            auto item = b.Scoped("li", {{"class", "file-nav-dir"}});
            auto details = b.Scoped("details", {{"open", true}});
            {
                auto summary = b.Scoped("summary", {{"class", "file-nav-dir-toggle"}});
                b.Element("span", {{"class", "file-nav-toggle-icon"}}, "▾");
                b.Element("span", name + "/");
            }
            renderFileTree(b, *node.children);
            continue;
        }
        const RenderedDiffFile& file = *node.file;
        auto item = b.Scoped("li");
        auto link = b.Scoped("a", {{"href", "#" + anchorOf(file)},
                                   {"class", "file-nav-item"},
                                   {"title", displayPath(file)}});
        b.Element("span", {{"class", "file-nav-status file-status-" + file.Status}},
                  statusLetter(file.Status));
        b.Element("span", {{"class", "file-nav-name"}}, name);
        fileNavStat(b, file);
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

void diffBody(html::Builder& b, const RenderedDiffFile& file) {
    if (file.IsBinary) {
        b.Element("div", {{"class", "diff-binary-notice"}}, "Binary file — not shown");
        return;
    }
    if (file.Hunks.empty()) {
        b.Element("div", {{"class", "diff-binary-notice"}}, "No textual changes.");
        return;
    }
    auto body =
        b.Scoped("div", {{"class", "diff-file-body"},
                         {"style", "--ln-digits:" + std::to_string(lineNumberWidth(file))}});
    for (const auto& hunk : file.Hunks) {
        auto div = b.Scoped("div", {{"class", "diff-hunk"}});
        auto rows = b.Scoped("div", {{"class", "diff-rows"}});
        b.Element("div", {{"class", "diff-hunk-header"}}, hunk.Header);
        for (const auto& row : hunk.Rows) diffRow(b, row);
    }
}

void diffFile(html::Builder& b, const db::Repo& repo, std::string_view commit,
              const RenderedDiffFile& file) {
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
    diffBody(b, file);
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

void DiffView(html::Builder& b, const highlight::RenderedDiff& files, const db::Repo& repo,
              std::string_view commit) {
    if (files.empty()) {
        b.Element("p", {{"class", "text-muted"}, {"style", "margin-top: var(--space-6)"}},
                  "Empty diff or no diff available.");
        return;
    }
    {
        auto bar = b.Scoped("div", {{"class", "commit-stats-bar"}});
        b.Element("span", {{"class", "commit-stats-text"}}, statsText(files));
    }
    auto layout = b.Scoped("div", {{"class", "commit-layout"}});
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
    auto diffs = b.Scoped("div", {{"class", "commit-diffs"}});
    for (const auto& file : files) diffFile(b, repo, commit, file);
}

}  // namespace vq::web::views
