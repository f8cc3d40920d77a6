// Commit pages, the commit log and the allowed-signers file through the running binary, on
// repositories made by the real git, with curl as the visitor. git and ssh-keygen are reached
// through a logging shim on the server's PATH, so the tests count the processes a page starts.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "base/context.hpp"
#include "config/config.hpp"
#include "gitcmd/git.hpp"
#include "support/fixture_repo.hpp"
#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

namespace vq {
namespace {

using testing::Answer;
using testing::Between;
using testing::Count;
using testing::Fetch;
using ::testing::HasSubstr;
using testing::kAdminPassword;
using ::testing::Not;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ServerProcess;
using testing::TempDir;

// Commits carry a fixed date, so the pages show known dates.
const testing::GitWith datedGit({{"GIT_AUTHOR_DATE", "2024-01-31T13:05:09Z"},
                                 {"GIT_COMMITTER_DATE", "2024-01-31T13:05:09Z"}});

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// A data directory with an administrator, a public repository "r" and a private one, and a
// shim directory that logs every git and ssh-keygen the server starts.
class Commits : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        auto init = testing::InitDataDir(data);
        ASSERT_EQ(init.status, 0) << init.err;
        for (auto [name, isPrivate] :
             {std::pair{"r", 0}, {"secret", 1}, {"long", 0}, {"empty", 0}, {"fx", 0}}) {
            auto made =
                RunProcess({"sqlite3", data + "/vellumquire.db",
                            fmt::format("INSERT INTO repositories (name, is_private, created_at) "
                                        "VALUES ('{}', {}, '2024-01-01T00:00:00.000Z')",
                                        name, isPrivate)});
            ASSERT_EQ(made.status, 0) << made.err;
            if (std::string_view(name) == "fx") continue;
            datedGit.Must({"init", "-q", "--bare", "--initial-branch=main", bare(name)});
        }
        shims = dir / "shims";
        processLog = dir / "processes.log";
        std::filesystem::create_directories(shims);
        for (const char* program : {"git", "ssh-keygen"}) {
            auto real = RunProcess({"sh", "-c", std::string("command -v ") + program});
            std::string path = shims + "/" + program;
            testing::WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"" + std::string(program) +
                                         " $(printf %s \"$*\" | tr '\\n' ' ')\" >>" + processLog +
                                         "\nexec " + trimmed(real.out) + " \"$@\"\n");
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
    }

    std::string bare(const std::string& name) const { return data + "/repos/" + name + ".git"; }

    std::unique_ptr<ServerProcess> serve(
        std::map<std::string, std::optional<std::string>> env = {}) {
        env["DATA_DIR"] = data;
        env["RATE_LIMIT_DISABLED"] = "1";
        env["PATH"] = shims + ":" + std::string(getenv("PATH"));
        auto server =
            std::make_unique<ServerProcess>(testing::Binary(), testing::ServeOptions{.env = env});
        EXPECT_TRUE(server->Ready()) << server->Err();
        return server;
    }

    // Lines the shim logged so far.
    size_t processes() const {
        if (!std::filesystem::exists(processLog)) return 0;
        return Count(testing::ReadFile(processLog), "\n");
    }

    Answer get(const ServerProcess& server, const std::string& path) {
        return Fetch({"-i", server.URL(path)});
    }

    // The page, with the git and ssh-keygen processes it started. A repository's branch and
    // tag lists and a ref's resolution are kept 30 s, then handed out while one git refreshes
    // them in the background: a warm view of a slow run (two loaded cores, a sanitizer) may
    // pass that, so `warm` leaves those out; the page's own work is not.
    std::pair<Answer, size_t> counted(const ServerProcess& server, const std::string& path,
                                      bool warm = false) {
        const std::string logged =
            std::filesystem::exists(processLog) ? testing::ReadFile(processLog) : "";
        auto page = get(server, path);
        std::istringstream added(testing::ReadFile(processLog).substr(logged.size()));
        size_t started = 0;
        for (std::string line; std::getline(added, line);) {
            const bool refreshed =
                line.ends_with(" cat-file --batch-check=%(objectname) %(objecttype)") ||
                line.ends_with(" --format=%(refname) refs/heads/") ||
                line.ends_with(" --format=%(refname) refs/tags/");
            if (!warm || !refreshed) ++started;
        }
        return {page, started};
    }

    TempDir dir;
    std::string data;
    std::string shims;
    std::string processLog;
};

