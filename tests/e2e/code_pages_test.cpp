// A visitor browsing repositories on the running binary: the home page, directories with their
// READMEs, file pages and raw downloads, with real git repositories dropped into the data
// directory and curl as the client. A `git` wrapper first on the server's PATH logs every git
// process the server starts, so the tests can tell a warm page that starts none.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/text.hpp"
#include "support/build.hpp"
#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

namespace vq {
namespace {

using testing::Answer;
using testing::CookieClient;
using testing::Count;
using testing::Fetch;
using testing::Git;
using testing::MustGit;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProcess;
using testing::ServeOptions;
using testing::ServerProcess;
using testing::TempDir;
using testing::WriteFile;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The targets of a page's links, in order.
std::vector<std::string> hrefs(const std::string& page) {
    std::vector<std::string> links;
    const std::string open = "href=\"";
    for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
        const size_t start = at + open.size();
        std::string link = page.substr(start, page.find('"', start) - start);
        for (size_t amp = link.find("&amp;"); amp != std::string::npos; amp = link.find("&amp;"))
            link.replace(amp, 5, "&");
        links.push_back(std::move(link));
    }
    return links;
}

class CodePages : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        auto init = testing::InitDataDir(data);
        ASSERT_EQ(init.status, 0) << init.err;
        // Every git the server starts is logged by this wrapper.
        std::filesystem::create_directories(dir / "bin");
        WriteFile(dir / "bin/git", "#!/bin/sh\necho \"$*\" >> '" + (dir / "git.log") +
                                       "'\nexec /usr/bin/git \"$@\"\n");
        chmod((dir / "bin/git").c_str(), 0755);
    }

    // A work tree with the files committed on `branch`.
    std::string work(const std::string& name, const std::map<std::string, std::string>& files,
                     const std::string& branch = "main") {
        const std::string path = dir / ("work-" + name);
        EXPECT_EQ(Git({"init", "-q", "--initial-branch=" + branch, path}).status, 0);
        commit(path, files, "first");
        return path;
    }

    void commit(const std::string& path, const std::map<std::string, std::string>& files,
                const std::string& message) {
        for (const auto& [file, content] : files) {
            std::filesystem::create_directories(
                std::filesystem::path(path + "/" + file).parent_path());
            WriteFile(path + "/" + file, content);
        }
        auto added = Git({"add", "-A"}, path);
        ASSERT_EQ(added.status, 0) << added.err;
        auto made = Git({"commit", "-q", "--allow-empty", "-m", message}, path);
        ASSERT_EQ(made.status, 0) << made.err;
    }

    // The work tree as a bare repository in the data directory, public, with its row.
    void publish(const std::string& name, const std::string& workTree,
                 const std::string& defaultBranch = "main") {
        const std::string bare = data + "/repos/" + name + ".git";
        auto cloned = Git({"clone", "-q", "--bare", workTree, bare});
        ASSERT_EQ(cloned.status, 0) << cloned.err;
        addRow(name, defaultBranch);
    }

    void addRow(const std::string& name, const std::string& defaultBranch = "main") {
        auto row =
            RunProcess({"sqlite3", data + "/vellumquire.db",
                        "INSERT INTO repositories (name, is_private, default_branch, "
                        "created_at) VALUES ('" +
                            name + "', 0, '" + defaultBranch + "', '2026-01-01T00:00:00.000Z')"});
        ASSERT_EQ(row.status, 0) << row.err;
    }

    std::unique_ptr<ServerProcess> serve(
        std::map<std::string, std::optional<std::string>> env = {}) {
        env["DATA_DIR"] = data;
        env["RATE_LIMIT_DISABLED"] = "1";
        env["PATH"] = (dir / "bin") + ":" + std::getenv("PATH");
        auto server = std::make_unique<ServerProcess>(testing::Binary(), ServeOptions{.env = env});
        EXPECT_TRUE(server->Ready()) << server->Err();
        return server;
    }

    std::string gitLog() { return ReadFile(dir / "git.log"); }
    size_t gitRuns() { return Count(gitLog(), "\n"); }

    // The page and the number of git processes the server started for it.
    std::pair<Answer, size_t> measured(const ServerProcess& server, const std::string& path) {
        const size_t before = gitRuns();
        Answer answer = Fetch({server.URL(path)});
        return {answer, gitRuns() - before};
    }

    std::unique_ptr<CookieClient> admin(const ServerProcess& server) {
        auto client =
            std::make_unique<CookieClient>("http://127.0.0.1:" + std::to_string(server.Port()));
        auto signedIn =
            client->Post("/login", {{"username", "admin"}, {"password", "s3cret pass"}});
        EXPECT_EQ(signedIn.status, 302) << signedIn.body;
        return client;
    }

    TempDir dir;
    std::string data;
};

