/*
 * Turns a git directory listing into HTML code pages: sorted, cut into pages, and rendered with
 * breadcrumb, file table, README and file views. A TreeListing sorts git's raw entries once;
 * treePage then cuts a TreePage from it, the form in which RepoHome and FileTree hand entries to
 * FileTreeTable. Paging and lookup both lean on that order: Find searches by compareNames what
 * entryOrder sorted, so the two must rank names alike. FileBlob takes a separate path, with
 * blobBody choosing how the content appears.
 */
#include "web/views/tree.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <ranges>
#include <span>

#include "base/text.hpp"
#include "config/config.hpp"
#include "html/html.hpp"
#include "http/url.hpp"
#include "util/format.hpp"
#include "web/helpers.hpp"
#include "web/views/layout.hpp"
#include "web/views/pagination.hpp"
#include "web/views/repos_shell.hpp"
#include "web/views/text.hpp"

namespace vq::web::views {
namespace {

const html::TrustedHTML folderIcon(
    R"(<svg class="tree-icon" width="16" height="16" viewBox="0 0 16 16" fill="currentColor" )"
    R"(aria-hidden="true"><path d="M1.75 2h4.5l1.5 1.5h6.5c.41 0 .75.34.75.75v9c0 .41-.34.75-.75.75)"
    R"(H1.75a.75.75 0 0 1-.75-.75v-10.5c0-.41.34-.75.75-.75Z"/></svg>)");
const html::TrustedHTML fileIcon(
    R"(<svg class="tree-icon" width="16" height="16" viewBox="0 0 16 16" fill="currentColor" )"
    R"(aria-hidden="true"><path fill-rule="evenodd" d="M3 1h6.5L13 4.5V15H3ZM4 2v12h8V5.5H8.5V2Z"/>)"
    R"(</svg>)");

// `route` brings its own slashes: repo "demo", route "/raw/", ref "main" and path "a.txt" give
// "/demo/raw/main/a.txt". The repository name goes in as it is, while ref and path are escaped
// here, so callers pass them unescaped.
std::string fileURL(std::string_view repo, std::string_view route, std::string_view ref,
                    std::string_view path) {
    return "/" + std::string(repo) + std::string(route) + EscapeRef(ref) + "/" + EscapePath(path);
}

// Each character by its simple Unicode lower-case mapping; bytes that are not UTF-8 stay.
std::string lowerUnicode(std::string_view text) {
    std::string out;
    // Only a first guess at the size: a mapping can change the byte count, as the three-byte
    // Kelvin sign lowers to a one-byte "k".
    out.reserve(text.size());
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        // U8_NEXT moves i past the bytes it read and sets c negative for an ill-formed sequence,
        // so start to i is just what has to be copied over.
        U8_NEXT(text.data(), i, length, c);
        if (c < 0) {
            out.append(text.substr(start, i - start));
            continue;
        }
        // U8_APPEND_UNSAFE checks no bounds; U8_MAX_LENGTH bytes hold the longest encoding of a
        // code point.
        char buffer[U8_MAX_LENGTH];
        int32_t n = 0;
        U8_APPEND_UNSAFE(buffer, n, u_tolower(c));
        out.append(buffer, n);
    }
    return out;
}