// The history of "r": a root commit with a body, an empty commit, a one-line commit by another
// committer, a merge, tags, a large change, and commits signed by the server, by a stranger
// and with a tampered signature. Returns the ids by name.
std::map<std::string, std::string> makeHistory(const std::string& data, const std::string& bare,
                                               const std::string& work) {
    std::map<std::string, std::string> ids;
    datedGit.Must({"init", "-q", "--initial-branch=main", work});
    testing::WriteFile(work + "/a.txt", "alpha\n");
    std::filesystem::create_directories(work + "/src");
    testing::WriteFile(work + "/src/main.c", "int main(void) { return 0; }\n");
    datedGit.Must({"add", "-A"}, work);
    datedGit.Must({"commit", "-q", "-m", "root commit\n\nA body line.\n\nSecond paragraph."}, work);
    ids["root"] = datedGit.Must({"rev-parse", "HEAD"}, work);
    datedGit.Must({"commit", "-q", "--allow-empty", "-m", "empty change"}, work);
    ids["empty"] = datedGit.Must({"rev-parse", "HEAD"}, work);
    testing::WriteFile(work + "/a.txt", "alpha\nbeta\n");
    datedGit.Must({"commit", "-q", "-a", "-m", "one line"}, work,
                  {{"GIT_COMMITTER_EMAIL", "bot@example.org"}});
    ids["committer"] = datedGit.Must({"rev-parse", "HEAD"}, work);
    datedGit.Must({"checkout", "-q", "-b", "side"}, work);
    testing::WriteFile(work + "/side.txt", "side\n");
    datedGit.Must({"add", "-A"}, work);
    datedGit.Must({"commit", "-q", "-m", "side work"}, work);
    datedGit.Must({"checkout", "-q", "main"}, work);
    testing::WriteFile(work + "/b.txt", "bee\n");
    datedGit.Must({"add", "-A"}, work);
    datedGit.Must({"commit", "-q", "-m", "main work"}, work);
    datedGit.Must({"merge", "-q", "--no-ff", "-m", "merge side", "side"}, work);
    ids["merge"] = datedGit.Must({"rev-parse", "HEAD"}, work);
    ids["mergeParents"] = datedGit.Must({"log", "-1", "--format=%P"}, work);
    datedGit.Must({"tag", "v1", ids["root"]}, work);
    datedGit.Must({"tag", "-a", "v2", "-m", "annotated tag text", ids["committer"]}, work);
    std::string big;
    for (int i = 0; i < 200; ++i) big += "line number " + std::to_string(i) + "\n";
    testing::WriteFile(work + "/big.txt", big);
    datedGit.Must({"add", "-A"}, work);
    datedGit.Must({"commit", "-q", "-m", "big change"}, work);
    ids["big"] = datedGit.Must({"rev-parse", "HEAD"}, work);

    // Signed by a key the server does not know.
    std::string stranger = work + "-stranger";
    auto keygen =
        RunProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", stranger});
    EXPECT_EQ(keygen.status, 0) << keygen.err;
    testing::WriteFile(work + "/a.txt", "alpha\nbeta\ngamma\n");
    datedGit.Must({"-c", "gpg.format=ssh", "-c", "user.signingkey=" + stranger, "commit", "-q",
                   "-a", "-S", "-m", "stranger signed"},
                  work);
    ids["stranger"] = datedGit.Must({"rev-parse", "HEAD"}, work);
    datedGit.Must({"push", "-q", "--tags", bare, "main", "side"}, work);

    // Signed by the server itself, through the runner's own browser edit.
    config::Config cfg;
    cfg.DataDir = data;
    cfg.SSHHostKeyPath = data + "/ssh_host_key";
    auto runner = gitcmd::New(cfg);
    EXPECT_TRUE(runner->EnsureSigningSetup());
    auto edited = runner->EditFile(Context::Background(), "r", "main", ids["stranger"],
                                   {.OldPath = "a.txt",
                                    .Path = "a.txt",
                                    .Content = "edited in the browser\n",
                                    .Message = "server signed",
                                    .AuthorName = "Vellumquire",
                                    .AuthorEmail = "noreply@example.org"});
    EXPECT_TRUE(edited) << edited.error().Message();
    ids["server"] = *edited;

    // The server's commit with its message changed under the signature.
    std::string object = datedGit.Must({"--git-dir=" + bare, "cat-file", "commit", ids["server"]});
    object.replace(object.rfind("server signed"), 13, "forged signed");
    {
        ProcessOptions options;
        options.input = object + "\n";
        auto r = RunProcess(
            {"git", "--git-dir=" + bare, "hash-object", "-w", "-t", "commit", "--stdin"}, options);
        EXPECT_EQ(r.status, 0) << r.err;
        ids["bad"] = trimmed(r.out);
    }
    datedGit.Must({"--git-dir=" + bare, "update-ref", "refs/heads/forged", ids["bad"]});
    return ids;
}

