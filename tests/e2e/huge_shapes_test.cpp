// Repositories of the shapes that cost git the most to show, through the running binary with
// its default settings: directories of 100,000 and 200,000 entries, a root of 100,000 entries,
// a commit whose renames are costly to find and a commit of 200,001 files. Each page is opened
// by one visitor, then on a server of cold caches by eight visitors from eight addresses at
// once, then once more: every view answers 200 with what the page can show, the eight share
// one git run of each command, and the view after them starts no git.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

namespace vq {
namespace {

using testing::Answer;
using testing::Count;
using testing::Fetch;
using testing::MustGit;
using testing::ReadFile;
using testing::ServeOptions;
using testing::ServerProcess;
using testing::TempDir;
using testing::WriteFile;

constexpr std::string_view kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

std::string hexToRaw(std::string_view hex) {
    std::string raw;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        raw += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return raw;
}

bool bodyHas(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

double elapsedSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class HugeShapes : public ::testing::Test {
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

    std::string bare(const std::string& name) const { return data + "/repos/" + name + ".git"; }

    // An empty public repository and its row.
    std::string repository(const std::string& name) {
        const std::string path = bare(name);
        MustGit({"init", "-q", "--bare", "--initial-branch=main", path});
        auto row = testing::RunProcess(
            {"sqlite3", data + "/vellumquire.db",
             "INSERT INTO repositories (name, is_private, created_at) VALUES ('" + name +
                 "', 0, '2026-01-01T00:00:00.000Z')"});
        EXPECT_EQ(row.status, 0) << row.err;
        return path;
    }

    // A loose tree of `count` empty files f000000, f000001, … and, when `dir` is not empty,
    // a loose root tree holding it as `dir`; main names a loose commit of the root. Written
    // object by object: fast-import looks each new name up among those before it in its
    // directory, which for 100,000 names costs minutes.
    void wideCommit(const std::string& repo, size_t count, const std::string& dir) {
        MustGit({"-C", repo, "hash-object", "-w", "--stdin"}, "", {}, "");
        std::string entries;
        entries.reserve(count * 35);
        const std::string blob = hexToRaw(kEmptyBlob);
        for (size_t i = 0; i < count; ++i) {
            entries += fmt::format("100644 f{:06}", i);
            entries += '\0';
            entries += blob;
        }
        auto tree = [&](const std::string& body) {
            return MustGit({"-C", repo, "hash-object", "-t", "tree", "-w", "--stdin"}, "", {},
                           body);
        };
        std::string root = tree(entries);
        if (!dir.empty()) root = tree("40000 " + dir + '\0' + hexToRaw(root));
        const std::string commit = MustGit({"-C", repo, "commit-tree", root, "-m", "wide"});
        MustGit({"-C", repo, "update-ref", "refs/heads/main", commit});
    }

    std::unique_ptr<ServerProcess> serve() {
        std::map<std::string, std::optional<std::string>> env = {
            {"DATA_DIR", data},
            {"RATE_LIMIT_DISABLED", "1"},
            {"PATH", (dir / "bin") + ":" + std::getenv("PATH")}};
        auto server = std::make_unique<ServerProcess>(testing::Binary(), ServeOptions{.env = env});
        EXPECT_TRUE(server->Ready()) << server->Err();
        return server;
    }

    std::string gitLog() {
        return std::filesystem::exists(dir / "git.log") ? ReadFile(dir / "git.log") : "";
    }

    // The git command lines started since the log held `before` bytes, with their counts. A
    // ref's resolution and a repository's branch and tag lists are kept 30 s, then handed out
    // while one git refreshes them in the background: a slow run (a sanitizer's) passes that
    // between views, so they are left out; the page's own work is not.
    std::map<std::string, int> startedSince(size_t before) {
        std::map<std::string, int> started;
        std::istringstream added(gitLog().substr(before));
        for (std::string line; std::getline(added, line);) {
            const bool refreshed =
                line.ends_with(" cat-file --batch-check=%(objectname) %(objecttype)") ||
                line.ends_with(" --format=%(refname) refs/heads/") ||
                line.ends_with(" --format=%(refname) refs/tags/");
            if (!refreshed) ++started[line];
        }
        return started;
    }

    TempDir dir;
    std::string data;
};

TEST_F(HugeShapes, EachOpensForOneVisitorAndForEightAtOnce) {
    // 100,000 files in d/, loose: three objects, as a push of them arrives.
    wideCommit(repository("big"), 100000, "d");
    // 200,000 entries in d/, packed.
    const std::string packed = repository("packed");
    wideCommit(packed, 200000, "d");
    MustGit({"-C", packed, "repack", "-adq"});
    // 100,000 loose entries at the root: the home page lists them.
    wideCommit(repository("root"), 100000, "");
    // 300 empty files, loose, then a commit removing them and adding 300 one-line files,
    // packed: git re-reads the loose empty blob for each of 90,000 pairs looking for renames.
    const std::string rn = repository("rn");
    std::string first =
        "blob\nmark :1\ndata 0\n\ncommit refs/heads/main\n"
        "committer A <a@example.com> 1700000000 +0000\ndata 6\nempty\n";
    for (int i = 1; i <= 300; ++i) first += fmt::format("M 100644 :1 pkg/e{}.py\n", i);
    MustGit({"-C", rn, "fast-import", "--quiet"}, "", {}, first + "\n");
    std::string second =
        "commit refs/heads/main\ncommitter A <a@example.com> 1700000100 +0000\ndata 5\nmove\n"
        "from refs/heads/main^0\nD pkg\n";
    for (int i = 1; i <= 300; ++i) {
        const std::string line = fmt::format("print({})\n", i);
        second += fmt::format("M 100644 inline lib/m{}.py\ndata {}\n{}\n", i, line.size(), line);
    }
    MustGit({"-C", rn, "fast-import", "--quiet"}, "", {}, second + "\n");
    // 200,001 empty files in one commit: a patch over the render limit.
    wideCommit(repository("many"), 200001, "d");

    auto listed = [](size_t total) {
        return [total](const Answer& page) {
            // The paging bar above the rows and below them, and a full page of rows with sizes.
            EXPECT_EQ(Count(page.body, fmt::format("1–1000 of {} entries", total)), 2u);
            EXPECT_EQ(Count(page.body, "<tr class=\"file-tree-row\">"), 1000u);
            EXPECT_EQ(Count(page.body, "<td class=\"file-size\">0 B</td>"), 1000u);
            EXPECT_FALSE(bodyHas(page.body, "too large to list"));
        };
    };
    const struct Row {
        std::string name, path;
        std::function<void(const Answer&)> expect;
    } rows[] = {
        {"100,000 files in one directory, loose", "/big/tree/main/d", listed(100000)},
        {"200,000 entries, packed", "/packed/tree/main/d", listed(200000)},
        {"100,000 entries at the root, loose (home page)", "/root", listed(100000)},
        {"the rename-heavy commit", "/rn/commit/main",
         [](const Answer& page) {
             EXPECT_TRUE(bodyHas(page.body, "class=\"diff-file-path mono\">lib/m300.py<"));
             EXPECT_FALSE(bodyHas(page.body, "too costly"));
         }},
        // Known to pass the render limit from the changed paths' list, before git reads each
        // file for a patch it would be stopped in.
        {"200,001 empty files in one commit", "/many/commit/main",
         [](const Answer& page) {
             EXPECT_TRUE(bodyHas(page.body, "Diff is too large to render inline"));
         }},
    };

    // One visitor each, on cold caches.
    std::map<std::string, double> alone;
    {
        auto server = serve();
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            const size_t before = gitLog().size();
            const auto start = std::chrono::steady_clock::now();
            const Answer page = Fetch({server->URL(row.path)});
            alone[row.path] = elapsedSince(start);
            ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
            row.expect(page);
            const auto started = startedSince(before);
            EXPECT_FALSE(started.empty());
            if (row.path == "/many/commit/main") {
                for (const auto& [command, times] : started) {
                    EXPECT_EQ(command.find(" -p "), std::string::npos) << command;
                }
            }
        }
    }

    // Eight visitors from eight addresses at once on a server that has seen none of it, then
    // one more.
    auto server = serve();
    std::cout << "shape | one view | 8 at once (slowest) | git runs of the 8 | next view\n";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        size_t before = gitLog().size();
        std::vector<Answer> pages(8);
        std::vector<double> took(8);
        std::vector<std::thread> views;
        for (int i = 0; i < 8; ++i) {
            views.emplace_back([&, i] {
                const auto start = std::chrono::steady_clock::now();
                pages[i] = Fetch({"--interface", fmt::format("127.0.84.{}", i + 1),
                                  server->URL(row.path)});
                took[i] = elapsedSince(start);
            });
        }
        for (auto& view : views) view.join();
        for (const auto& page : pages) {
            ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
            row.expect(page);
        }
        const auto started = startedSince(before);
        EXPECT_FALSE(started.empty()) << "warm before its first view";
        int runs = 0;
        for (const auto& [command, times] : started) {
            EXPECT_EQ(times, 1) << command;
            runs += times;
        }

        before = gitLog().size();
        const auto start = std::chrono::steady_clock::now();
        const Answer again = Fetch({server->URL(row.path)});
        const double next = elapsedSince(start);
        ASSERT_EQ(again.status, 200);
        row.expect(again);
        EXPECT_EQ(startedSince(before), (std::map<std::string, int>{}));
        std::cout << fmt::format("{} | {:.2f} s | {:.2f} s | {} | {:.3f} s\n", row.name,
                                 alone[row.path], *std::ranges::max_element(took), runs, next);
        if (row.path == "/rn/commit/main") {
            std::cout << "  renames: "
                      << (bodyHas(again.body, "Renamed files are shown as removed and added")
                              ? "not searched past the budget"
                              : "searched within the budget")
                      << "\n";
        }
    }
}

}  // namespace
}  // namespace vq