// The order of `count` entries that sortTreeEntries gives them, as indexes: directories
// first, then compareNames with each name lowered once rather than at each comparison, and
// only where it holds an upper-case or non-ASCII letter. git stores names in byte order, so a
// directory of lower-case names is in order already, and found so in one pass.
template <typename IsDir, typename NameOf>
std::vector<uint32_t> entryOrder(size_t count, IsDir isDir, NameOf nameOf) {
    // Two passes over the indexes put directories ahead and keep the incoming order within each
    // group, which the sort below starts from. With entries b.txt, src (a directory) and a.txt the
    // order is 1, 0, 2 before sorting and 1, 2, 0 after.
    std::vector<uint32_t> order;
    order.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (isDir(i)) order.push_back(static_cast<uint32_t>(i));
    }
    const size_t dirs = order.size();
    for (size_t i = 0; i < count; ++i) {
        if (!isDir(i)) order.push_back(static_cast<uint32_t>(i));
    }
    // Where each name's lowered form lies in `lowered`, for the names that need one; kept only
    // once a name does, as a fresh page of memory costs more than the pass itself.
    std::string lowered;
    // Offsets rather than views, since `lowered` may move its buffer as it grows. UINT32_MAX marks
    // a name that needs no lowered form.
    std::vector<std::pair<uint32_t, uint32_t>> loweredAt;
    for (size_t i = 0; i < count; ++i) {
        const std::string_view name = nameOf(i);
        // Bytes from 0x80 up belong to non-ASCII characters, which may have a lower-case form; a
        // name without these or A to Z is its own lowered form.
        if (std::ranges::any_of(name, [](char c) {
                return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
            })) {
            if (loweredAt.empty()) loweredAt.assign(count, {UINT32_MAX, 0});
            const auto at = static_cast<uint32_t>(lowered.size());
            lowered += lowerUnicode(name);
            loweredAt[i] = {at, static_cast<uint32_t>(lowered.size() - at)};
        }
    }
    // Gives the same text as lowerUnicode(nameOf(i)), which keeps this order equal to that of
    // compareNames. Views into `lowered` are taken only now that it has stopped growing.
    auto key = [&](uint32_t i) {
        if (loweredAt.empty() || loweredAt[i].first == UINT32_MAX) return nameOf(i);
        return std::string_view(lowered.data() + loweredAt[i].first, loweredAt[i].second);
    };
    auto before = [&](uint32_t x, uint32_t y) {
        if (int c = key(x).compare(key(y)); c != 0) return c < 0;
        // The operands are swapped so that the larger byte string comes first: "readme" precedes
        // "README", as "r" is 0x72 and "R" is 0x52.
        return nameOf(y).compare(nameOf(x)) < 0;
    };
    for (auto group : {std::span(order).first(dirs), std::span(order).subspan(dirs)}) {
        if (!std::ranges::is_sorted(group, before)) std::ranges::stable_sort(group, before);
    }
    return order;
}

void toolbarNewFile(html::Builder& b, std::string_view target) {
    b.Element("a", {{"href", target}, {"class", "btn btn-sm btn-primary"}}, "New file");
}

// Where the page that starts at `start` ends: at treePageEntries, or before the entry that
// would take its bytes past treePageBytes; it holds one entry at least.
size_t pageEnd(const TreeListing& entries, size_t start, size_t linkBytes) {
    // A worked cut: with linkBytes 600 and names of ten plain letters an entry costs 620 bytes, so
    // 845 entries make 523,900 and one more would pass 524,288; the page ends after 845, short of
    // treePageEntries.
    size_t bytes = 0;
    size_t end = start;
    while (end < entries.size() && end - start < treePageEntries) {
        // The name is the link's text and the end of its address, each as the page writes it.
        const std::string_view name = entries.Name(end);
        bytes += linkBytes + EscapePath(name).size() + html::Escape(name).size();
        // The first entry is taken whatever it costs. Without that, one oversized entry would
        // return `start` itself, and the loop in treePage that steps from cut to cut would never
        // advance.
        if (end > start && bytes > treePageBytes) break;
        ++end;
    }
    return end;
}

// The first page has the bare address. Later pages name their first entry instead of an offset,
// which still finds that entry when others are added before it. `base` must hold no query yet, as
// the "?" is added here.
std::string pageAddress(const TreeListing& entries, size_t start, std::string_view base) {
    if (start == 0) return std::string(base);
    return std::string(base) + "?from=" + http::queryEscape(entries.Name(start));
}

