// The raw download's ranges and types, the tree's order, and the clone URLs.
#include "web/tree.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "web/views/tree.hpp"

namespace vq::web {
namespace {

// Both ends of a range are inclusive, while ByteRange holds a start and a count, so "bytes=0-0"
// has to give a count of 1.
TEST(ParseRange, SingleRangesOnly) {
    struct Case {
        std::string header;
        int64_t size;
        // Cases that expect {} say only that the header is not usable; their start and count are
        // not compared.
        ByteRange want;
    };
    // With 200 bytes, "bytes=150-999" is cut at the last byte, 199, giving 200 - 150 = 50 bytes. A
    // suffix counts from the end: "bytes=-10" starts at 190, and "bytes=-500" is longer than the
    // content, so it yields all of it. A start equal to the size, a suffix of zero, a list of
    // ranges and empty content all leave nothing usable, yet a plus sign before the first number
    // is accepted.
    const std::vector<Case> cases = {
        {"bytes=0-0", 200, {0, 1, true}},
        {"bytes=0-", 200, {0, 200, true}},
        {"bytes=-500", 200, {0, 200, true}},
        {"bytes=-10", 200, {190, 10, true}},
        {"bytes=150-999", 200, {150, 50, true}},
        {"bytes=199-199", 200, {199, 1, true}},
        {"bytes=200-", 200, {}},
        {"bytes=5-2", 200, {}},
        {"bytes=0-1,5-6", 200, {}},
        {"bytes=0-1, 5-6", 200, {}},
        {"bytes= 0-1", 200, {}},
        {"bytes=-0", 200, {}},
        {"bytes=+1-2", 200, {1, 2, true}},
        {"bytes=0--5", 200, {}},
        {"bytes=1-x", 200, {}},
        {"bytes=5", 200, {}},
        {"items=0-1", 200, {}},
        {"", 200, {}},
        {"bytes=0-0", 0, {}},
        {"bytes=-5", 0, {}},
    };
    for (const auto& c : cases) {
        const ByteRange got = parseRange(c.header, c.size);
        EXPECT_EQ(got.usable, c.want.usable) << c.header;
        if (!c.want.usable) continue;
        EXPECT_EQ(got.start, c.want.start) << c.header;
        EXPECT_EQ(got.count, c.want.count) << c.header;
    }
}

TEST(SniffContentType, ContentThenExtensionThenText) {
    struct Case {
        std::string name;
        std::string head;
        std::string want;
    };
    // The content outranks the name: page.txt with a doctype is HTML, while plain words in x.html
    // fall back to the extension. The dot in "dir.v2/file" belongs to a directory and counts as no
    // extension. The blob gives its length, 3, because a string built from the bare literal would
    // end at the NUL that makes it binary.
    const std::vector<Case> cases = {
        {"page.txt", "<!DOCTYPE html><p>x", "text/html; charset=utf-8"},
        {"x.html", "plain words", "text/html; charset=utf-8"},
        {"x.svg", "plain words", "image/svg+xml"},
        {"app.js", "let a = 1;", "text/javascript; charset=utf-8"},
        {"LICENSE", "plain words", "text/plain; charset=utf-8"},
        {"blob", std::string("a\0b", 3), "application/octet-stream"},
        {"a.png", "\x89PNG\r\n\x1a\n", "image/png"},
        {"dir.v2/file", "plain words", "text/plain; charset=utf-8"},
        {"empty", "", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.name, c.head), c.want) << c.name;
}

// Letter case, a leading space and parameters after the semicolon must not hide a type. The match
// covers the whole type, so "application/xml-dtd" is refused although it begins with
// "application/xml".
TEST(IsDocumentType, ScriptableTypes) {
    for (const char* type :
         {"text/html", "TEXT/HTML; charset=utf-8", " text/xml", "application/xml",
          "application/xhtml+xml", "image/svg+xml", "application/atom+xml"}) {
        EXPECT_TRUE(isDocumentType(type)) << type;
    }
    for (const char* type : {"application/pdf", "text/plain; charset=utf-8", "image/png",
                             "text/javascript; charset=utf-8", "application/xml-dtd", ""}) {
        EXPECT_FALSE(isDocumentType(type)) << type;
    }
}

// Trailing slashes are dropped before the last segment is taken; an empty path gives "." and one
// of slashes alone gives "/".
TEST(BaseName, TrailingSlashesAndEdges) {
    EXPECT_EQ(baseName("a/b/c.txt"), "c.txt");
    EXPECT_EQ(baseName("c.txt"), "c.txt");
    EXPECT_EQ(baseName("a/b/"), "b");
    EXPECT_EQ(baseName(""), ".");
    EXPECT_EQ(baseName("///"), "/");
}

// Only "tree" entries go first; the "commit" entry lib sorts among the files. Names equal but for
// case put lower case first, letter by letter: readme, Readme, README. The same holds beyond
// ASCII, where plain byte order would put "Ärger" before "ärger".
TEST(SortTreeEntries, DirectoriesFirstThenCaseInsensitiveLowerFirst) {
    std::vector<gitcmd::TreeEntry> entries;
    for (auto [type, name] : std::vector<std::pair<std::string, std::string>>{
             {"blob", "b"},
             {"blob", "A"},
             {"commit", "lib"},
             {"blob", "a"},
             {"tree", "src"},
             {"blob", "B"},
             {"blob", "README"},
             {"blob", "readme"},
             {"blob", "Readme"},
             {"tree", "Docs"},
             {"blob", "Ärger"},
             {"blob", "ärger"},
         }) {
        entries.push_back({"100644", type, "", "1", name});
    }
    views::sortTreeEntries(entries);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"Docs", "src", "a", "A", "b", "B", "lib", "readme",
                                               "Readme", "README", "ärger", "Ärger"}));
}