TEST_F(Commits, CommitPages) {
    auto ids = makeHistory(data, bare("r"), dir / "work");
    const std::string tip = ids["server"];
    auto server = serve();

    // A branch: titled and linked by the name, the Commit row and the diff of its tip.
    auto [byBranch, cold] = counted(*server, "/r/commit/main");
    ASSERT_EQ(byBranch.status, 200) << byBranch.body;
    EXPECT_THAT(byBranch.body, HasSubstr("<title>main — r — Vellumquire</title>"));
    EXPECT_THAT(byBranch.body,
                HasSubstr(R"(href="/r/tree/main" title="Browse tree at main">@ main</a>)"));
    EXPECT_THAT(
        byBranch.body,
        HasSubstr(R"(<code class="commit-meta-value commit-sha-full mono">)" + tip + "</code>"));
    EXPECT_THAT(byBranch.body,
                HasSubstr(R"(href="/r/blob/main/a.txt" title="View file at main">@ main</a>)"));
    EXPECT_THAT(byBranch.body, HasSubstr(R"(href="/r/commits/main">← Back to log</a>)"));
    EXPECT_THAT(byBranch.body, HasSubstr(R"(<span class="sig-badge verified">verified</span>)"));
    // Warm, by the branch and by the tip's full id, the page starts no process at all.
    auto [warm, warmCount] = counted(*server, "/r/commit/main", true);
    EXPECT_EQ(warmCount, 0u);
    EXPECT_EQ(warm.body, byBranch.body);
    auto [byID, byIDCold] = counted(*server, "/r/commit/" + tip);
    EXPECT_LE(byIDCold, 1u);  // the id's own resolution; details and diff are cached by id
    EXPECT_THAT(byID.body, HasSubstr("<title>" + tip.substr(0, 7) + " — r — Vellumquire</title>"));
    EXPECT_THAT(byID.body,
                HasSubstr("/r/tree/" + tip + "\" title=\"Browse tree at " + tip.substr(0, 7)));
    std::cout << "commit page, signed: cold " << cold << " processes, warm " << warmCount << "\n";

    // A seven-character id is its own short id; tags name their commits.
    auto shortPage = get(*server, "/r/commit/" + ids["committer"].substr(0, 7));
    EXPECT_THAT(shortPage.body, HasSubstr("<title>" + ids["committer"].substr(0, 7) + " — r"));
    EXPECT_THAT(shortPage.body, HasSubstr(ids["committer"] + "</code>"));
    auto light = get(*server, "/r/commit/v1");
    EXPECT_THAT(light.body, HasSubstr(ids["root"] + "</code>"));
    EXPECT_THAT(light.body, HasSubstr("<title>v1 — r"));
    auto annotated = get(*server, "/r/commit/v2");
    EXPECT_THAT(annotated.body, HasSubstr(ids["committer"] + "</code>"));
    EXPECT_THAT(annotated.body, Not(HasSubstr("annotated tag text")));
    EXPECT_THAT(annotated.body, HasSubstr(">one line</h2>"));

    // The root: body, no Parent row, every file added, unsigned so no Signature row.
    auto [root, rootCold] = counted(*server, "/r/commit/" + ids["root"]);
    EXPECT_THAT(root.body, HasSubstr(R"(<h2 class="commit-card-subject">root commit</h2>)"));
    EXPECT_THAT(
        root.body,
        HasSubstr("<pre class=\"commit-card-body\">A body line.\n\nSecond paragraph.</pre>"));
    EXPECT_THAT(root.body, Not(HasSubstr(">Parent")));
    EXPECT_THAT(root.body, Not(HasSubstr(">Signature<")));
    EXPECT_THAT(root.body, Not(HasSubstr(">Committer<")));
    EXPECT_EQ(Count(root.body, R"(<span class="diff-status-badge diff-status-added">A</span>)"),
              2u);
    EXPECT_THAT(root.body, HasSubstr("2 files changed, 2 insertions(+)"));
    std::cout << "commit page, unsigned: cold " << rootCold << " processes\n";

    // The merge names both parents in order.
    auto merge = get(*server, "/r/commit/" + ids["merge"]);
    auto parents = ids["mergeParents"];
    auto first = parents.substr(0, parents.find(' '));
    auto second = parents.substr(parents.find(' ') + 1);
    EXPECT_THAT(
        merge.body,
        HasSubstr(
            "<span class=\"commit-meta-label\">Parents</span><span class=\"commit-meta-value\">"
            "<a class=\"commit-hash mono\" href=\"/r/commit/" +
            first + "\">" + first.substr(0, 7) +
            "</a><a class=\"commit-hash mono\" href=\"/r/commit/" + second + "\">" +
            second.substr(0, 7) + "</a></span>"));

    auto empty = get(*server, "/r/commit/" + ids["empty"]);
    EXPECT_THAT(empty.body, HasSubstr("Empty diff or no diff available."));
    EXPECT_THAT(empty.body, HasSubstr(">Parent</span>"));
    auto oneLine = get(*server, "/r/commit/" + ids["committer"]);
    EXPECT_THAT(oneLine.body, Not(HasSubstr("commit-card-body")));
    EXPECT_THAT(
        oneLine.body,
        HasSubstr(
            R"(<span class="commit-meta-label">Committer</span><span class="commit-meta-value">Ada &lt;bot@example.org&gt;</span>)"));
    EXPECT_THAT(oneLine.body, HasSubstr(">Commit date</span>"));

    auto unknown = get(*server, "/r/commit/zzzz");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "Commit not found\n");
    auto hidden = get(*server, "/secret/commit/main");
    EXPECT_EQ(hidden.status, 404);
    EXPECT_EQ(hidden.body, "Not found\n");

    // Signature badges.
    auto stranger = get(*server, "/r/commit/" + ids["stranger"]);
    EXPECT_THAT(
        stranger.body,
        HasSubstr(
            R"(<span class="sig-badge unverified" title="Signature could not be verified">unverified</span>)"));
    auto forged = get(*server, "/r/commit/forged");
    EXPECT_THAT(
        forged.body,
        HasSubstr(
            R"(<span class="sig-badge bad" title="Signature is invalid or its key is revoked">bad signature</span>)"));
    EXPECT_EQ(server->Stop(), 0) << server->Err();
}