// The table's rows: the ".." row (not at the root), then the page's entries.
void fileTreeRows(html::Builder& b, std::string_view repo, std::string_view ref,
                  std::string_view path, const std::vector<gitcmd::TreeEntry>& entries) {
    auto table = b.Scoped("table", {{"class", "file-tree"}});
    auto body = b.Scoped("tbody");
    if (!path.empty()) {
        // The parent of "src/web" is "src"; a path with no slash has the root as its parent, and
        // the empty string makes treeURL leave the path out.
        const auto slash = path.rfind('/');
        const std::string_view parent =
            slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
        auto row = b.Scoped("tr", {{"class", "file-tree-row file-tree-row-up"}});
        b.Open("td", {{"class", "file-icon file-icon-dir"}}).Trusted(folderIcon).Close();
        auto cell = b.Scoped("td", {{"class", "file-name"}, {"colspan", "2"}});
        b.Element("a", {{"href", treeURL(repo, ref, parent)}}, "..");
    }
    for (const auto& entry : entries) {
        const bool dir = entry.Type == "tree";
        const std::string full = path.empty() ? entry.Name : std::string(path) + "/" + entry.Name;
        auto row = b.Scoped("tr", {{"class", "file-tree-row"}});
        b.Open("td", {{"class", dir ? "file-icon file-icon-dir" : "file-icon file-icon-file"}})
            .Trusted(dir ? folderIcon : fileIcon)
            .Close();
        {
            auto cell = b.Scoped("td", {{"class", "file-name"}});
            if (dir) {
                b.Element("a", {{"href", treeURL(repo, ref, full)}, {"class", "file-name-dir"}},
                          html::Name{entry.Name});
            } else {
                b.Element("a", {{"href", fileURL(repo, "/blob/", ref, full)}},
                          html::Name{entry.Name});
            }
        }
        // Directories show no size, and a file's size arrives as text; one that does not parse
        // leaves the cell empty rather than failing the page.
        auto size = dir ? std::nullopt : ParseInt64(entry.Size);
        b.Element("td", {{"class", "file-size"}}, size ? util::FormatBytes(*size) : "");
    }
}

}  // namespace

std::string treeURL(std::string_view repo, std::string_view ref, std::string_view path) {
    std::string url = "/" + std::string(repo) + "/tree/" + EscapeRef(ref);
    if (!path.empty()) url += "/" + EscapePath(path);
    return url;
}

// Walks git's bytes once, noting for each entry where its name starts and its kind; names and ids
// stay in tree_ and are found again through these offsets. tree_ has to be filled first, as the
// offsets count from its own bytes. Offsets also stay right when the listing is moved or copied,
// where pointers might not.
TreeListing::TreeListing(gitcmd::RawTree tree) : tree_(std::move(tree)) {
    // In git's order first, and only put in the pages' order where that differs.
    std::vector<uint32_t> sizes;
    // An upper bound, so nothing below has to grow while filling: no entry is shorter than a
    // one-digit mode, a space, a one-byte name, a NUL and the id. With 20-byte ids, 2,400 bytes
    // hold at most 100 entries.
    const size_t most = tree_.Bytes.size() / (tree_.IDBytes + 4);  // "0 x", a NUL and an id
    starts_.reserve(most);
    kinds_.reserve(most);
    // The lengths serve only the sort below and go with the constructor's locals; Name finds a
    // name's end again by its NUL.
    sizes.reserve(most);
    for (size_t at = 0; auto entry = gitcmd::NextTreeEntry(tree_, at);) {
        starts_.push_back(static_cast<uint32_t>(entry->Name.data() - tree_.Bytes.data()));
        sizes.push_back(static_cast<uint32_t>(entry->Name.size()));
        const std::string_view type = gitcmd::TreeEntryType(entry->Mode);
        // 'b' covers every type but tree and commit. dirs_ must match the number of 't' kinds, as
        // Find takes it for the border between the two groups.
        kinds_ += type == "tree" ? 't' : type == "commit" ? 'c' : 'b';
        if (type == "tree") ++dirs_;
    }
    const auto order = entryOrder(
        starts_.size(), [&](size_t i) { return kinds_[i] == 't'; },
        [&](size_t i) { return std::string_view(tree_.Bytes.data() + starts_[i], sizes[i]); });
    // An order of 0, 1, 2 and so on means git's order already is the pages' order, so the second
    // pair of arrays is not allocated.
    if (std::ranges::equal(order,
                           std::views::iota(uint32_t{0}, static_cast<uint32_t>(order.size())))) {
        return;
    }
    std::vector<uint32_t> starts;
    std::string kinds;
    starts.reserve(order.size());
    kinds.reserve(order.size());
    for (const uint32_t i : order) {
        starts.push_back(starts_[i]);
        kinds += kinds_[i];
    }
    starts_ = std::move(starts);
    kinds_ = std::move(kinds);
}