TEST_F(CodePages, TreeOrderReadmesAndNavigation) {
    const std::string readmeLimit(300, 'x');
    const std::string tree = work(
        "r", {
                 {"src/main.c", "int main(void) { return 0; }\n"},
                 {"b", "b\n"},
                 {"A", "A\n"},
                 {"a", "a\n"},
                 {"B", "B\n"},
                 {"README.md", "# Top\n"},
                 {"README", "plain readme\n"},
                 {"docs/guide/README.md",
                  "# Guide\n\n[setup](setup.md) and [up](../index.md)\n\n![logo](img/logo.png)\n"},
                 {"docs/guide/setup.md", "# Setup\n"},
                 {"docs/index.md", "# Index\n"},
                 {"docs/guide/img/logo.png",
                  std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0')},
                 {"hidden/README.md", " \n\t\n"},
                 {"hidden/README", "must not show\n"},
                 {"named/Readme.md", "# not a readme\n"},
                 {"limit/README.md", "# " + std::string(298, 'y')},
                 {"over/README.md", "# " + std::string(299, 'y')},
                 {std::string("n\xE9/f\xFF.txt"), "latin-1 names\n"},
                 {"xA/c.md", "# In xA\n"},
             });
    // Directories named with an escape, "%", "?", "#" or a blank, each with a README linking to
    // the file beside it; xA is what "x%41" would wrongly decode to.
    const std::vector<std::pair<std::string, std::string>> oddNames = {{"x%41", "x%2541"},
                                                                       {"100%", "100%25"},
                                                                       {"q?x", "q%3Fx"},
                                                                       {"h#y", "h%23y"},
                                                                       {"sp ace", "sp%20ace"}};
    for (const auto& [name, escaped] : oddNames) {
        commit(tree,
               {{name + "/README.md", "[c](c.md)\n"}, {name + "/c.md", "# In " + name + "\n"}},
               name);
    }
    // A submodule entry: a gitlink in the index.
    const std::string head = MustGit({"rev-parse", "HEAD"}, tree);
    ASSERT_EQ(Git({"update-index", "--add", "--cacheinfo", "160000," + head + ",lib"}, tree).status,
              0);
    ASSERT_EQ(Git({"commit", "-q", "-m", "submodule"}, tree).status, 0);
    ASSERT_EQ(Git({"branch", "feature/x"}, tree).status, 0);
    publish("r", tree);
    auto server = serve({{"MAX_RENDER_BYTES", "300"}});

    // The root: directories first, then names without regard to case, lower-case first.
    auto root = Fetch({server->URL("/r/tree/main")});
    ASSERT_EQ(root.status, 200) << root.body;
    auto pos = [&](const std::string& link) {
        auto p = root.body.find(link);
        EXPECT_NE(p, std::string::npos) << link;
        return p;
    };
    const std::vector<std::string> order = {
        "href=\"/r/tree/main/docs\"",     "href=\"/r/tree/main/src\"",
        "href=\"/r/blob/main/a\"",        "href=\"/r/blob/main/A\"",
        "href=\"/r/blob/main/b\"",        "href=\"/r/blob/main/B\"",
        "href=\"/r/blob/main/lib\"",      "href=\"/r/blob/main/README\"",
        "href=\"/r/blob/main/README.md\""};
    for (size_t i = 1; i < order.size(); ++i)
        EXPECT_LT(pos(order[i - 1]), pos(order[i])) << order[i];
    // README.md wins over README; no breadcrumb and no ".." row at the root.
    EXPECT_TRUE(contains(root.body, "<h1>Top</h1>")) << root.body;
    EXPECT_FALSE(contains(root.body, "plain readme"));
    EXPECT_TRUE(contains(root.body, "href=\"/r/raw/main/README.md\" class=\"btn btn-sm\">Raw<"));
    EXPECT_FALSE(contains(root.body, "class=\"breadcrumb\""));
    EXPECT_FALSE(contains(root.body, "file-tree-row-up"));
    // An empty wildcard is the root page.
    auto slash = Fetch({server->URL("/r/tree/main/")});
    EXPECT_EQ(slash.status, 200);
    EXPECT_TRUE(contains(slash.body, "<h1>Top</h1>"));

    // docs/guide: its README's links and image resolve against it, and each one answers.
    auto guide = Fetch({server->URL("/r/tree/main/docs/guide")});
    ASSERT_EQ(guide.status, 200);
    for (const std::string link :
         {"/r/blob/main/docs/guide/setup.md", "/r/blob/main/docs/index.md",
          "/r/raw/main/docs/guide/img/logo.png", "/r/raw/main/docs/guide/README.md"}) {
        EXPECT_TRUE(contains(guide.body, "\"" + link + "\"")) << link << "\n" << guide.body;
        EXPECT_EQ(Fetch({server->URL(link)}).status, 200) << link;
    }
    EXPECT_TRUE(contains(guide.body, "<a href=\"/r/tree/main/docs\">..</a>"));
    EXPECT_TRUE(
        contains(guide.body,
                 "<a href=\"/r/tree/main\">r</a><span class=\"breadcrumb-sep\">/</span>"
                 "<a href=\"/r/tree/main/docs\">docs</a><span class=\"breadcrumb-sep\">/</span>"
                 "<a href=\"/r/tree/main/docs/guide\">guide</a>"));
    // The trailing slash lists the same directory with the same links.
    auto trailing = Fetch({server->URL("/r/tree/main/docs/guide/")});
    ASSERT_EQ(trailing.status, 200);
    EXPECT_TRUE(contains(trailing.body, "<h1>Guide</h1>"));
    EXPECT_TRUE(contains(trailing.body, "href=\"/r/blob/main/docs/guide/setup.md\""));
    EXPECT_FALSE(contains(trailing.body, "docs/guide/docs/guide"));
    // One level down, ".." leads to the root page.
    EXPECT_TRUE(contains(Fetch({server->URL("/r/tree/main/docs")}).body,
                         "<a href=\"/r/tree/main\">..</a>"));

    // On a branch named with "/", the README's links keep the branch as one segment.
    auto feature = Fetch({server->URL("/r/tree/feature%2Fx/docs/guide")});
    ASSERT_EQ(feature.status, 200);
    EXPECT_TRUE(contains(feature.body, "\"/r/blob/feature%2Fx/docs/guide/setup.md\""))
        << feature.body;
    EXPECT_EQ(Fetch({server->URL("/r/blob/feature%2Fx/docs/guide/setup.md")}).status, 200);

    // README tables: white space only hides the README that follows; Readme.md is no README;
    // the limit renders and one byte over shows the notice.
    EXPECT_FALSE(contains(Fetch({server->URL("/r/tree/main/hidden")}).body, "readme-section"));
    EXPECT_FALSE(contains(Fetch({server->URL("/r/tree/main/named")}).body, "readme-section"));
    EXPECT_TRUE(contains(Fetch({server->URL("/r/tree/main/limit")}).body, "<h1>yyy"));
    auto over = Fetch({server->URL("/r/tree/main/over")});
    EXPECT_TRUE(contains(over.body, "README too large to display inline (301 B)")) << over.body;
    EXPECT_TRUE(contains(
        over.body, "href=\"/r/raw/main/over/README.md\" class=\"btn btn-primary\">Download<"));

    // In the oddly named directories, the README's links lead to the file beside it, from the
    // directory's page and from the README's own.
    for (const auto& [name, escaped] : oddNames) {
        const std::string link = "/r/blob/main/" + escaped + "/c.md";
        for (const std::string& page :
             {"/r/tree/main/" + escaped, "/r/blob/main/" + escaped + "/README.md"}) {
            auto shown = Fetch({server->URL(page)});
            EXPECT_TRUE(contains(shown.body, "<a href=\"" + link + "\">c</a>")) << page << "\n"
                                                                                << shown.body;
        }
        auto beside = Fetch({server->URL(link)});
        EXPECT_EQ(beside.status, 200) << link;
        EXPECT_TRUE(contains(beside.body, "<h1>In " + name + "</h1>")) << link << "\n"
                                                                       << beside.body;
    }

    // Redirects and refusals.
    auto file = Fetch({server->URL("/r/tree/main/src/main.c")});
    EXPECT_EQ(file.status, 302);
    EXPECT_EQ(file.Header("location"), "/r/blob/main/src/main.c");
    auto missing = Fetch({server->URL("/r/tree/main/nothing/here")});
    EXPECT_EQ(missing.status, 302);
    EXPECT_EQ(Fetch({server->URL("/r/blob/main/nothing/here")}).status, 404);
    auto dotdot = Fetch({"--path-as-is", server->URL("/r/tree/main/docs/../src")});
    EXPECT_EQ(dotdot.status, 400);
    EXPECT_EQ(dotdot.body, "Not found\n");
    EXPECT_EQ(Fetch({server->URL("/r/tree/nope")}).status, 404);

    // Names that are not UTF-8, from the tree to the file page to the bytes.
    auto latin = Fetch({server->URL("/r/tree/main/n%E9")});
    ASSERT_EQ(latin.status, 200);
    EXPECT_TRUE(contains(latin.body, "href=\"/r/blob/main/n%E9/f%FF.txt\"")) << latin.body;
    EXPECT_EQ(Fetch({server->URL("/r/blob/main/n%E9/f%FF.txt")}).status, 200);
    EXPECT_EQ(Fetch({server->URL("/r/raw/main/n%E9/f%FF.txt")}).body, "latin-1 names\n");

    // "New file" only for the administrator on a branch, with the directory as ?dir=.
    EXPECT_FALSE(contains(Fetch({server->URL("/r/tree/main/docs/guide")}).body, "New file"));
    auto client = admin(*server);
    EXPECT_TRUE(contains(client->Get("/r/tree/main/docs/guide").body,
                         "href=\"/r/new-file/main?dir=docs%2Fguide\""));
    EXPECT_TRUE(contains(client->Get("/r/tree/main").body, "href=\"/r/new-file/main\""));
    EXPECT_FALSE(contains(client->Get("/r/tree/" + head).body, "New file"));
}

TEST_F(CodePages, FilePages) {
    std::string c = "#include <stdio.h>\n";
    for (int i = 0; i < 4999; ++i)
        c += "int f" + std::to_string(i) + "(void) { return " + std::to_string(i) + "; }\n";
    const std::string tree =
        work("r", {
                      {"big.c", c},
                      {"README.MD", "# Upper\n"},
                      {"notes.mdx", "# Notes\n"},
                      {"a.Md", "# Mixed\n"},
                      {"a.markdown", "# Not rendered\n"},
                      {"img.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0')},
                      {"sound.mp3", std::string("ID3\x03\x00", 5) + std::string(64, 'a')},
                      {"clip.webm", std::string("\x1A\x45\xDF\xA3", 4) + std::string(64, 'a')},
                      {"bin.dat", std::string("ab\0cd", 5)},
                      {"limit.txt", std::string(200000, 'x')},
                      {"over.txt", std::string(200001, 'x')},
                      {"dir/inner.txt", "inner\n"},
                  });
    const std::string head = MustGit({"rev-parse", "HEAD"}, tree);
    ASSERT_EQ(Git({"update-index", "--add", "--cacheinfo", "160000," + head + ",sub"}, tree).status,
              0);
    ASSERT_EQ(Git({"commit", "-q", "-m", "submodule"}, tree).status, 0);
    ASSERT_EQ(Git({"tag", "v1"}, tree).status, 0);
    publish("r", tree);
    auto server = serve({{"MAX_RENDER_BYTES", "200000"}});

    // Highlighted, with numbered lines; warm, the page starts no git process.
    auto [big, cold] = measured(*server, "/r/blob/main/big.c");
    ASSERT_EQ(big.status, 200) << big.body;
    EXPECT_TRUE(contains(big.body, "id=\"L5000\""));
    EXPECT_TRUE(contains(big.body, "class=\"ch-"));
    auto [again, warm] = measured(*server, "/r/blob/main/big.c");
    EXPECT_EQ(again.body, big.body);
    EXPECT_EQ(warm, 0u);
    std::cout << "file page git processes: cold " << cold << ", warm " << warm << "\n";

    for (const char* name : {"README.MD", "notes.mdx", "a.Md"}) {
        EXPECT_TRUE(contains(Fetch({server->URL(std::string("/r/blob/main/") + name)}).body,
                             "<div class=\"markdown-body\"><h1>"))
            << name;
    }
    EXPECT_FALSE(contains(Fetch({server->URL("/r/blob/main/a.markdown")}).body, "markdown-body"));
    EXPECT_TRUE(
        contains(Fetch({server->URL("/r/blob/main/img.png")}).body,
                 "<img src=\"/r/raw/main/img.png\" alt=\"img.png\" class=\"file-media-img\">"));
    EXPECT_TRUE(contains(
        Fetch({server->URL("/r/blob/main/sound.mp3")}).body,
        "<audio controls src=\"/r/raw/main/sound.mp3\" class=\"file-media-audio\"></audio>"));
    EXPECT_TRUE(contains(
        Fetch({server->URL("/r/blob/main/clip.webm")}).body,
        "<video controls src=\"/r/raw/main/clip.webm\" class=\"file-media-video\"></video>"));
    EXPECT_TRUE(contains(Fetch({server->URL("/r/blob/main/bin.dat")}).body, "Binary file (5 B)"));
    EXPECT_TRUE(contains(Fetch({server->URL("/r/blob/main/limit.txt")}).body, "id=\"L1\""));
    auto over = Fetch({server->URL("/r/blob/main/over.txt")});
    EXPECT_TRUE(contains(over.body, "File too large to display inline (195.3 KB)"));
    EXPECT_TRUE(
        contains(over.body, "href=\"/r/raw/main/over.txt\" class=\"btn btn-primary\">Download<"));

    // An error written into the link by hand shows nothing.
    auto error = Fetch({server->URL("/r/blob/main/limit.txt?error=%3Cb%3EFailed%3C%2Fb%3E")});
    EXPECT_EQ(error.status, 200);
    EXPECT_FALSE(contains(error.body, "form-error"));
    EXPECT_FALSE(contains(error.body, "Failed"));

    auto dir = Fetch({server->URL("/r/blob/main/dir")});
    EXPECT_EQ(dir.status, 302);
    EXPECT_EQ(dir.Header("location"), "/r/tree/main/dir");
    auto sub = Fetch({server->URL("/r/blob/main/sub")});
    EXPECT_EQ(sub.status, 404);
    EXPECT_EQ(sub.body, "Not found\n");

    // Edit and Delete: the administrator on a branch only; Edit only for inline text.
    auto anon = Fetch({server->URL("/r/blob/main/limit.txt")}).body;
    EXPECT_FALSE(contains(anon, ">Edit<"));
    EXPECT_FALSE(contains(anon, ">Delete<"));
    auto client = admin(*server);
    auto text = client->Get("/r/blob/main/limit.txt").body;
    EXPECT_TRUE(
        contains(text, "href=\"/r/edit/main/limit.txt\" class=\"btn btn-sm btn-primary\">Edit<"));
    EXPECT_TRUE(contains(text, "action=\"/r/delete-file/main/limit.txt\""));
    EXPECT_TRUE(
        contains(text, "name=\"base\" value=\"" + MustGit({"rev-parse", "HEAD"}, tree) + "\""));
    auto png = client->Get("/r/blob/main/img.png").body;
    EXPECT_FALSE(contains(png, ">Edit<"));
    EXPECT_TRUE(contains(png, ">Delete<"));
    for (const auto& ref : std::vector<std::string>{"v1", head}) {
        auto other = client->Get("/r/blob/" + ref + "/limit.txt").body;
        EXPECT_FALSE(contains(other, ">Edit<")) << ref;
        EXPECT_FALSE(contains(other, ">Delete<")) << ref;
    }
}

TEST_F(CodePages, RawDownloads) {
    std::string twoHundred;
    for (int i = 0; i < 200; ++i) twoHundred += static_cast<char>('a' + i % 26);
    const std::string tree =
        work("r", {
                      {"f.txt", twoHundred},
                      {"empty", ""},
                      {"page.txt", "<!DOCTYPE html><html><body>hi</body></html>"},
                      {"x.html", "plain words"},
                      {"x.svg", "plain words"},
                      {"app.js", "let a = 1;\n"},
                      {"LICENSE", "plain words"},
                      {"blob", std::string("a\0b", 3)},
                      {"limit.bin", std::string(300, 'l')},
                      {"over.bin", std::string(301, 'o')},
                      {"\xC3\xA9t\xC3\xA9 \"q\".txt", "summer"},
                  });
    publish("r", tree);
    auto server = serve({{"MAX_RAW_DOWNLOAD_BYTES", "300"}});
    auto raw = [&](const std::string& path, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = extra;
        args.push_back(server->URL("/r/raw/main/" + path));
        return Fetch(args);
    };

    struct RangeCase {
        std::string range;
        int status;
        std::string contentRange;
        std::string body;
    };
    const std::vector<RangeCase> ranges = {
        {"bytes=0-0", 206, "bytes 0-0/200", twoHundred.substr(0, 1)},
        {"bytes=-500", 206, "bytes 0-199/200", twoHundred},
        {"bytes=150-999", 206, "bytes 150-199/200", twoHundred.substr(150)},
        {"bytes=10-19", 206, "bytes 10-19/200", twoHundred.substr(10, 10)},
        {"bytes=200-", 200, "", twoHundred},
        {"bytes=5-2", 200, "", twoHundred},
        {"bytes=0-1,5-6", 200, "", twoHundred},
    };
    for (const auto& c : ranges) {
        auto got = raw("f.txt", {"-H", "Range: " + c.range});
        EXPECT_EQ(got.status, c.status) << c.range;
        EXPECT_EQ(got.Header("content-range"), c.contentRange) << c.range;
        EXPECT_EQ(got.body, c.body) << c.range;
        EXPECT_EQ(got.Header("content-length"), std::to_string(c.body.size())) << c.range;
        EXPECT_EQ(got.Has("content-disposition"), c.status == 200) << c.range;
        EXPECT_EQ(got.Header("accept-ranges"), "bytes");
    }
    for (const char* range : {"bytes=0-0", "bytes=-5", "bytes=0-"}) {
        auto empty = raw("empty", {"-H", std::string("Range: ") + range});
        EXPECT_EQ(empty.status, 200) << range;
        EXPECT_EQ(empty.Header("content-length"), "0");
    }

    // The limit: at it served, one byte over refused.
    EXPECT_EQ(raw("limit.bin").body, std::string(300, 'l'));
    auto over = raw("over.bin");
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "File exceeds raw download size limit\n");

    const std::string sandbox =
        "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; font-src "
        "'self' data:; frame-ancestors 'none'";
    struct TypeCase {
        std::string path;
        std::string type;
        bool sandboxed;
    };
    const std::vector<TypeCase> types = {
        {"page.txt", "text/html; charset=utf-8", true},
        {"x.html", "text/html; charset=utf-8", true},
        {"x.svg", "image/svg+xml", true},
        {"app.js", "text/javascript; charset=utf-8", false},
        {"LICENSE", "text/plain; charset=utf-8", false},
        {"blob", "application/octet-stream", false},
    };
    for (const auto& c : types) {
        auto got = raw(c.path);
        EXPECT_EQ(got.status, 200) << c.path;
        EXPECT_EQ(got.Header("content-type"), c.type) << c.path;
        EXPECT_EQ(got.Header("content-security-policy") == sandbox, c.sandboxed) << c.path;
        EXPECT_FALSE(got.Header("content-security-policy").empty()) << c.path;
        EXPECT_EQ(got.Header("x-content-type-options"), "nosniff");
        EXPECT_EQ(got.Header("x-frame-options"), "DENY");
    }
    auto named = raw("%C3%A9t%C3%A9%20%22q%22.txt");
    EXPECT_EQ(named.Header("content-disposition"),
              "inline; filename=\"\xC3\xA9t\xC3\xA9 _q_.txt\"; "
              "filename*=UTF-8''%C3%A9t%C3%A9%20%22q%22.txt");

    // Bad refs and paths.
    for (const std::string path :
         {"/r/raw/ma%3Ain/f.txt", "/r/raw/ma%20in/f.txt", "/r/raw/a..b/f.txt",
          "/r/raw/main/%2Ff.txt", "/r/raw/main/-f.txt", "/r/raw/main/none", "/r/raw/nope/f.txt",
          "/r/raw/main/"}) {
        auto got = Fetch({server->URL(path)});
        EXPECT_EQ(got.status, 404) << path;
        EXPECT_EQ(got.body, "Not found\n") << path;
    }
}

// Every GET answers HEAD with its status and headers and no body; a raw file keeps its length.
// Health alone answers GET only.
TEST_F(CodePages, HeadAnswersAsGetDoes) {
    publish("r", work("r", {{"f.txt", std::string(70000, 'f')}, {"docs/a.txt", "alpha\n"}}));
    auto server = serve();
    const std::vector<std::vector<std::string>> requests = {
        {"/r/raw/main/f.txt"},
        {"/r/raw/main/f.txt", "-H", "Range: bytes=5-9"},
        {"/r/raw/main/docs/a.txt"},
        {"/r/blob/main/docs/a.txt"},
        {"/r/tree/main/docs"},
        {"/r"},
        {"/"},
        {"/r/commits/main"},
        {"/r/branch-switch?rev=main"},
        {"/r/raw/main/none"},
        {"/no/such/page"},
        {"/new"},
        {"/assets/app.js"}};
    for (const auto& request : requests) {
        std::vector<std::string> args(request.begin() + 1, request.end());
        args.push_back(server->URL(request.front()));
        Answer get = Fetch(args);
        args.insert(args.begin(), "-I");
        Answer head = Fetch(args);
        const std::string what = request.front() + (request.size() > 1 ? " with a range" : "");
        EXPECT_EQ(head.status, get.status) << what;
        EXPECT_EQ(head.body, "") << what;
        // The date moves on, and a page sent in chunks is not chunked without a body.
        for (auto* answer : {&get, &head}) {
            answer->headers.erase("date");
            answer->headers.erase("transfer-encoding");
        }
        EXPECT_EQ(head.headers, get.headers) << what;
    }
    auto raw = Fetch({"-I", server->URL("/r/raw/main/f.txt")});
    EXPECT_EQ(raw.Header("content-length"), "70000");
    EXPECT_EQ(Fetch({server->URL("/health")}).status, 200);
    auto health = Fetch({"-I", server->URL("/health")});
    EXPECT_EQ(health.status, 405);
    EXPECT_EQ(health.body, "");
    EXPECT_EQ(health.Headers("allow"), (std::vector<std::string>{"GET"}));
}

TEST_F(CodePages, HomePages) {
    // Empty, in both hash formats: the empty state names the format.
    ASSERT_EQ(
        Git({"init", "-q", "--bare", "--initial-branch=main", data + "/repos/one.git"}).status, 0);
    addRow("one");
    ASSERT_EQ(Git({"init", "-q", "--bare", "--object-format=sha256", "--initial-branch=trunk",
                   data + "/repos/two.git"})
                  .status,
              0);
    addRow("two", "trunk");
    // HEAD and row on a branch without commits while another branch has some, as a push that
    // deletes the default branch leaves them (set once the server runs: a start points such a
    // HEAD at a branch that exists).
    const std::string other = work("unborn", {{"f", "x\n"}}, "dev");
    publish("unborn", other);
    // Commits, but the default branch is gone (named again once the server runs: a start gives
    // the row the branch HEAD names).
    const std::string gone = work("gone", {{"README.md", "# Gone\n"}}, "dev");
    publish("gone", gone, "main");
    // The home page proper.
    const std::string full = work("full", {{"README.md", "# Full\n"}, {"src/a.c", "int a;\n"}});
    publish("full", full);

    {
        // A trailing slash on the base doubles no slash in the addresses.
        auto server = serve({{"BASE_URL", "https://code.example.org:8443/git/"},
                             {"SSH_DISABLED", "0"},
                             {"SSH_PORT", "{free}"}});
        ASSERT_EQ(
            Git({"symbolic-ref", "HEAD", "refs/heads/main"}, data + "/repos/unborn.git").status,
            0);
        ASSERT_EQ(RunProcess({"sqlite3", data + "/vellumquire.db",
                              "UPDATE repositories SET default_branch = 'main' WHERE name = "
                              "'unborn'"})
                      .status,
                  0);
        auto one = Fetch({server->URL("/one")});
        ASSERT_EQ(one.status, 200);
        EXPECT_TRUE(contains(
            one.body,
            "This repository uses SHA-1. Push your first commit from a SHA-1 repository:"));
        EXPECT_TRUE(contains(
            one.body,
            "<pre class=\"code-setup\"><code>git clone https://code.example.org:8443/git/one.git\n"
            "# or: git clone ssh://git@code.example.org:"));
        EXPECT_TRUE(
            contains(one.body,
                     "/one.git\ncd one\necho &#34;# one&#34; &gt; README.md\ngit add .\n"
                     "git commit -m &#34;Initial commit&#34;\ngit push origin main</code></pre>"));
        auto two = Fetch({server->URL("/two")});
        EXPECT_EQ(Count(two.body, "SHA-256"), 2u);
        EXPECT_TRUE(contains(Fetch({server->URL("/unborn")}).body, "This repository is empty."));

        auto [home, cold] = measured(*server, "/full");
        ASSERT_EQ(home.status, 200);
        EXPECT_TRUE(contains(home.body, "<h1>Full</h1>"));
        EXPECT_TRUE(contains(home.body, "value=\"https://code.example.org:8443/git/full.git\""));
        EXPECT_TRUE(contains(home.body, "<span class=\"clone-url-label\">SSH</span>"));
        EXPECT_TRUE(contains(home.body, "href=\"/full/tree/main/src\""));
        auto [warmHome, warm] = measured(*server, "/full");
        EXPECT_EQ(warm, 0u);
        std::cout << "home page git processes: cold " << cold << ", warm " << warm << "\n";

        ASSERT_EQ(
            RunProcess({"sqlite3", data + "/vellumquire.db",
                        "UPDATE repositories SET default_branch = 'main' WHERE name = 'gone'"})
                .status,
            0);
        auto goneHome = Fetch({server->URL("/gone")});
        EXPECT_EQ(goneHome.status, 200);
        EXPECT_TRUE(contains(goneHome.body, "tree-toolbar"));
        EXPECT_FALSE(contains(goneHome.body, "readme-section"));
        EXPECT_FALSE(contains(goneHome.body, "file-tree-row\""));
        EXPECT_FALSE(contains(admin(*server)->Get("/gone").body, "New file"));
        EXPECT_TRUE(contains(admin(*server)->Get("/full").body, "href=\"/full/new-file/main\""));
    }
    {
        auto server = serve({{"BASE_URL", "http://[::1]:3000"}});
        auto one = Fetch({server->URL("/one")});
        EXPECT_FALSE(contains(one.body, "# or: git clone"));
        EXPECT_TRUE(contains(one.body, "git clone http://[::1]:3000/one.git\ncd one\n"));
        auto home = Fetch({server->URL("/full")});
        EXPECT_FALSE(contains(home.body, "clone-url-label\">SSH"));
    }
}

TEST_F(CodePages, PushesShowOnTheNextViewOfAWarmPage) {
    const std::string tree = work("r", {{"README.md", "# One\n"}, {"f.txt", "one\n"}});
    publish("r", tree);
    auto server = serve({{"SSH_DISABLED", std::nullopt}, {"SSH_PORT", "{free}"}});
    const int sshPort = std::stoi(server->Env("SSH_PORT"));
    const std::string key = dir / "id";
    ASSERT_EQ(RunProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).status, 0);
    auto added = admin(*server)->Post("/settings/ssh-keys",
                                      {{"name", "laptop"}, {"public_key", ReadFile(key + ".pub")}});
    ASSERT_EQ(added.status, 302);

    const std::vector<std::string> pages = {"/r", "/r/tree/main", "/r/blob/main/f.txt"};
    const std::string overHTTP =
        "http://admin:s3cret%20pass@127.0.0.1:" + std::to_string(server->Port()) + "/r";
    const std::string overSSH = "ssh://git@127.0.0.1:" + std::to_string(sshPort) + "/r.git";
    const std::vector<std::string> sshArgs = {
        "-c", "core.sshCommand=ssh -i " + key +
                  " -o IdentitiesOnly=yes -o StrictHostKeyChecking=no "
                  "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"};
    int round = 1;
    for (const auto& remote : {overHTTP, overSSH}) {
        for (const auto& page : pages) Fetch({server->URL(page)});
        for (const auto& page : pages) EXPECT_EQ(measured(*server, page).second, 0u) << page;

        ++round;
        const std::string text = "round " + std::to_string(round);
        commit(tree, {{"README.md", "# " + text + "\n"}, {"f.txt", text + "\n"}}, text);
        std::vector<std::string> push = remote == overSSH ? sshArgs : std::vector<std::string>{};
        push.insert(push.end(), {"push", "-q", remote, "main"});
        const size_t logged = gitLog().size();
        auto pushed = Git(push, tree);
        ASSERT_EQ(pushed.status, 0) << pushed.err;
        // The CI trigger the push started reads the commit's CI file last, on a thread of its
        // own: the next round counts the pages' git processes alone.
        EXPECT_TRUE(testing::AwaitText(dir / "git.log", logged, ":.vellumquire-ci.toml"));
        EXPECT_TRUE(contains(Fetch({server->URL("/r")}).body, "<h1>" + text + "</h1>")) << remote;
        EXPECT_TRUE(contains(Fetch({server->URL("/r/tree/main")}).body, "<h1>" + text + "</h1>"));
        EXPECT_TRUE(contains(Fetch({server->URL("/r/blob/main/f.txt")}).body, text));
        EXPECT_EQ(Fetch({server->URL("/r/raw/main/f.txt")}).body, text + "\n");
    }
}