TEST_F(Commits, RenderLimit) {
    auto ids = makeHistory(data, bare("r"), dir / "work");
    auto patch = datedGit.Run({"--git-dir=" + bare("r"), "diff-tree", "--no-commit-id", "-r", "-p",
                               "-M", "--root", ids["big"]});
    ASSERT_EQ(patch.status, 0);
    const auto size = patch.out.size();
    struct Case {
        std::string limit;
        bool shown;
    } cases[] = {{"100", false},
                 {std::to_string(size), true},
                 {std::to_string(size - 1), false},
                 {"0", true}};
    for (const auto& c : cases) {
        auto server = serve({{"MAX_RENDER_BYTES", c.limit}});
        auto page = get(*server, "/r/commit/" + ids["big"]);
        EXPECT_EQ(page.status, 200);
        if (c.shown) {
            EXPECT_THAT(page.body, HasSubstr("1 file changed, 200 insertions(+)")) << c.limit;
            EXPECT_THAT(page.body, Not(HasSubstr("file-download-notice")));
        } else {
            EXPECT_THAT(page.body, Not(HasSubstr("commit-stats-bar"))) << c.limit;
            if (c.limit == "100") {
                EXPECT_THAT(
                    page.body,
                    HasSubstr(
                        R"(<div class="file-download-notice"><p>Diff is too large to render inline (over 100 B). Browse individual files in the tree.</p></div>)"));
            }
        }
        // The notice is never cached: a second look reads git again and tells the same.
        auto again = get(*server, "/r/commit/" + ids["big"]);
        EXPECT_EQ(again.body, page.body);
        EXPECT_EQ(server->Stop(), 0);
    }
}

TEST_F(Commits, AllowedSignersAndTheVerifyHint) {
    auto ids = makeHistory(data, bare("r"), dir / "work");
    auto server = serve();
    auto file = get(*server, "/allowed_signers");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(file.body, testing::ReadFile(data + "/allowed_signers"));

    // The command of the log page's hint, run as it stands on a clone.
    auto log = get(*server, "/r/commits/main");
    const std::string command = Between(log.body, "<code class=\"mono\">", "</code>");
    ASSERT_EQ(command,
              "git -c gpg.format=ssh -c gpg.ssh.allowedSignersFile=allowed_signers verify-commit "
              "&lt;hash&gt;");
    const std::string clone = dir / "clone";
    datedGit.Must({"clone", "-q", server->URL("/r"), clone});
    auto fetched =
        testing::Curl({"-o", clone + "/allowed_signers", server->URL("/allowed_signers")});
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    auto verified =
        datedGit.Run({"-c", "gpg.format=ssh", "-c", "gpg.ssh.allowedSignersFile=allowed_signers",
                      "verify-commit", ids["server"]},
                     clone);
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_THAT(verified.err, HasSubstr("Good \"git\" signature"));

    std::filesystem::remove(data + "/allowed_signers");
    auto gone = get(*server, "/allowed_signers");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "Not found\n");
    EXPECT_EQ(server->Stop(), 0);
}