std::string_view TreeListing::Name(size_t i) const {
    const std::string_view bytes = tree_.Bytes;
    // A name cannot contain a NUL in git's format, so the first one after the start ends it. The
    // view points into tree_ and must not outlive the listing.
    return bytes.substr(starts_[i], bytes.find('\0', starts_[i]) - starts_[i]);
}

gitcmd::TreeEntry TreeListing::Entry(size_t i) const {
    const char kind = kinds_[i];
    const std::string_view name = Name(i);
    // The id follows the name and its NUL.
    const size_t id = starts_[i] + name.size() + 1;
    return {.Mode = "",
            .Type = kind == 't'   ? "tree"
                    : kind == 'c' ? "commit"
                                  : "blob",
            .Hash = HexEncode(std::string_view(tree_.Bytes).substr(id, tree_.IDBytes)),
            .Size = "",
            .Name = std::string(name)};
}

std::optional<size_t> TreeListing::Find(std::string_view name) const {
    // Each of the two groups is in compareNames order.
    for (auto [first, last] : {std::pair{size_t{0}, dirs_}, std::pair{dirs_, size()}}) {
        // A binary search for the first name that does not rank before `name`, in a group that may
        // be empty. compareNames gives 0 only for identical bytes, so a name that differs in case
        // alone is no match.
        while (first < last) {
            const size_t middle = first + (last - first) / 2;
            if (compareNames(Name(middle), name) < 0) {
                first = middle + 1;
            } else {
                last = middle;
            }
        }
        // When the directories hold no match, `first` can equal dirs_, the index of the first
        // file; an equal name there is the right answer too. The bound guards the end of the
        // listing.
        if (first < size() && Name(first) == name) return first;
    }
    return std::nullopt;
}

int64_t TreeListing::Bytes() const {
    return static_cast<int64_t>(sizeof *this + tree_.Bytes.size() +
                                starts_.size() * sizeof(uint32_t) + kinds_.size());
}

TreePage treePage(const TreeListing& entries, std::string_view from, std::string_view base,
                  size_t linkBytes) {
    size_t start = 0;
    if (!from.empty()) start = entries.Find(from).value_or(0);
    // The page before is the one cut from the listing's start that holds the entry before
    // this page's first; a page that starts elsewhere (the listing changed under an address)
    // still leads back to pages of the usual cut.
    size_t previous = 0;
    // With 2,500 short names the cuts are 0, 1000 and 2000. For start 2000 the loop leaves
    // `previous` at 1000; for a start of 1500 it also gives 1000, whose page then overlaps this
    // one. linkBytes has to be the same for each page of a directory, or the cuts shift.
    for (size_t at = 0; at < start;) {
        previous = at;
        at = pageEnd(entries, at, linkBytes);
    }
    const size_t end = pageEnd(entries, start, linkBytes);
    TreePage page;
    page.First = start;
    page.Total = entries.size();
    page.Entries.reserve(end - start);
    for (size_t i = start; i < end; ++i) page.Entries.push_back(entries.Entry(i));
    if (start > 0) page.Previous = pageAddress(entries, previous, base);
    if (end < entries.size()) page.Next = pageAddress(entries, end, base);
    return page;
}