// A directory whose listing git cannot make within its bounds (here a git that runs out of
// memory listing it, as one past its data limit does): the tree and home pages still answer 200,
// with a notice in place of the table, and the next views start no git for it.
TEST_F(CodePages, AListingTooCostlyShowsANotice) {
    WriteFile(dir / "bin/git",
              "#!/bin/sh\necho \"$*\" >> '" + (dir / "git.log") +
                  "'\ncase \"$*\" in *'cat-file --batch') echo 'fatal: Out of memory, malloc failed' >&2; "
                  "exit 128;; esac\nexec /usr/bin/git \"$@\"\n");
    publish("r", work("r", {{"README.md", "# R\n"}, {"src/main.c", "int x;\n"}}));
    auto server = serve();
    for (const std::string page : {"/r/tree/main/src", "/r"}) {
        auto [first, cold] = measured(*server, page);
        ASSERT_EQ(first.status, 200) << page;
        EXPECT_TRUE(contains(first.body, "This directory is too large to list here.")) << page;
        EXPECT_FALSE(contains(first.body, "file-tree-row")) << page;
        EXPECT_GE(cold, 1u) << page;
        auto [again, warm] = measured(*server, page);
        EXPECT_EQ(again.status, 200) << page;
        EXPECT_EQ(again.body, first.body) << page;
        EXPECT_EQ(warm, 0u) << page;
    }
    EXPECT_EQ(Count(gitLog(), "cat-file --batch\n"), 2u);
}