TEST_F(Commits, LogPaging) {
    auto ids = makeHistory(data, bare("r"), dir / "work");
    // 41 commits on main of "long", with branches at the 20th and the 21st.
    const std::string work = dir / "long";
    datedGit.Must({"init", "-q", "--initial-branch=main", work});
    std::vector<std::string> chain;  // oldest first
    for (int i = 1; i <= 41; ++i) {
        datedGit.Must({"commit", "-q", "--allow-empty", "-m", "commit " + std::to_string(i)}, work);
        chain.push_back(datedGit.Must({"rev-parse", "HEAD"}, work));
    }
    datedGit.Must({"branch", "b20", chain[19]}, work);
    datedGit.Must({"branch", "b21", chain[20]}, work);
    datedGit.Must({"push", "-q", bare("long"), "main", "b20", "b21"}, work);
    auto server = serve();

    auto subjects = [](const std::string& body) {
        std::vector<std::string> out;
        const std::string open = "class=\"commit-subject\" href=\"";
        for (size_t at = body.find(open); at != std::string::npos; at = body.find(open, at + 1)) {
            auto start = body.find('>', at) + 1;
            out.push_back(body.substr(start, body.find('<', start) - start));
        }
        return out;
    };
    auto newerOf = [](const std::string& body) {
        return Between(
            body, "<div class=\"commit-cursor-prev\"><a class=\"pagination-btn\" href=\"", "\"");
    };
    auto olderOf = [](const std::string& body) {
        return Between(
            body, "<div class=\"commit-cursor-next\"><a class=\"pagination-btn\" href=\"", "\"");
    };
    auto unescape = [](std::string s) {
        for (size_t at; (at = s.find("&amp;")) != std::string::npos;) s.replace(at, 5, "&");
        return s;
    };

    // Counted on a page with no Older link: once a page has one, the check of the page behind
    // it runs in the background, and its git could land in any later count.
    auto [twenty, cold] = counted(*server, "/long/commits/b20");
    auto [twentyAgain, warm] = counted(*server, "/long/commits/b20", true);
    std::cout << "log page, unsigned: cold " << cold << " processes, warm " << warm << "\n";
    EXPECT_EQ(warm, 0u);
    EXPECT_EQ(twentyAgain.body, twenty.body);

    // Badges in the log, and a signed page's process count.
    auto [signedLog, signedCold] = counted(*server, "/r/commits/main");
    auto [signedAgain, signedWarm] = counted(*server, "/r/commits/main", true);
    std::cout << "log page, signed: cold " << signedCold << " processes, warm " << signedWarm
              << "\n";
    EXPECT_EQ(signedWarm, 0u);
    EXPECT_EQ(Count(signedLog.body, "sig-badge verified"), 1u);
    EXPECT_EQ(Count(signedLog.body, "sig-badge unverified"), 1u);
    auto server2 = get(*server, "/r/commits/forged");
    EXPECT_EQ(Count(server2.body, "sig-badge bad"), 1u);
    EXPECT_EQ(subjects(twenty.body).size(), 20u);
    EXPECT_THAT(twenty.body, Not(HasSubstr("commit-cursor-nav")));
    auto first21 = get(*server, "/long/commits/b21");
    EXPECT_EQ(subjects(first21.body).size(), 20u);
    EXPECT_EQ(unescape(olderOf(first21.body)), "/long/commits/b21?after=" + chain[1] + "&prev=");
    auto last21 = get(*server, unescape(olderOf(first21.body)));
    EXPECT_EQ(subjects(last21.body), std::vector<std::string>{"commit 1"});
    EXPECT_EQ(newerOf(last21.body), "/long/commits/b21");
    EXPECT_EQ(olderOf(last21.body), "");

    // Older, Older, Newer, Newer on 41 commits.
    auto page1 = get(*server, "/long/commits/main");
    auto s1 = subjects(page1.body);
    ASSERT_EQ(s1.size(), 20u);
    EXPECT_EQ(s1.front(), "commit 41");
    auto page2 = get(*server, unescape(olderOf(page1.body)));
    auto s2 = subjects(page2.body);
    ASSERT_EQ(s2.size(), 20u);
    EXPECT_EQ(s2.front(), "commit 21");
    EXPECT_EQ(newerOf(page2.body), "/long/commits/main");
    auto page3 = get(*server, unescape(olderOf(page2.body)));
    EXPECT_EQ(subjects(page3.body), std::vector<std::string>{"commit 1"});
    EXPECT_EQ(unescape(newerOf(page3.body)), "/long/commits/main?after=" + chain[21]);
    auto back2 = get(*server, unescape(newerOf(page3.body)));
    EXPECT_EQ(subjects(back2.body), s2);
    EXPECT_EQ(newerOf(back2.body), "/long/commits/main");
    auto back1 = get(*server, newerOf(back2.body));
    EXPECT_EQ(subjects(back1.body), s1);

    // Blanks around the cursor values are ignored.
    auto blanks =
        get(*server, "/long/commits/main?after=%20" + chain[21] + "%20&prev=%20" + chain[21]);
    EXPECT_EQ(subjects(blanks.body), s2);
    EXPECT_EQ(unescape(newerOf(blanks.body)), "/long/commits/main?after=" + chain[21]);

    // What shows no history.
    for (std::string path : {"/long/commits/nope", "/empty/commits/main"}) {
        auto page = get(*server, path);
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_THAT(page.body, HasSubstr(R"(<p class="text-muted">No commits yet.</p>)")) << path;
        EXPECT_THAT(page.body, Not(HasSubstr("commit-verify-hint"))) << path;
        EXPECT_THAT(page.body, Not(HasSubstr("commit-cursor-nav"))) << path;
    }
    auto bad = get(*server, "/long/commits/main?after=zzzz");
    EXPECT_EQ(bad.status, 200);
    EXPECT_THAT(bad.body, HasSubstr("No commits yet."));
    EXPECT_EQ(newerOf(bad.body), "/long/commits/main");

    (void)ids;
    EXPECT_EQ(server->Stop(), 0);
}