// A listing made from git's own bytes of a directory, which come in git's order of names:
// the pages' order, each entry's kind and id, names found; and a directory among
// lower-case files still first.
TEST(TreeListing, FromGitsBytesInThePagesOrder) {
    // Builds entries as git stores them in a tree object: mode, space, name, a NUL, then the id as
    // raw bytes. The n-th entry's id is the byte n repeated 20 times, so its hex form starts with
    // its place in the input.
    auto raw = [](const std::vector<std::pair<std::string, std::string>>& entries) {
        gitcmd::RawTree tree{.IDBytes = 20};
        char id = 0;
        for (const auto& [mode, name] : entries) {
            tree.Bytes += mode + " " + name + '\0' + std::string(20, ++id);
        }
        return tree;
    };
    const views::TreeListing listing(raw({{"40000", "Docs"},
                                          {"100644", "README"},
                                          {"100644", "Readme"},
                                          {"100644", "a"},
                                          {"100755", "b.sh"},
                                          {"160000", "lib"},
                                          {"100644", "readme"},
                                          {"40000", "src"},
                                          {"120000", "\xc3\x84rger"}}));
    std::vector<std::string> shown;
    for (size_t i = 0; i < listing.size(); ++i) {
        const auto entry = listing.Entry(i);
        // The two hex digits tell where an entry stood in the input: "tree 08 src" was eighth and
        // is now second. The kind comes from the mode: 40000 is a tree, 160000 a commit, and the
        // executable and the symbolic link are both blobs.
        shown.push_back(entry.Type + " " + entry.Hash.substr(0, 2) + " " + entry.Name);
        EXPECT_EQ(listing.Name(i), entry.Name);
        EXPECT_EQ(listing.Find(entry.Name), i) << entry.Name;
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"tree 01 Docs", "tree 08 src", "blob 04 a",
                                               "blob 05 b.sh", "commit 06 lib", "blob 07 readme",
                                               "blob 03 Readme", "blob 02 README",
                                               "blob 09 \xc3\x84rger"}));
    // Order ignores letter case but lookup does not: "lib" is in the listing, "Lib" is not.
    EXPECT_FALSE(listing.Find("Lib"));

    // The directory b is second in the input and must move ahead of a; c stays last with the id
    // made of 03 bytes.
    const views::TreeListing lower(raw({{"100644", "a"}, {"40000", "b"}, {"100644", "c"}}));
    EXPECT_EQ(lower.Name(0), "b");
    EXPECT_EQ(lower.Name(1), "a");
    EXPECT_EQ(lower.Entry(2).Hash.substr(0, 4), "0303");
    EXPECT_TRUE(views::TreeListing(gitcmd::RawTree{}).empty());
}