// Clients opening the same cold page together share its reads: a git wrapper slowed to 0.2 s
// keeps the eight views overlapping, and no git command line may be started twice.
TEST_F(CodePages, FirstViewsAtOnceStartEachGitCommandOnce) {
    WriteFile(dir / "bin/git", "#!/bin/sh\necho \"$*\" >> '" + (dir / "git.log") +
                                   "'\nsleep 0.2\nexec /usr/bin/git \"$@\"\n");
    const std::string tree = work("r", {{"README.md", "# R\n"}, {"src/main.c", "int x;\n"}});
    const std::string key = dir / "signer";
    ASSERT_EQ(RunProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).status, 0);
    for (int i = 0; i < 20; ++i) {
        WriteFile(tree + "/src/main.c", "int x = " + std::to_string(i) + ";\n");
        auto made = Git({"-c", "gpg.format=ssh", "-c", "user.signingkey=" + key, "commit", "-q",
                         "-a", "-S", "-m", "signed " + std::to_string(i)},
                        tree);
        ASSERT_EQ(made.status, 0) << made.err;
    }
    const std::string head = MustGit({"rev-parse", "HEAD"}, tree);
    publish("r", tree);
    auto server = serve();

    for (const std::string& page :
         std::vector<std::string>{"/r", "/r/tree/main/src", "/r/blob/main/src/main.c",
                                  "/r/commits/main", "/r/commit/" + head}) {
        const std::string before = gitLog();
        std::vector<int> statuses(8);
        std::vector<std::thread> views;
        for (int i = 0; i < 8; ++i) {
            views.emplace_back([&, i] { statuses[i] = Fetch({server->URL(page)}).status; });
        }
        for (auto& view : views) view.join();
        for (int status : statuses) EXPECT_EQ(status, 200) << page;

        std::map<std::string, int> started;
        std::istringstream added(ReadFile(dir / "git.log").substr(before.size()));
        for (std::string line; std::getline(added, line);) ++started[line];
        EXPECT_FALSE(started.empty()) << page << " was warm before its first view";
        for (const auto& [command, times] : started) {
            std::cout << page << " | " << times << " | " << command << "\n";
            EXPECT_EQ(times, 1) << page << ": " << command;
        }
    }
}