// 80 signed commits, the 60 newest by a key the allowed-signers file lists and the 20 oldest by
// one it does not: each page checks the signatures of the 20 commits it shows and never the
// 21st it reads to learn whether an older page exists, and once a page is answered the page
// behind its Older link is checked in the background, so following the link finds every
// verdict known. Every commit is checked once, in a git of its own page's commits.
TEST_F(Commits, SignedLogChecksTheShownCommitsAndThePageBehindOlder) {
    const std::string work = dir / "signed";
    const std::string trusted = dir / "trusted";
    const std::string stranger = dir / "stranger";
    for (const auto& key : {trusted, stranger}) {
        auto made = RunProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key});
        ASSERT_EQ(made.status, 0) << made.err;
    }
    testing::WriteFile(dir / "extra_signers",
                       "dev@example.org namespaces=\"git\" " + testing::ReadFile(trusted + ".pub"));
    datedGit.Must({"init", "-q", "--initial-branch=main", work});
    for (int i = 1; i <= 80; ++i) {
        datedGit.Must({"-c", "gpg.format=ssh", "-c",
                       "user.signingkey=" + (i <= 20 ? stranger : trusted), "commit", "-q",
                       "--allow-empty", "-S", "-m", "commit " + std::to_string(i)},
                      work);
    }
    datedGit.Must({"push", "-q", bare("long"), "main"}, work);
    const std::vector<std::string> hashes =  // newest first, as the pages show them
        gitcmd::splitLines(datedGit.Must({"rev-list", "main"}, work));
    ASSERT_EQ(hashes.size(), 80u);
    auto pageOf = [&](const std::string& hash) {
        return static_cast<size_t>(std::ranges::find(hashes, hash) - hashes.begin()) / 20;
    };

    // Every git the server starts is logged with its arguments, and again once it has ended.
    const std::string gitLog = dir / "git-args.log";
    const std::string realGit = trimmed(RunProcess({"sh", "-c", "command -v git"}).out);
    testing::WriteFile(shims + "/git", "#!/bin/sh\necho \"start $*\" >>" + gitLog + "\n" + realGit +
                                           " \"$@\"\ncode=$?\necho \"end $*\" >>" + gitLog +
                                           "\nexit $code\n");
    // The commits of each signature check started, or ended, so far.
    auto checks = [&](std::string_view mark) {
        std::vector<std::vector<std::string>> found;
        if (!std::filesystem::exists(gitLog)) return found;
        for (const auto& line : gitcmd::splitLines(testing::ReadFile(gitLog))) {
            if (!line.starts_with(mark) || line.find("--no-walk=unsorted") == std::string::npos) {
                continue;
            }
            std::vector<std::string> commits;
            std::istringstream words(line);
            for (std::string word; words >> word;) {
                if (word.size() == 40 && word.find_first_not_of("0123456789abcdef") == word.npos) {
                    commits.push_back(word);
                }
            }
            found.push_back(commits);
        }
        return found;
    };
    // Waits for the background check of page `page`'s commits to end.
    auto checked = [&](size_t page) {
        return testing::WaitUntil("the check of page " + std::to_string(page + 1),
                                  std::chrono::seconds(60), [&] {
                                      size_t known = 0;
                                      for (const auto& check : checks("end")) {
                                          for (const auto& hash : check) {
                                              known += pageOf(hash) == page;
                                          }
                                      }
                                      return known == 20;
                                  });
    };
    auto server = serve({{"EXTRA_ALLOWED_SIGNERS_PATH", dir / "extra_signers"}});

    auto unescape = [](std::string s) {
        for (size_t at; (at = s.find("&amp;")) != std::string::npos;) s.replace(at, 5, "&");
        return s;
    };
    const size_t badges[][2] = {{20, 0}, {20, 0}, {20, 0}, {0, 20}};  // verified, unverified
    std::string path = "/long/commits/main";
    for (size_t page = 0; page < 4; ++page) {
        const size_t before = checks("start").size();
        auto shown = get(*server, path);
        ASSERT_EQ(shown.status, 200) << path;
        EXPECT_EQ(Count(shown.body, "sig-badge verified"), badges[page][0]) << path;
        EXPECT_EQ(Count(shown.body, "sig-badge unverified"), badges[page][1]) << path;
        EXPECT_EQ(Count(shown.body, "class=\"commit-item\""), 20u) << path;
        // A page reached through Older starts no check of its own commits.
        const auto started = checks("start");
        for (size_t i = before; i < started.size() && page > 0; ++i) {
            for (const auto& hash : started[i]) EXPECT_NE(pageOf(hash), page) << path;
        }
        path = unescape(Between(
            shown.body, "<div class=\"commit-cursor-next\"><a class=\"pagination-btn\" href=\"",
            "\""));
        if (page < 3) {
            ASSERT_TRUE(checked(page + 1));
        }
    }
    EXPECT_EQ(path, "");

    // Each commit was checked once, in a git of its own page's commits only.
    std::map<std::string, int> times;
    for (const auto& check : checks("start")) {
        ASSERT_FALSE(check.empty());
        for (const auto& hash : check) {
            ++times[hash];
            EXPECT_EQ(pageOf(hash), pageOf(check.front()));
        }
    }
    EXPECT_EQ(times.size(), 80u);
    for (const auto& [hash, n] : times) EXPECT_EQ(n, 1) << hash;
    EXPECT_EQ(server->Stop(), 0);
}