// BaseURL is joined with a slash, so it is expected not to end in one. The SSH address takes just
// the host from it: a port or path in BaseURL is left out, and cfg.SSHPort is used.
CloneURLs cloneURLs(const config::Config& cfg, std::string_view repo) {
    CloneURLs urls;
    urls.HTTP = cfg.BaseURL + "/" + std::string(repo) + ".git";
    // The host as the URL writes it: an IPv6 address keeps its brackets, which an SSH URL needs
    // in front of the port.
    std::string host;
    if (auto parsed = boost::urls::parse_uri(cfg.BaseURL)) host = parsed->encoded_host();
    urls.SSH =
        "ssh://git@" + host + ":" + std::to_string(cfg.SSHPort) + "/" + std::string(repo) + ".git";
    return urls;
}

int compareNames(std::string_view a, std::string_view b) {
    const std::string lowerA = lowerUnicode(a);
    const std::string lowerB = lowerUnicode(b);
    if (int c = lowerA.compare(lowerB); c != 0) return c;
    // Names equal but for case still need a fixed order, or Find could miss one of them. The
    // reversed operands match the tie rule in entryOrder, which has to change along with this one.
    return b.compare(a);
}

void sortTreeEntries(std::vector<gitcmd::TreeEntry>& entries) {
    // The indexes are all worked out before anything moves, since the callbacks read the entries.
    // `order` holds each index once, so no moved-from entry is read again.
    const auto order = entryOrder(
        entries.size(), [&](size_t i) { return entries[i].Type == "tree"; },
        [&](size_t i) { return std::string_view(entries[i].Name); });
    std::vector<gitcmd::TreeEntry> sorted;
    sorted.reserve(entries.size());
    for (const uint32_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

void FileTreeTable(html::Builder& b, std::string_view repo, std::string_view ref,
                   std::string_view path, const TreePage& page) {
    if (page.TooLarge) {
        auto notice = b.Scoped("div", {{"class", "file-download-notice"}});
        b.Element("p", "This directory is too large to list here.");
        return;
    }
    // The bar stands above the rows too: the top of a page of a thousand says it is cut.
    auto bar = [&] {
        if (page.Previous.empty() && page.Next.empty()) return;
        // First counts from 0 and the text from 1: First 1000 with 1,000 entries of 2,500 reads
        // "1001–2000 of 2500 entries".
        const std::string info = std::to_string(page.First + 1) + "–" +
                                 std::to_string(page.First + page.Entries.size()) + " of " +
                                 countLabel(static_cast<int64_t>(page.Total), "entry", "entries");
        PageLinks(b, "Directory pages", info, page.Previous, page.Next);
    };
    bar();
    fileTreeRows(b, repo, ref, path, page.Entries);
    bar();
}

void breadcrumb(html::Builder& b, std::string_view repo, std::string_view ref,
                std::string_view path, bool current) {
    auto crumbs = b.Scoped("div", {{"class", "breadcrumb"}});
    b.Element("a", {{"href", treeURL(repo, ref, "")}}, repo);
    if (path.empty()) return;
    // A path of n slashes has n + 1 segments. With 30 of them, above the limit of 24, segments 0
    // to 7 show, the ellipsis stands at 8, and 14 to 29 follow.
    const auto count = static_cast<size_t>(std::ranges::count(path, '/')) + 1;
    const bool collapsed = count > crumbsHead + crumbsTail;
    size_t start = 0;
    for (size_t i = 0;; ++i) {
        const auto slash = path.find('/', start);
        const bool last = slash == std::string_view::npos;
        if (collapsed && i == crumbsHead) {
            b.Element("span", {{"class", "breadcrumb-sep"}}, "/");
            b.Element("span", {{"class", "breadcrumb-sep"}}, "…");
        }
        // `count - crumbsTail` is unsigned and would wrap for a short path, but it is reached only
        // when collapsed, where count is above crumbsTail.
        if (!collapsed || i < crumbsHead || i >= count - crumbsTail) {
            const std::string_view segment = path.substr(start, last ? path.npos : slash - start);
            b.Element("span", {{"class", "breadcrumb-sep"}}, "/");
            if (last && current) {
                b.Element("span", {{"class", "breadcrumb-current"}}, html::Name{segment});
            } else {
                // The link runs from the path's beginning to this segment's end: for "a/b/c" the
                // links lead to "a", "a/b" and "a/b/c".
                b.Element("a",
                          {{"href", treeURL(repo, ref, path.substr(0, last ? path.npos : slash))}},
                          html::Name{segment});
            }
        }
        if (last) return;
        start = slash + 1;
    }
}

void downloadNotice(html::Builder& b, std::string_view text, std::string_view target) {
    auto notice = b.Scoped("div", {{"class", "file-download-notice"}});
    b.Element("p", text);
    b.Element("a", {{"href", target}, {"class", "btn btn-primary"}}, "Download");
}

void readmeSection(html::Builder& b, std::string_view repo, std::string_view ref,
                   std::string_view readmePath, const html::TrustedHTML& readme, int64_t size,
                   bool tooLarge) {
    if (readmePath.empty()) return;
    const std::string raw = fileURL(repo, "/raw/", ref, readmePath);
    auto section = b.Scoped("div", {{"class", "readme-section"}});
    {
        auto header = b.Scoped("div", {{"class", "readme-header"}});
        b.Element("span", "README");
        b.Element("a", {{"href", raw}, {"class", "btn btn-sm"}}, "Raw");
    }
    // The header with its Raw link is already written, so an oversized README keeps it; `size`
    // matters only here.
    if (tooLarge) {
        downloadNotice(b, "README too large to display inline (" + util::FormatBytes(size) + ")",
                       raw);
        return;
    }
    b.Open("div", {{"class", "markdown-body"}}).Trusted(readme).Close();
}

void RepoHome(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
              const db::Repo& repo, const TreePage& entries, bool hasCommits,
              std::string_view format, const ReadmeInfo& readme,
              const std::vector<std::string>& branches, const std::vector<std::string>& tags) {
    const CloneURLs urls = cloneURLs(cfg, repo.Name);
    // The callback holds `urls` and the parameters by reference, so it has to run before Layout
    // returns.
    Layout(b, repo.Name, user, &cfg, [&](html::Builder& page) {
        auto container = page.Scoped("div", {{"class", "container"}});
        RepoHeader(page, repo);
        if (repo.Description && !repo.Description->empty()) {
            page.Element("p", {{"class", "repo-description"}}, *repo.Description);
        }
        RepoNav(page, cfg, repo, "code", user);
        // Without commits there is no tree to show, so this branch returns before the toolbar,
        // table and README, and `entries` goes unused.
        if (!hasCommits) {
            const std::string label = ObjectFormatLabel(format);
            auto empty = page.Scoped("div", {{"class", "empty-state"}});
            page.Element("h2", "This repository is empty.");
            page.Element("p", "This repository uses " + label + ". Push your first commit from a " +
                                  label + " repository:");
            std::vector<std::string> lines = {"git clone " + urls.HTTP};
            // Written as a shell comment, so pasting the whole block runs one clone and not two.
            if (!cfg.SSHDisabled) lines.push_back("# or: git clone " + urls.SSH);
            lines.push_back("cd " + repo.Name);
            lines.push_back("echo \"# " + repo.Name + "\" > README.md");
            lines.push_back("git add .");
            lines.push_back("git commit -m \"Initial commit\"");
            lines.push_back("git push origin " + repo.DefaultBranch);
            auto pre = page.Scoped("pre", {{"class", "code-setup"}});
            page.Element("code", Join(lines, "\n"));
            return;
        }
        {
            auto toolbar = page.Scoped("div", {{"class", "tree-toolbar"}});
            BranchSelector(page, repo.Name, branches, tags, repo.DefaultBranch, "tree", "");
            auto actions = page.Scoped("div", {{"class", "tree-toolbar-actions"}});
            // `user` may be null, hence the test before IsAdmin. The default branch must also be
            // among `branches`, as the button's address names it as the ref to add to.
            if (user && user->IsAdmin && slicesContains(branches, repo.DefaultBranch)) {
                toolbarNewFile(page,
                               "/" + repo.Name + "/new-file/" + EscapeRef(repo.DefaultBranch));
            }
            auto details = page.Scoped("details", {{"class", "clone-popup-details"}});
            page.Element("summary", {{"class", "btn btn-sm"}}, "Clone");
            auto popup = page.Scoped("div", {{"class", "clone-popup"}});
            auto row = [&](std::string_view label, const std::string& url) {
                auto r = page.Scoped("div", {{"class", "clone-url-row"}});
                page.Element("span", {{"class", "clone-url-label"}}, label);
                page.Open("input", {{"type", "text"},
                                    {"readonly", true},
                                    {"value", url},
                                    {"class", "clone-url-input"}});
            };
            row("HTTP", urls.HTTP);
            if (!cfg.SSHDisabled) row("SSH", urls.SSH);
        }
        FileTreeTable(page, repo.Name, repo.DefaultBranch, "", entries);
        readmeSection(page, repo.Name, repo.DefaultBranch, readme.Path, readme.HTML, readme.Size,
                      readme.TooLarge);
    });
}

void FileTree(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
              const db::Repo& repo, std::string_view ref, std::string_view path,
              const TreePage& entries, const std::vector<std::string>& branches,
              const std::vector<std::string>& tags, const ReadmeInfo& readme) {
    std::string title = repo.Name;
    if (!path.empty()) title += "/" + std::string(path);
    Layout(b, title, user, &cfg, [&](html::Builder& page) {
        auto container = page.Scoped("div", {{"class", "container"}});
        RepoHeader(page, repo);
        RepoNav(page, cfg, repo, "code", user);
        {
            auto toolbar = page.Scoped("div", {{"class", "tree-toolbar"}});
            BranchSelector(page, repo.Name, branches, tags, ref, "tree", path);
            // `ref` can also name something other than a branch, such as a tag; the button appears
            // only when `ref` is in `branches`.
            if (user && user->IsAdmin && slicesContains(branches, ref)) {
                std::string target = "/" + repo.Name + "/new-file/" + EscapeRef(ref);
                if (!path.empty()) target += "?dir=" + formEscape(path);
                toolbarNewFile(page, target);
            }
        }
        if (!path.empty()) breadcrumb(page, repo.Name, ref, path, false);
        FileTreeTable(page, repo.Name, ref, path, entries);
        readmeSection(page, repo.Name, ref, readme.Path, readme.HTML, readme.Size, readme.TooLarge);
    });
}

// The type is matched by prefix and video is the fallback, so callers should pass media types
// only: "text/plain" would become a video element too.
void mediaElement(html::Builder& b, std::string_view name, std::string_view src,
                  std::string_view mimeType) {
    if (mimeType.starts_with("image/")) {
        b.Open("img", {{"src", src}, {"alt", name}, {"class", "file-media-img"}});
        return;
    }
    if (mimeType.starts_with("audio/")) {
        b.Element("audio", {{"controls", true}, {"src", src}, {"class", "file-media-audio"}});
        return;
    }
    b.Element("video", {{"controls", true}, {"src", src}, {"class", "file-media-video"}});
}

// The first match wins, and `markdown` goes ahead of the view's own type, so a rendered file does
// not show its line table as well. A type other than inline, media and binary ends in the
// too-large notice.
void blobBody(html::Builder& b, std::string_view name, std::string_view rawURL,
              const html::TrustedHTML& markdown, const highlight::FileView& view) {
    if (!markdown.Str().empty()) {
        b.Open("div", {{"class", "markdown-body"}}).Trusted(markdown).Close();
    } else if (view.Type == "inline") {
        b.Open("div", {{"class", "code-wrapper"}}).Trusted(view.HTML).Close();
    } else if (view.Type == "media") {
        auto media = b.Scoped("div", {{"class", "file-media"}});
        mediaElement(b, name, rawURL, view.MimeType);
    } else if (view.Type == "binary") {
        downloadNotice(b, "Binary file (" + util::FormatBytes(view.Size) + ")", rawURL);
    } else {
        downloadNotice(b, "File too large to display inline (" + util::FormatBytes(view.Size) + ")",
                       rawURL);
    }
}

void FileBlob(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
              const db::Repo& repo, std::string_view ref, std::string_view path,
              std::string_view commit, const highlight::FileView& view,
              const std::vector<std::string>& branches, const std::vector<std::string>& tags,
              const html::TrustedHTML& markdown, std::string_view error) {
    const std::string_view name = lastSegment(path);
    const std::string rawURL = fileURL(repo.Name, "/raw/", ref, path);
    const std::string editURL = fileURL(repo.Name, "/edit/", ref, path);
    const std::string deleteURL = fileURL(repo.Name, "/delete-file/", ref, path);
    // A path with a line feed is only read: no save writes one.
    const bool canEdit = user && user->IsAdmin && slicesContains(branches, ref) &&
                         path.find('\n') == std::string_view::npos;
    Layout(b, repo.Name + "/" + std::string(path), user, &cfg, [&](html::Builder& page) {
        auto container = page.Scoped("div", {{"class", "container"}});
        RepoHeader(page, repo);
        RepoNav(page, cfg, repo, "code", user);
        if (!error.empty()) page.Element("p", {{"class", "form-error"}}, error);
        breadcrumb(page, repo.Name, ref, path, true);
        {
            auto header = page.Scoped("div", {{"class", "file-blob-header"}});
            page.Element("span", {{"class", "file-blob-name"}}, name);
            auto actions =
                page.Scoped("div", {{"class", "file-blob-actions file-blob-actions-wrap"}});
            BranchSelector(page, repo.Name, branches, tags, ref, "blob", path);
            page.Element("a", {{"href", rawURL}, {"class", "btn btn-sm"}}, "Raw");
            // Edit is offered for inline views alone; Delete below has no such condition, so
            // binary and oversized files can be removed from here too.
            if (canEdit && view.Type == "inline") {
                page.Element("a", {{"href", editURL}, {"class", "btn btn-sm btn-primary"}}, "Edit");
            }
            if (canEdit) {
                // A details element gives the confirmation without script: the first click shows
                // the popup, and the button inside sends the form.
                auto details = page.Scoped("details", {{"class", "confirm-details"}});
                page.Element("summary", {{"class", "btn btn-sm btn-danger"}}, "Delete");
                auto popup = page.Scoped("div", {{"class", "confirm-popup"}});
                page.Text("Delete ").Element("strong", name).Text("?");
                auto form = page.Scoped("form", {{"method", "POST"},
                                                 {"action", deleteURL},
                                                 {"class", "popup-form"},
                                                 {"style", "margin-top: var(--space-2);"}});
                // Carries the commit this page shows into the POST, as the branch may point
                // elsewhere by then.
                page.Open("input", {{"type", "hidden"}, {"name", "base"}, {"value", commit}});
                {
                    auto group = page.Scoped("div", {{"class", "form-group"}});
                    // A placeholder is not submitted: a field left blank sends an empty message,
                    // not the suggested text.
                    page.Open("input", {{"type", "text"},
                                        {"name", "message"},
                                        {"placeholder", "Delete " + std::string(name)},
                                        {"maxlength", "500"}});
                }
                page.Element("button", {{"type", "submit"}, {"class", "btn btn-sm btn-danger"}},
                             "Yes, delete");
            }
        }
        auto body = page.Scoped("div", {{"class", "file-blob-body"}});
        blobBody(page, name, rawURL, markdown, view);
    });
}

}  // namespace vq::web::views