// Pushes change a file's size while downloads run: every body matches its Content-Length.
TEST_F(CodePages, RawDownloadRacesPushes) {
    const std::string tree = work("r", {{"f.bin", std::string(100000, 'a')}});
    publish("r", tree);
    auto server = serve();
    const std::string remote =
        "http://admin:s3cret%20pass@127.0.0.1:" + std::to_string(server->Port()) + "/r";
    std::atomic<bool> done = false;
    std::thread pusher([&] {
        for (int i = 1; i <= 12; ++i) {
            commit(tree, {{"f.bin", std::string(100000 + i * 7777, static_cast<char>('a' + i))}},
                   "size " + std::to_string(i));
            Git({"push", "-q", "-f", remote, "main"}, tree);
        }
        done = true;
    });
    int checked = 0;
    int mismatched = 0;
    while (!done || checked < 20) {
        auto got = Fetch({server->URL("/r/raw/main/f.bin")});
        const bool whole = got.status == 200 && !got.body.empty() &&
                           got.Header("content-length") == std::to_string(got.body.size()) &&
                           got.body == std::string(got.body.size(), got.body[0]);
        if (!whole) ++mismatched;
        ++checked;
    }
    pusher.join();
    EXPECT_EQ(mismatched, 0) << "of " << checked;
}