// One thread pushes commits whose diff names their own number while the page of the branch is
// read: every page's diff is the diff of its own Commit row.
TEST_F(Commits, ABranchMovingUnderThePage) {
    auto server = serve();
    const std::string work = dir / "race";
    datedGit.Must({"init", "-q", "--initial-branch=main", work});
    testing::WriteFile(work + "/n.txt", "n=0\n");
    datedGit.Must({"add", "-A"}, work);
    datedGit.Must({"commit", "-q", "-m", "n=0"}, work);
    const std::string remote =
        "http://admin:s3cret%20pass@127.0.0.1:" + std::to_string(server->Port()) + "/r";
    ASSERT_EQ(datedGit.Run({"push", "-q", remote, "main"}, work).status, 0);

    std::atomic<bool> done = false;
    std::thread pusher([&] {
        for (int i = 1; i <= 12; ++i) {
            testing::WriteFile(work + "/n.txt", "n=" + std::to_string(i) + "\n");
            datedGit.Run({"commit", "-q", "-a", "-m", "n=" + std::to_string(i)}, work);
            datedGit.Run({"push", "-q", remote, "main"}, work);
        }
        done = true;
    });
    int pages = 0;
    std::set<std::string> seen;
    while (!done || pages == 0) {
        auto page = get(*server, "/r/commit/main");
        ASSERT_EQ(page.status, 200);
        ++pages;
        std::string subject = Between(page.body, "<h2 class=\"commit-card-subject\">", "</h2>");
        std::string added = Between(page.body,
                                    "diff-row diff-row-add\"><span class=\"diff-ln\" "
                                    "data-new=\"1\"></span><span class=\"diff-code\">",
                                    "</span>");
        EXPECT_EQ(added, subject) << page.body;
        seen.insert(subject);
    }
    pusher.join();
    std::cout << pages << " pages over " << seen.size() << " commits\n";
    EXPECT_EQ(server->Stop(), 0);
}