TEST(Breadcrumb, DeepPathsKeepTheirEnds) {
    auto crumbs = [](std::string_view path, bool current) {
        html::Builder b;
        views::breadcrumb(b, "r", "main", path, current);
        return b.Take();
    };
    EXPECT_EQ(crumbs("a/b", true),
              R"(<div class="breadcrumb"><a href="/r/tree/main">r</a>)"
              R"(<span class="breadcrumb-sep">/</span><a href="/r/tree/main/a">a</a>)"
              R"(<span class="breadcrumb-sep">/</span><span class="breadcrumb-current">b</span>)"
              "</div>");
    // Counts opening anchor tags, which leaves out the current segment because it is a span.
    auto links = [](const std::string& html) {
        size_t n = 0;
        for (auto at = html.find("<a "); at != std::string::npos; at = html.find("<a ", at + 1)) {
            ++n;
        }
        return n;
    };
    // The links are the repository's own plus one for each segment shown, less one when the last
    // is the current page. Up to 24 segments are all shown, so 24 gives 1 + 24 = 25. From 25 on,
    // the first 8 and the last 16 remain around a gap.
    struct Case {
        size_t depth;
        bool current;
        size_t links;
        bool gap;
    } cases[] = {
        {24, false, 25, false},
        {24, true, 24, false},
        {25, false, 1 + 8 + 16, true},
        {15000, true, 1 + 8 + 15, true},
    };
    for (const auto& c : cases) {
        std::string path = "s0";
        for (size_t i = 1; i < c.depth; ++i) path += "/s" + std::to_string(i);
        const std::string html = crumbs(path, c.current);
        EXPECT_EQ(links(html), c.links) << c.depth;
        EXPECT_EQ(html.find("…") != std::string::npos, c.gap) << c.depth;
        // The first and the last segments stay in reach.
        EXPECT_NE(html.find(R"(href="/r/tree/main/s0")"), std::string::npos) << c.depth;
        // The closing "<" ties the match to a segment's visible label, since in a link's address
        // the name is followed by a quote or a slash.
        const std::string last = "s" + std::to_string(c.depth - 1) + "<";
        EXPECT_NE(html.find(last), std::string::npos) << c.depth;
        // Each link repeats the path up to its segment, so linking all 15000 would grow with the
        // square of the depth. That path is about 94 kB; 15 links near its end take about 1.4 MB,
        // below the limit of some 3.8 MB.
        EXPECT_LT(html.size(), 40 * path.size()) << c.depth;
    }
}

TEST(CloneURLs, HostOnlyForSSH) {
    struct Case {
        std::string base;
        int64_t port;
        std::string http;
        std::string ssh;
    };
    // The HTTP address keeps the base's port and its "/code" path. The SSH one takes just the
    // host, with the configured port written out even when it is 22, and an IPv6 host keeps its
    // brackets so that its colons stay apart from the port's.
    const std::vector<Case> cases = {
        {"http://localhost:3000", 2222, "http://localhost:3000/r.git",
         "ssh://git@localhost:2222/r.git"},
        {"https://git.example.org:8443/code", 22, "https://git.example.org:8443/code/r.git",
         "ssh://git@git.example.org:22/r.git"},
        {"http://[::1]:3000", 2222, "http://[::1]:3000/r.git", "ssh://git@[::1]:2222/r.git"},
    };
    for (const auto& c : cases) {
        config::Config cfg;
        cfg.BaseURL = c.base;
        cfg.SSHPort = c.port;
        const auto urls = views::cloneURLs(cfg, "r");
        EXPECT_EQ(urls.HTTP, c.http);
        EXPECT_EQ(urls.SSH, c.ssh);
    }
}

}  // namespace
}  // namespace vq::web