// A large blob streams without the server holding it, and a client that stops leaves no git.
TEST_F(CodePages, LargeRawDownloadStreams) {
    const std::string tree = dir / "work-big";
    ASSERT_EQ(Git({"init", "-q", "--initial-branch=main", tree}).status, 0);
    {
        std::ofstream out(tree + "/big.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
        for (int i = 0; i < 200; ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    commit(tree, {}, "big");
    publish("r", tree);
    auto server = serve();
    auto rss = [&] {
        std::ifstream status("/proc/" + std::to_string(server->Pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        }
        return 0L;
    };
    auto whole = testing::Curl({"-o", dir / "out.bin", "-w", "%{http_code} %{size_download}",
                                server->URL("/r/raw/main/big.bin")});
    EXPECT_EQ(whole.out, "200 209715200");
    const long peakKB = rss();
    std::cout << "peak resident set after a 200 MB download: " << peakKB / 1024 << " MB\n";
    if (!testing::kSanitized) {
        EXPECT_LT(peakKB, 150 * 1024);
    }

    // curl stops after a few megabytes; the server's git for it must end.
    auto partial = testing::Curl({"--max-filesize", "1", "--limit-rate", "4M", "--max-time", "1",
                                  "-o", "/dev/null", server->URL("/r/raw/main/big.bin")});
    EXPECT_NE(partial.status, 0);
    auto children = [&] {
        auto out = RunProcess({"pgrep", "-P", std::to_string(server->Pid())}).out;
        return out;
    };
    for (int i = 0; i < 100 && !children().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(children(), "");
}

// Every shape a repository and a path can take gives one page or one clean 400/404: a merge
// shows what it brought, an empty directory is a directory, a submodule and paths written
// another way ("./src", "src//lib") name nothing, and nothing loops or leads nowhere.
TEST_F(CodePages, RepositoryAndPathShapes) {
    const std::string tree = work("m", {{"a.txt", "a\n"},
                                        {"src/main.c", "int main(void) { return 0; }\n"},
                                        {"src/lib/util.c", "int util;\n"}});
    ASSERT_EQ(Git({"checkout", "-q", "-b", "side"}, tree).status, 0);
    commit(tree, {{"b.txt", "b\n"}}, "add b");
    ASSERT_EQ(Git({"checkout", "-q", "main"}, tree).status, 0);
    commit(tree, {{"a.txt", "a changed\n"}}, "change a");
    ASSERT_EQ(Git({"merge", "-q", "--no-ff", "-m", "merge side", "side"}, tree).status, 0);
    const std::string merge = MustGit({"rev-parse", "HEAD"}, tree);
    ASSERT_EQ(Git({"branch", "merged"}, tree).status, 0);
    // An empty directory and a submodule exist only as tree entries: git mktree makes them.
    auto mktree = [&](const std::string& entries) {
        auto made = Git({"mktree"}, tree, {}, entries);
        EXPECT_EQ(made.status, 0) << made.err;
        return std::string(TrimSpace(made.out));
    };
    const std::string emptyTree = mktree("");
    const std::string shaped = mktree(MustGit({"ls-tree", "HEAD"}, tree) + "\n040000 tree " +
                                      emptyTree + "\tempty\n160000 commit " + merge + "\tsub\n");
    const std::string tip = MustGit({"commit-tree", shaped, "-p", merge, "-m", "shapes"}, tree);
    ASSERT_EQ(Git({"update-ref", "refs/heads/main", tip}, tree).status, 0);
    publish("m", tree);
    auto server = serve();

    // The merge, by id and by branch: b.txt's card alone, and its statistics.
    for (const std::string& ref : {merge, std::string("merged")}) {
        auto page = Fetch({server->URL("/m/commit/" + ref)});
        ASSERT_EQ(page.status, 200) << ref;
        EXPECT_TRUE(contains(page.body, "class=\"diff-file-path mono\">b.txt<")) << ref;
        EXPECT_FALSE(contains(page.body, "class=\"diff-file-path mono\">a.txt<")) << ref;
        EXPECT_TRUE(contains(page.body, "1 file changed, 1 insertion(+)")) << ref;
        EXPECT_FALSE(contains(page.body, "Empty diff or no diff available.")) << ref;
    }

    struct Case {
        std::string path;
        int status;
        std::string location;  // empty: none
    };
    std::vector<Case> cases = {
        {"/m/tree/main/empty", 200, ""},
        {"/m/blob/main/empty", 302, "/m/tree/main/empty"},
        {"/m/tree/main/sub", 302, "/m/blob/main/sub"},
        {"/m/blob/main/sub", 404, ""},
        {"/m/raw/main/sub", 404, ""},
        {"/m/tree/main/src/", 200, ""},
        {"/m/tree/main/src//", 200, ""},
        {"/m/blob/main/./a.txt", 404, ""},
        {"/m/raw/main/./a.txt", 404, ""},
        {"/m/blob/main/src//lib/util.c", 404, ""},
        {"/m/raw/main/src//lib/util.c", 404, ""},
    };
    for (const std::string path : {"./src", "%2E/src", ".//src", "src/.", ".", "src//lib"}) {
        cases.push_back({"/m/tree/main/" + path, 400, ""});
        cases.push_back({"/m/blob/main/" + path, 404, ""});
        cases.push_back({"/m/raw/main/" + path, 404, ""});
    }
    for (const auto& c : cases) {
        auto answer = Fetch({"--path-as-is", server->URL(c.path)});
        EXPECT_EQ(answer.status, c.status) << c.path << "\n" << answer.body;
        EXPECT_EQ(answer.Header("location"), c.location) << c.path;
        if (c.status == 400 || c.status == 404) {
            testing::ExpectPlainLine(answer, c.status, "Not found", c.path);
        }
    }
    // The empty directory: its ".." row and nothing else; "src/" and "src//" are src.
    auto empty = Fetch({server->URL("/m/tree/main/empty")});
    EXPECT_TRUE(contains(empty.body, "file-tree-row-up"));
    EXPECT_TRUE(contains(empty.body, "href=\"/m/tree/main\">..</a>"));
    EXPECT_EQ(Count(empty.body, "class=\"file-tree-row\""), 0u);
    const std::string src = Fetch({server->URL("/m/tree/main/src")}).body;
    EXPECT_TRUE(contains(src, "href=\"/m/blob/main/src/main.c\""));
    EXPECT_EQ(Fetch({server->URL("/m/tree/main/src/")}).body, src);
    EXPECT_EQ(Fetch({"--path-as-is", server->URL("/m/tree/main/src//")}).body, src);

    // A crawl of the tree pages from the root: every link answers 200, or one 302 to a 200.
    // The submodule's own entry is the one clean 404 above.
    std::set<std::string> trees = {"/m/tree/main"};
    std::vector<std::string> queue(trees.begin(), trees.end());
    std::map<std::string, int> checked;
    while (!queue.empty()) {
        const std::string page = queue.back();
        queue.pop_back();
        auto answer = Fetch({server->URL(page)});
        ASSERT_EQ(answer.status, 200) << page;
        for (const auto& link : hrefs(answer.body)) {
            if (!link.starts_with("/m/") || link == "/m/blob/main/sub" || checked.contains(link)) {
                continue;
            }
            auto target = Fetch({server->URL(link)});
            if (target.status == 302) {
                const std::string location = target.Header("location");
                target = Fetch({server->URL(location)});
                EXPECT_EQ(target.status, 200) << page << " -> " << link << " -> " << location;
            }
            checked[link] = target.status;
            EXPECT_EQ(target.status, 200) << page << " -> " << link;
            if (link.starts_with("/m/tree/") && trees.insert(link).second) queue.push_back(link);
        }
    }
    EXPECT_TRUE(trees.contains("/m/tree/main/empty"));
    EXPECT_TRUE(trees.contains("/m/tree/main/src/lib"));
    EXPECT_GT(checked.size(), 10u);
}

// A ref in a URL is a name, an id or parent steps from one of them, on every code page; any
// other revision (a search of messages, a reflog entry) is refused before git runs, with the
// answer of a ref that does not resolve. A search with a costly pattern once held git for
// minutes and gigabytes.
TEST_F(CodePages, RefsInURLs) {
    const std::string tree = work("r", {{"README.md", "text one\n"}});
    const std::string one = MustGit({"rev-parse", "HEAD"}, tree);
    ASSERT_EQ(Git({"tag", "v1"}, tree).status, 0);
    commit(tree, {{"README.md", "text two\n"}}, "two");
    const std::string two = MustGit({"rev-parse", "HEAD"}, tree);
    ASSERT_EQ(Git({"checkout", "-q", "-b", "feat/x", one}, tree).status, 0);
    commit(tree, {{"README.md", "text feat\n"}}, "feat");
    ASSERT_EQ(Git({"checkout", "-q", "main"}, tree).status, 0);
    EXPECT_NE(Git({"merge", "-q", "feat/x"}, tree).status, 0);
    commit(tree, {{"README.md", "text merge\n"}}, "merge");
    publish("r", tree);
    auto server = serve();

    auto escaped = [](const std::string& ref) {
        std::string out;
        for (unsigned char c : ref) {
            out += std::isalnum(c) || c == '.' || c == '-' ? std::string(1, static_cast<char>(c))
                                                           : fmt::format("%{:02X}", c);
        }
        return out;
    };
    // The subject of the newest commit a log page lists.
    auto newest = [](const std::string& page) {
        const size_t link = page.find("class=\"commit-subject\"");
        if (link == std::string::npos) return std::string();
        const size_t start = page.find('>', link) + 1;
        return page.substr(start, page.find("</a>", start) - start);
    };
    const struct {
        std::string ref, subject, readme;
        size_t ancestors;
    } named[] = {
        {"main~1", "two", "text two\n", 1},
        {"main^2", "feat", "text feat\n", 1},
        {one.substr(0, 7), "first", "text one\n", 0},
        {two, "two", "text two\n", 1},
        {"v1", "first", "text one\n", 0},
        {"feat/x", "feat", "text feat\n", 1},
        {"HEAD", "merge", "text merge\n", 3},
    };
    for (const auto& c : named) {
        SCOPED_TRACE(c.ref);
        const std::string ref = escaped(c.ref);
        const std::string text(TrimSpace(c.readme));
        EXPECT_TRUE(contains(Fetch({server->URL("/r/tree/" + ref)}).body, text));
        EXPECT_TRUE(contains(Fetch({server->URL("/r/blob/" + ref + "/README.md")}).body, text));
        EXPECT_EQ(Fetch({server->URL("/r/raw/" + ref + "/README.md")}).body, c.readme);
        EXPECT_TRUE(contains(Fetch({server->URL("/r/commit/" + ref)}).body,
                             "<h2 class=\"commit-card-subject\">" + c.subject + "</h2>"));
        EXPECT_EQ(newest(Fetch({server->URL("/r/commits/" + ref)}).body), c.subject);
        EXPECT_EQ(Count(Fetch({server->URL("/r/commits/main?after=" + ref)}).body,
                        "<li class=\"commit-item\">"),
                  c.ancestors);
    }

    for (const std::string ref : {"main^{/two}", "main@{0}", "main^{/.{1,30000}zzqq}"}) {
        SCOPED_TRACE(ref);
        const std::string url = escaped(ref);
        const size_t logged = gitLog().size();
        for (const std::string route : {"tree", "blob", "raw"}) {
            testing::ExpectPlainLine(Fetch({server->URL("/r/" + route + "/" + url + "/README.md")}),
                                     404, "Not found", route);
        }
        testing::ExpectPlainLine(Fetch({server->URL("/r/commit/" + url)}), 404, "Commit not found",
                                 "commit");
        for (const std::string& log : {"/r/commits/" + url, "/r/commits/main?after=" + url}) {
            const Answer page = Fetch({server->URL(log)});
            EXPECT_EQ(page.status, 200) << log;
            EXPECT_TRUE(contains(page.body, "No commits yet.")) << log;
        }
        // No git but the ones that list branches and tags for the log's selector.
        std::istringstream started(gitLog().substr(logged));
        for (std::string line; std::getline(started, line);) {
            EXPECT_TRUE(contains(line, " for-each-ref ")) << line;
        }
    }
}

}  // namespace
}  // namespace vq