// The shared fixture repository: a branch with a slash, an annotated tag, a long history.
TEST_F(Commits, FixtureRepository) {
    namespace fx = testing::fixture;
    auto made = fx::MakeRepo(bare("fx"));
    ASSERT_TRUE(made) << made.error().Message();
    auto server = serve();
    const std::string tip = datedGit.Must({"--git-dir=" + bare("fx"), "rev-parse", "main"});

    auto slash = get(*server, "/fx/commit/topic%2Fslash");
    ASSERT_EQ(slash.status, 200) << slash.body;
    EXPECT_THAT(
        slash.body,
        HasSubstr(
            R"(href="/fx/tree/topic%2Fslash" title="Browse tree at topic/slash">@ topic/slash</a>)"));
    EXPECT_THAT(slash.body, HasSubstr(R"(href="/fx/blob/topic%2Fslash/)"));

    // The page names the commit as it was asked for: an id by its first 7 characters, a name
    // with its steps whole, for its head alone may name another commit ("main~10") or none.
    auto id = [&](const std::string& rev) {
        return datedGit.Must({"--git-dir=" + bare("fx"), "rev-parse", rev});
    };
    datedGit.Must({"--git-dir=" + bare("fx"), "branch", "release-2.0", "main~3"});
    struct Case {
        std::string asked, escaped, shown, commit;
        bool files = true;  // its diff has files to link to (a merge's first-parent one has not)
    };
    const Case cases[] = {
        {"main~100", "main~100", "main~100", id("main~100")},
        {"HEAD^2", "HEAD%5E2", "HEAD^2", id("main^2")},
        {"release-2.0", "release-2.0", "release-2.0", id("main~3")},
        {id("main~5").substr(0, 7), id("main~5").substr(0, 7), id("main~5").substr(0, 7),
         id("main~5")},
        {id("main~6"), id("main~6"), id("main~6").substr(0, 7), id("main~6")},
        {"main", "main", "main", tip, false},
    };
    for (const auto& c : cases) {
        auto page = get(*server, "/fx/commit/" + c.escaped);
        ASSERT_EQ(page.status, 200) << c.asked;
        EXPECT_THAT(page.body, HasSubstr("<title>" + c.shown + " — fx — Vellumquire</title>"))
            << c.asked;
        EXPECT_THAT(page.body, HasSubstr("href=\"/fx/tree/" + c.escaped + "\" title=\"Browse tree at " +
                                         c.shown + "\">@ " + c.shown + "</a>"))
            << c.asked;
        EXPECT_THAT(page.body, HasSubstr(c.commit + "</code>")) << c.asked;
        if (c.files) {
            EXPECT_THAT(page.body, HasSubstr("title=\"View file at " + c.shown + "\">@ " + c.shown))
                << c.asked;
        }
    }

    auto tagged = get(*server, "/fx/commit/v1.0");
    EXPECT_THAT(tagged.body, HasSubstr(tip + "</code>"));
    EXPECT_THAT(tagged.body, Not(HasSubstr(std::string(fx::annotatedTagMessage))));
    EXPECT_THAT(tagged.body, HasSubstr(">Parents</span>"));

    auto [log, cold] = counted(*server, "/fx/commits/topic%2Fslash");
    EXPECT_EQ(log.status, 200);
    EXPECT_EQ(Count(log.body, "class=\"commit-item\""), 20u);
    EXPECT_THAT(log.body,
                HasSubstr(R"(<a class="pagination-btn" href="/fx/commits/topic%2Fslash?after=)"));
    auto [main, mainCold] = counted(*server, "/fx/commits/main");
    // Each page with an Older link has the page behind it checked in the background, and a
    // view of that page waits for its check: walking to the last page leaves no check running
    // whose git could land in the warm count.
    for (std::string next = "/fx/commits/main"; !next.empty();) {
        auto older = get(*server, next);
        ASSERT_EQ(older.status, 200) << next;
        next = Between(older.body,
                       "<div class=\"commit-cursor-next\"><a class=\"pagination-btn\" href=\"", "\"");
        for (size_t at; (at = next.find("&amp;")) != std::string::npos;) next.replace(at, 5, "&");
    }
    auto [mainWarm, warm] = counted(*server, "/fx/commits/main", true);
    EXPECT_EQ(warm, 0u);
    std::cout << "fixture log page: cold " << mainCold << " processes, warm " << warm << "\n";
    auto [page, pageCold] = counted(*server, "/fx/commit/main");
    auto [pageAgain, pageWarm] = counted(*server, "/fx/commit/main", true);
    EXPECT_EQ(pageWarm, 0u);
    std::cout << "fixture commit page: cold " << pageCold << " processes, warm " << pageWarm
              << "\n";
    EXPECT_EQ(server->Stop(), 0);
}

}  // namespace
}  // namespace vq
