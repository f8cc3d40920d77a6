// Git over smart HTTP, driven by the real git client and curl against an in-process server on
// a temporary data directory with a real database file.
#include "web/git_http.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>

#include "base/text.hpp"
#include "ci/runner.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "gitcmd/git.hpp"
#include "http/router.hpp"
#include "http/test_server.hpp"
#include "ratelimit/ratelimit.hpp"
#include "support/env.hpp"
#include "support/passwords.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace vq::web {
namespace {

using namespace std::chrono_literals;
using vq::http::testing::Curl;
using vq::http::testing::TestServer;
using vq::testing::ProcessResult;
using vq::testing::RunProcess;
using vq::testing::TempDir;

// Checks clones, fetches, pushes and their refusals end to end, comparing object ids on both sides
// of the connection. The fixture seeds bare repositories from work trees it keeps in a second
// temporary directory, adds their database rows and then starts the server. Tests act through that
// server, or change a bare repository directly and watch what the server makes of it. CI triggers
// arrive through a push hook, so a test that checks them builds its Triggers before its first push
// and takes them in order of arrival. Bodies written by hand cover requests the git client would
// not send by itself.
constexpr int64_t kMaxUpload = 64 * 1024;
// As the old id of a push command, forty zeros tell git that the ref does not exist yet and is to
// be created.
const std::string kZero(40, '0');

// The CI triggers the server started, as the runner saw them.
class Triggers {
public:
    // The hook captures this, so the object has to stay in place until the destructor takes the
    // hook away.
    Triggers() {
        ci::testing::SetPushHook([this](const std::string& repo, std::vector<ci::PushUpdate> u) {
            // The test's own thread reads the queue in Next and Count, so the hook changes it
            // under the same mutex.
            std::lock_guard lock(mu_);
            seen_.push_back({repo, std::move(u)});
            cv_.notify_all();
        });
    }
    // A Triggers is a local of the test body and goes before the fixture's server does, so the
    // hook must not be left pointing at it.
    ~Triggers() { ci::testing::SetPushHook(nullptr); }

    struct Trigger {
        std::string repo;
        std::vector<ci::PushUpdate> updates;
    };
    // The next trigger, waiting up to 30 seconds for it.
    std::optional<Trigger> Next() {
        std::unique_lock lock(mu_);
        // The predicate is tested before the first wait, so a trigger that came in before the call
        // is returned at once. A timeout gives nullopt, which ends the callers' loops.
        if (!cv_.wait_for(lock, vq::testing::Scaled(30s), [this] { return !seen_.empty(); })) return std::nullopt;
        auto t = std::move(seen_.front());
        seen_.erase(seen_.begin());
        return t;
    }
    // Counts the triggers that Next has not taken yet. It does not wait, so zero means that none
    // has arrived so far.
    size_t Count() {
        std::lock_guard lock(mu_);
        return seen_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Trigger> seen_;
};

class GitHTTPTest : public ::testing::Test {
protected:
    // The order matters: the configuration gives the paths for everything after it, the database
    // must be open before users and rows are added, and the server starts last, over finished
    // repositories.
    void SetUp() override {
        cfg.DataDir = data.Path();
        cfg.MaxUploadBytes = kMaxUpload;
        std::filesystem::create_directories(cfg.ReposDir());
        auto opened = db::Open(cfg.DBPath());
        ASSERT_TRUE(opened) << opened.error().Message();
        database = std::move(*opened);
        git = gitcmd::New(cfg);
        runner = ci::New(cfg, *database);

        // Both accounts are made by the same call, name and password apart. The tests count on
        // admin being the administrator and alice being a valid user without that right.
        addUser("admin", "s3cret");
        addUser("alice", "alicepw");
        // One repository uses SHA-1 ids and the other SHA-256, so the clone test covers both
        // object formats. The tip of pub is kept because later tests use it as the old id of their
        // pushes.
        mainID = seed("pub", "sha1", false);
        seed("priv", "sha256", true);
        // A row without a directory on disk: requests for it must be answered 404, like those for
        // a name with no row.
        ASSERT_TRUE(database->CreateRepo(ctx, "gone", std::nullopt, false, "main", db::NowISO()));

        server = startServer(limiter);
    }

    // Builds a server over the fixture's repositories and database with the limiter it is given. A
    // test that needs a tighter limit starts a second one this way, beside the fixture's own.
    std::unique_ptr<TestServer> startServer(ratelimit::Limiter& authLimiter) {
        http::Router router;
        // The frame's body limit: pushes are exempt.
        router.Use([](http::Handler next) -> http::Handler {
            return [next](http::ResponseWriter& w, http::Request& r) {
                // Testing the end of the path covers both /pub/git-receive-pack and
                // /pub.git/git-receive-pack. Fetch requests keep the limit, and it has to be set
                // before the next handler reads the body.
                if (!r.path.ends_with("/git-receive-pack")) r.SetBodyLimit(kMaxUpload);
                next(w, r);
            };
        });
        router.Group([&](http::Router& group) {
            GitHTTP{cfg, *database, *git, *runner, authLimiter}.Register(group);
        });
        return std::make_unique<TestServer>(router.ToHandler());
    }

    void addUser(const std::string& name, const std::string& password) {
        // ASSERT_TRUE leaves just this helper when it fails; SetUp carries on with the failure
        // recorded.
        ASSERT_TRUE(database->CreateUser(ctx, name, vq::testing::CheapPasswordHash(password),
                                         db::NowISO(), false, std::nullopt));
    }

    // The environment of every git client run: no configuration of the machine's own.
    ProcessResult gitClient(const std::vector<std::string>& args, const std::string& dir = "",
                            std::map<std::string, std::optional<std::string>> env = {}) {
        // insert leaves a key that is already there alone, so a value the caller passed in env
        // wins over the defaults below.
        env.insert({"HOME", home.Path()});
        env.insert({"GIT_CONFIG_NOSYSTEM", "1"});
        // Without a prompt, git fails at once when credentials are missing or refused instead of
        // waiting for input. The refused clones and pushes depend on that.
        env.insert({"GIT_TERMINAL_PROMPT", "0"});
        env.insert({"GIT_ASKPASS", std::nullopt});
        env.insert({"SSH_ASKPASS", std::nullopt});
        env.insert({"GIT_AUTHOR_NAME", "Tester"});
        env.insert({"GIT_AUTHOR_EMAIL", "tester@example.com"});
        env.insert({"GIT_COMMITTER_NAME", "Tester"});
        env.insert({"GIT_COMMITTER_EMAIL", "tester@example.com"});
        std::vector<std::string> argv = {"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProcess(argv, {.env = env, .dir = dir, .input = {}, .timeout = 120s});
    }

    std::string gitOut(const std::vector<std::string>& args, const std::string& dir = "") {
        auto result = gitClient(args, dir);
        // A failing command is recorded but does not stop the test, and whatever it printed is
        // still returned. Callers that cannot go on without success use gitClient and ASSERT on
        // the status.
        EXPECT_EQ(result.status, 0) << result.err;
        while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
        return result.out;
    }

    // A bare repository with a few commits and many branches (so that a clone's wants go
    // past the size at which git compresses its requests), and its row; the tip of main.
    std::string seed(const std::string& name, const std::string& format, bool isPrivate) {
        // The path comes from the same object the server is given, so both agree on where the
        // repository lies.
        std::string bare = git->RepoPath(name);
        gitOut({"init", "-q", "--bare", "--object-format=" + format, "-b", "main", bare});
        // The work tree is left in place after seeding: commitBehindTheServer and the gzip push
        // test find it again by this name.
        std::string work = home / ("seed-" + name);
        // Both ends need the same object format, since the push below cannot carry SHA-1 objects
        // into a SHA-256 repository.
        gitOut({"init", "-q", "--object-format=" + format, "-b", "main", work});
        for (int i = 0; i < 3; ++i) {
            vq::testing::WriteFile(work + "/file.txt", fmt::format("version {}\n", i));
            gitOut({"add", "file.txt"}, work);
            gitOut({"commit", "-q", "-m", fmt::format("commit {}", i)}, work);
        }
        // Written as loose refs: a git process for each would be most of the seeding.
        const std::string tip = gitOut({"rev-parse", "HEAD"}, work);
        std::filesystem::create_directories(work + "/.git/refs/heads/topic");
        for (int i = 0; i < 60; ++i) {
            // A loose ref is a file holding an id and a newline. The names run from 00 to 59 and
            // share the tip of main, so they add refs but no objects.
            vq::testing::WriteFile(
                fmt::format("{}/.git/refs/heads/topic/a-rather-long-branch-name-{:02}", work, i),
                tip + "\n");
        }
        // One push carries main and the sixty topic branches, 61 refs in all.
        gitOut({"push", "-q", bare, "refs/heads/*:refs/heads/*"}, work);
        EXPECT_TRUE(database->CreateRepo(ctx, name, std::nullopt, isPrivate, "main", db::NowISO()));
        return tip;
    }

    // One more commit on main of the seeded repository, pushed straight to the bare
    // directory; its id.
    std::string commitBehindTheServer(const std::string& name, const std::string& text) {
        // The push goes to a path on disk and not through HTTP, so the server handles no request
        // for it and drops no cache.
        std::string work = home / ("seed-" + name);
        // The text must differ from what file.txt holds, or git finds nothing to commit and exits
        // with an error.
        vq::testing::WriteFile(work + "/file.txt", text);
        gitOut({"commit", "-q", "-am", text}, work);
        gitOut({"push", "-q", git->RepoPath(name), "main"}, work);
        return gitOut({"rev-parse", "HEAD"}, work);
    }

    std::string url(const std::string& path, const std::string& user = "") const {
        // user is "name:password", placed before the host as git and curl accept it. The port is
        // that of the fixture's server; tests with a second server build their own address.
        std::string auth = user.empty() ? "" : user + "@";
        return fmt::format("http://{}127.0.0.1:{}{}", auth, server->Port(), path);
    }

    // curl's status code, then the body.
    std::pair<int, std::string> fetch(std::vector<std::string> args) {
        // curl prints the status on a line of its own after the body. With the last newline as the
        // split, "Not Found\n" followed by "\n404" gives 404 and "Not Found\n", so newlines inside
        // the body do no harm.
        args.insert(args.begin(), {"-w", "\n%{http_code}"});
        auto result = Curl(args);
        auto at = result.out.rfind('\n');
        // Status 0 stands for no answer. curl itself prints 000 when it got no response, which
        // atoi also turns into 0.
        if (at == std::string::npos) return {0, result.out};
        return {std::atoi(result.out.c_str() + at + 1), result.out.substr(0, at)};
    }

    Context ctx = Context::Background();
    TempDir data;
    TempDir home;
    config::Config cfg;
    std::unique_ptr<db::DB> database;
    std::unique_ptr<gitcmd::Git> git;
    std::unique_ptr<ci::Runner> runner;
    // A million authentications a minute is more than the tests come near, so this limiter stays
    // out of their way.
    ratelimit::Limiter limiter{1000000, 60s};
    // Declared after the database, git, the runner and the limiter. Members are destroyed in
    // reverse order, so the server goes before the objects its handlers were given.
    std::unique_ptr<TestServer> server;
    std::string mainID;
};

TEST_F(GitHTTPTest, ClonesAndFetchesPublicAndPrivateRepositories) {
    struct Case {
        std::string repo;
        std::string user;
        std::string suffix;
        std::string protocol;
    };
    // Each repository is reached once with the .git suffix and once without, and once by each
    // protocol version.
    std::vector<Case> cases = {
        {"pub", "", ".git", "0"},
        {"pub", "", "", "2"},
        {"priv", "admin:s3cret", "", "0"},
        {"priv", "admin:s3cret", ".git", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.repo + c.suffix + " protocol " + c.protocol);
        std::string clone = home / ("clone-" + c.repo + c.suffix + c.protocol);
        std::string remote = url("/" + c.repo + c.suffix, c.user);
        // Both traces go to standard error, where the checks below look for the protocol version
        // and the request's encoding.
        auto cloned = gitClient({"-c", "protocol.version=" + c.protocol, "clone", remote, clone},
                                "", {{"GIT_TRACE_PACKET", "1"}, {"GIT_TRACE_CURL", "1"}});
        ASSERT_EQ(cloned.status, 0) << cloned.err;
        // A version 2 server announces itself in a packet of its own; an older answer starts with
        // the refs, so the text is absent.
        bool v2 = cloned.err.find("< version 2") != std::string::npos;
        EXPECT_EQ(v2, c.protocol == "2");
        // Sixty wants do not fit in 1 KiB, so git compressed the request.
        EXPECT_NE(cloned.err.find("Content-Encoding: gzip"), std::string::npos);
        EXPECT_EQ(gitOut({"rev-parse", "origin/main"}, clone),
                  gitOut({"rev-parse", "main"}, git->RepoPath(c.repo)));
        auto branches = gitOut({"branch", "-r"}, clone);
        // main and sixty topics make 61 lines, and gitOut strips the last newline, which leaves
        // 60. A line for origin/HEAD may add one more, hence at least and not exactly.
        EXPECT_GE(std::count(branches.begin(), branches.end(), '\n'), 60);

        // The commit is made after the clone, so the fetch has something to bring. Protocol and
        // suffix make the text different in each round on the same repository.
        std::string next = commitBehindTheServer(c.repo, "fetched " + c.protocol + c.suffix);
        auto fetched = gitClient({"-c", "protocol.version=" + c.protocol, "fetch", "-q"}, clone);
        ASSERT_EQ(fetched.status, 0) << fetched.err;
        EXPECT_EQ(gitOut({"rev-parse", "origin/main"}, clone), next);
    }

    // A private repository is not shown without the administrator's credentials.
    for (std::string user : {"", "admin:wrong", "alice:alicepw"}) {
        auto refused = gitClient({"clone", url("/priv", user), home / "refused"});
        EXPECT_NE(refused.status, 0) << user;
        // A refused clone must leave no objects behind, and the next round uses the same target
        // directory.
        EXPECT_FALSE(std::filesystem::exists(home / "refused/.git/objects/pack"));
    }
}

TEST_F(GitHTTPTest, AdministratorPushesChunkedPastTheUploadLimit) {
    // Set up before the push, so that no trigger can pass unseen.
    Triggers triggers;
    std::string clone = home / "pusher";
    gitOut({"clone", "-q", url("/pub"), clone});
    // Warm the branch cache, which the push must drop.
    auto before = git->Branches(ctx, "pub");
    ASSERT_TRUE(before);

    // The fixed seed gives the same bytes on each run. Random bytes hardly compress, so the pack
    // stays close to 1048576 bytes, sixteen times the upload limit of 65536.
    std::mt19937 rng(3);
    std::string noise(1 << 20, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    vq::testing::WriteFile(clone + "/noise.bin", noise);
    gitOut({"add", "noise.bin"}, clone);
    gitOut({"commit", "-q", "-m", "a megabyte of noise"}, clone);
    std::string tip = gitOut({"rev-parse", "HEAD"}, clone);
    gitOut({"tag", "v1"}, clone);

    std::string remote = url("/pub", "admin:s3cret");
    // A pack larger than http.postBuffer makes git send the body in chunks with no length given.
    // The refspecs update main, create a tag and a branch, and delete a topic branch in a single
    // push.
    auto pushed =
        gitClient({"-c", "http.postBuffer=65536", "push", remote, "main", "v1",
                   "main:refs/heads/feature", ":refs/heads/topic/a-rather-long-branch-name-00"},
                  clone, {{"GIT_TRACE_CURL", "1"}});
    // The curl trace of a megabyte is long, so a failure shows its last 4000 bytes at most.
    ASSERT_EQ(pushed.status, 0) << pushed.err.substr(
        pushed.err.size() > 4000 ? pushed.err.size() - 4000 : 0);
    EXPECT_NE(pushed.err.find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_EQ(gitOut({"rev-parse", "main"}, git->RepoPath("pub")), tip);

    auto after = git->Branches(ctx, "pub");
    ASSERT_TRUE(after);
    // feature was created after the first Branches call, so a list still served from the cache
    // would lack it.
    EXPECT_NE(std::find(after->begin(), after->end(), "feature"), after->end());

    // A body too large for one buffer is preceded by a probe with no commands; its
    // trigger carries no updates.
    auto trigger = triggers.Next();
    while (trigger && trigger->updates.empty()) trigger = triggers.Next();
    ASSERT_TRUE(trigger);
    EXPECT_EQ(trigger->repo, "pub");
    std::vector<std::string> refs;
    for (const auto& u : trigger->updates) {
        refs.push_back(u.Ref);
        EXPECT_EQ(u.NewID.size(), 40u);
    }
    std::sort(refs.begin(), refs.end());
    // The push had four commands but three refs are expected: the deleted topic branch is not
    // among a trigger's updates. Sorting keeps the check free of their order.
    EXPECT_EQ(refs,
              (std::vector<std::string>{"refs/heads/feature", "refs/heads/main", "refs/tags/v1"}));
}

TEST_F(GitHTTPTest, RefusedPushes) {
    std::string clone = home / "refused";
    gitOut({"clone", "-q", url("/pub"), clone});
    vq::testing::WriteFile(clone + "/new.txt", "new\n");
    gitOut({"add", "new.txt"}, clone);
    gitOut({"commit", "-q", "-m", "not allowed"}, clone);
    // In turn: no credentials, a wrong password, a valid user who is not the administrator, and an
    // unknown name with the administrator's password.
    for (std::string user : {"", "admin:wrong", "alice:alicepw", "nobody:s3cret"}) {
        auto pushed = gitClient({"push", url("/pub", user), "main"}, clone);
        EXPECT_NE(pushed.status, 0) << user;
    }
    EXPECT_EQ(gitOut({"rev-parse", "main"}, git->RepoPath("pub")), mainID);

    // Credentials come before the lookup on a push.
    struct Case {
        std::string path;
        std::vector<std::string> auth;
        int status;
    };
    // A caller who is not the administrator gets 401 for a missing repository too, and so does not
    // learn whether it exists; the administrator gets 404. The last case writes its own header
    // with the scheme in lower case and expects 401.
    std::vector<Case> cases = {
        {"/missing/git-receive-pack", {}, 401},
        {"/missing/git-receive-pack", {"-u", "alice:alicepw"}, 401},
        {"/missing/git-receive-pack", {"-u", "admin:s3cret"}, 404},
        {"/gone/git-receive-pack", {"-u", "admin:s3cret"}, 404},
        {"/pub/git-receive-pack", {"-H", "Authorization: basic YWRtaW46czNjcmV0"}, 401},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.auth;
        // --data-binary makes curl send a POST. The body 0000 is a flush packet, an empty list of
        // commands.
        args.insert(args.end(), {"--data-binary", "0000", url(c.path)});
        auto [status, body] = fetch(args);
        EXPECT_EQ(status, c.status) << c.path;
    }
}

TEST_F(GitHTTPTest, AdvertisementsAndTheirRefusals) {
    struct Case {
        std::string path;
        std::vector<std::string> args;
        int status;
        std::string bodyStart;
    };
    // Each answer opens with a packet whose four hex digits count themselves too: "#
    // service=git-upload-pack\n" has 26 bytes, and 26 + 4 = 30 is 001e. The misspelt service on a
    // missing repository gives 400 and not 404, so the service is checked before the lookup.
    std::vector<Case> cases = {
        {"/pub/info/refs?service=git-upload-pack",
         {},
         200,
         std::string("001e# service=git-upload-pack\n0000")},
        {"/pub.git/info/refs?service=git-upload-pack",
         {},
         200,
         "001e# service=git-upload-pack\n0000"},
        {"/pub/info/refs", {}, 400, "Bad Request\n"},
        {"/missing/info/refs?service=git-upload-packs", {}, 400, "Bad Request\n"},
        {"/pub/info/refs?service=git-receive-pack", {}, 401, "Unauthorized"},
        {"/pub/info/refs?service=git-receive-pack",
         {"-u", "admin:s3cret"},
         200,
         "001f# service=git-receive-pack\n0000"},
        {"/priv/info/refs?service=git-upload-pack", {}, 401, "Unauthorized"},
        {"/priv/info/refs?service=git-upload-pack", {"-u", "admin:s3cret"}, 200, "001e#"},
        {"/gone/info/refs?service=git-upload-pack", {}, 404, "Not Found\n"},
        {"/missing/info/refs?service=git-upload-pack", {}, 404, "Not Found\n"},
        {"/a..b/info/refs?service=git-upload-pack", {}, 404, "Not Found\n"},
        {"/gone/git-upload-pack", {"--data-binary", "0000"}, 404, "Not Found\n"},
        {"/priv/git-upload-pack", {"--data-binary", "0000"}, 401, "Unauthorized"},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        // -D - writes the response headers to standard output ahead of the body, so the first
        // blank line divides the two.
        args.insert(args.end(), {"-D", "-", url(c.path)});
        auto [status, response] = fetch(args);
        EXPECT_EQ(status, c.status) << c.path;
        auto at = response.find("\r\n\r\n");
        ASSERT_NE(at, std::string::npos) << c.path;
        std::string head = response.substr(0, at);
        std::string body = response.substr(at + 4);
        EXPECT_TRUE(body.starts_with(c.bodyStart)) << c.path << ": " << body.substr(0, 80);
        if (c.status == 401) {
            // The header block is lowered first, since header names may come in either case.
            EXPECT_NE(ToLowerASCII(head).find("www-authenticate: basic realm=\"vellumquire\""),
                      std::string::npos)
                << head;
        }
        if (c.status == 200) {
            // An advertisement lists the refs of the moment, so a cached copy could show a client
            // old tips.
            EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
            EXPECT_NE(head.find("-advertisement"), std::string::npos);
        }
    }
}

// A receive-pack request written by hand: the commands and a pack of what they need.
struct Command {
    // The id the sender believes the ref has. git refuses the update if the ref has moved since.
    std::string oldID;
    std::string newID;
    std::string ref;
};
// Frames each command as a packet, its length in four hex digits. A first command for
// refs/heads/main has 97 bytes of ids, spaces and name, 14 for NUL and capability and 1 for the
// newline; 112 + 4 = 116 gives 0074.
std::string pushBody(const std::vector<Command>& commands, const std::string& pack) {
    std::string body;
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto& c = commands[i];
        std::string line = c.oldID + " " + c.newID + " " + c.ref;
        // Capabilities follow a NUL on the first command alone. The NUL is built by count because
        // a "\0" literal would be taken as an empty string.
        if (i == 0) line += std::string(1, '\0') + "report-status";
        line += "\n";
        body += fmt::format("{:04x}{}", line.size() + 4, line);
    }
    // The flush packet ends the commands; what follows it is the raw pack, without packet framing.
    return body + "0000" + pack;
}

TEST_F(GitHTTPTest, GzipBodiesAreDecodedBeforeGitAndTheCapture) {
    Triggers triggers;
    std::string work = home / "seed-pub";
    std::string next = commitBehindTheServer("pub", "local only");
    // Take the commit back out of the server's repository, so the push brings it.
    gitOut({"update-ref", "refs/heads/main", mainID}, git->RepoPath("pub"));
    // With --revs the revisions come from standard input: next without what mainID reaches leaves
    // the new commit, its tree and its file.
    auto pack =
        RunProcess({"git", "pack-objects", "--stdout", "--revs", "-q"},
                   {.env = {}, .dir = work, .input = next + "\n^" + mainID + "\n", .timeout = 60s});
    ASSERT_EQ(pack.status, 0) << pack.err;
    // Both commands point at the same new commit, so one pack serves the update of main and the
    // creation of zipped.
    vq::testing::WriteFile(home / "push.body", pushBody({{mainID, next, "refs/heads/main"},
                                                         {kZero, next, "refs/heads/zipped"}},
                                                        pack.out));
    ASSERT_EQ(RunProcess({"gzip", "-k", home / "push.body"}).status, 0);

    // The odd spelling GZip is deliberate input: the encoding's name must be matched regardless of
    // case.
    auto [status, body] =
        fetch({"-u", "admin:s3cret", "-H", "Content-Encoding: GZip", "--data-binary",
               "@" + (home / "push.body.gz"), url("/pub/git-receive-pack")});
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find("unpack ok"), std::string::npos) << body;
    EXPECT_EQ(gitOut({"rev-parse", "zipped"}, git->RepoPath("pub")), next);
    auto trigger = triggers.Next();
    ASSERT_TRUE(trigger);
    // The updates come from the commands in the body, so finding both, in the order sent, shows
    // they were read from the decoded bytes.
    ASSERT_EQ(trigger->updates.size(), 2u);
    EXPECT_EQ(trigger->updates[0].Ref, "refs/heads/main");
    EXPECT_EQ(trigger->updates[0].NewID, next);
    EXPECT_EQ(trigger->updates[1].Ref, "refs/heads/zipped");

    // A fetch request compressed by hand.
    std::string want = "want " + next + "\n";
    // The want line has 46 bytes, and 46 + 4 = 50 gives 0032. A flush packet and done follow with
    // no have lines, so git answers with a full pack.
    vq::testing::WriteFile(home / "fetch.body",
                           fmt::format("{:04x}{}00000009done\n", want.size() + 4, want));
    ASSERT_EQ(RunProcess({"gzip", "-k", home / "fetch.body"}).status, 0);
    auto [fetchStatus, fetchBody] =
        fetch({"-H", "Content-Encoding: gzip", "--data-binary", "@" + (home / "fetch.body.gz"),
               url("/pub/git-upload-pack")});
    EXPECT_EQ(fetchStatus, 200);
    EXPECT_NE(fetchBody.find("PACK"), std::string::npos);

    // Not gzip at all: refused before git runs.
    for (std::string path : {"/pub/git-upload-pack", "/pub/git-receive-pack"}) {
        // The four bytes are no gzip header, so the body is turned down with 400 even for the
        // administrator.
        auto [badStatus, badBody] = fetch({"-u", "admin:s3cret", "-H", "Content-Encoding: gzip",
                                           "--data-binary", "0000", url(path)});
        EXPECT_EQ(badStatus, 400) << path;
        EXPECT_EQ(badBody, "Bad Request\n");
    }
}

// A compressed negotiation counts against the body limit as git reads it, decoded: a few
// kilobytes of gzip can hold gigabytes of "have" lines.
TEST_F(GitHTTPTest, GzipFetchesAreBoundOnceDecoded) {
    auto pkt = [](const std::string& line) {
        return fmt::format("{:04x}{}", line.size() + 4, line);
    };
    for (const std::string version : {"0", "2"}) {
        // Each have packet is 50 bytes long: 200 of them make 10000, within the limit of 65536,
        // and 100000 make 5000000, far past it.
        for (const size_t haves : {200, 100000}) {
            SCOPED_TRACE(version + " with " + std::to_string(haves) + " haves");
            // Version 2 names its command first, puts a 0001 delimiter before the arguments and
            // ends with a flush. Version 0 has the flush after the wants instead.
            std::string body = version == "2" ? pkt("command=fetch\n") + "0001" : "";
            body += pkt("want " + mainID + "\n") + (version == "2" ? "" : "0000");
            // The repeated id is one the repository does not have, so nothing is found in common,
            // and identical lines compress to very little.
            for (size_t i = 0; i < haves; ++i) body += pkt("have " + std::string(40, '1') + "\n");
            body += pkt("done\n") + (version == "2" ? "0000" : "");
            vq::testing::WriteFile(home / "haves", body);
            // The four rounds share one file name; -f lets gzip overwrite the haves.gz of the
            // round before.
            ASSERT_EQ(RunProcess({"gzip", "-f", home / "haves"}).status, 0);
            // The compressed file must itself fit the limit, or a 413 would say nothing about the
            // decoded size.
            ASSERT_LT(std::filesystem::file_size(home / "haves.gz"), uintmax_t(kMaxUpload));
            auto [status, answer] =
                fetch({"-H", "Content-Encoding: gzip", "-H", "Git-Protocol: version=" + version,
                       "--data-binary", "@" + (home / "haves.gz"), url("/pub/git-upload-pack")});
            if (body.size() <= size_t(kMaxUpload)) {
                EXPECT_EQ(status, 200);
                EXPECT_NE(answer.find("PACK"), std::string::npos);
            } else {
                EXPECT_EQ(status, 413);
                EXPECT_EQ(answer, "Request Entity Too Large\n");
            }
        }
    }
}

TEST_F(GitHTTPTest, FailedPushDropsTheCacheAndTriggersNothing) {
    Triggers triggers;
    // Fills the branch cache, so that the listing after the failed pushes shows whether it was
    // dropped.
    auto before = git->Branches(ctx, "pub");
    ASSERT_TRUE(before);
    // A branch made behind the server's back shows only once the cache is dropped.
    gitOut({"branch", "behind", "main"}, git->RepoPath("pub"));

    // A damaged gzip stream: the header reads, the data does not.
    std::string body = pushBody({{mainID, std::string(40, 'f'), "refs/heads/main"}}, "PACK");
    vq::testing::WriteFile(home / "bad.body", body + std::string(5000, 'x'));
    ASSERT_EQ(RunProcess({"gzip", "-k", home / "bad.body"}).status, 0);
    std::string zipped = vq::testing::ReadFile(home / "bad.body.gz");
    // Starts at byte 20, past the ten-byte gzip header and the stored name "bad.body" with its
    // NUL, 19 bytes together. It stops before the eight bytes of checksum and length, so only
    // compressed data is damaged.
    for (size_t i = 20; i < zipped.size() - 8; i += 7) zipped[i] = static_cast<char>(~zipped[i]);
    vq::testing::WriteFile(home / "bad.body.gz", zipped);
    auto [status, response] =
        fetch({"-u", "admin:s3cret", "-H", "Content-Encoding: gzip", "--data-binary",
               "@" + (home / "bad.body.gz"), url("/pub/git-receive-pack")});
    // A body whose gzip header reads is answered 200 even though its data is broken, unlike one
    // that is not gzip at all, which gets 400.
    EXPECT_EQ(status, 200);

    // Garbage instead of a pack: git fails, the client still sees its report.
    auto [garbageStatus, report] =
        fetch({"-u", "admin:s3cret", "--data-binary",
               pushBody({{mainID, std::string(40, 'f'), "refs/heads/main"}}, "PACK-not-really"),
               url("/pub/git-receive-pack")});
    // A push that git rejects is still a 200 over HTTP; the failure is told in the report in the
    // body.
    EXPECT_EQ(garbageStatus, 200);

    auto after = git->Branches(ctx, "pub");
    ASSERT_TRUE(after);
    // behind was made directly on disk after the cache was filled, so it appears here only if a
    // failed push drops the cache as well.
    EXPECT_NE(std::find(after->begin(), after->end(), "behind"), after->end());
    EXPECT_EQ(gitOut({"rev-parse", "main"}, git->RepoPath("pub")), mainID);

    // A push with no commands succeeds; its trigger is the first and only one.
    auto [emptyStatus, emptyReport] =
        fetch({"-u", "admin:s3cret", "--data-binary", "0000", url("/pub/git-receive-pack")});
    EXPECT_EQ(emptyStatus, 200);
    // The garbage push named one command, this one names none, so the empty list tells them apart.
    // Next takes the trigger out of the queue, and the count must then be zero.
    auto trigger = triggers.Next();
    ASSERT_TRUE(trigger);
    EXPECT_TRUE(trigger->updates.empty());
    EXPECT_EQ(triggers.Count(), 0u);
}

TEST_F(GitHTTPTest, EleventhAuthenticationInAMinuteIsRefused) {
    // Declared before the server that uses it, so it is destroyed after it.
    ratelimit::Limiter tight(10, 60s);
    auto limited = startServer(tight);
    // Asking for the receive-pack service needs credentials even on a public repository, so each
    // request costs one authentication.
    std::string refs =
        fmt::format("http://127.0.0.1:{}/pub/info/refs?service=git-receive-pack", limited->Port());
    for (int i = 0; i < 10; ++i) {
        auto [status, body] = fetch({"-u", "admin:s3cret", refs});
        EXPECT_EQ(status, 200) << i;
    }
    // The password is right this time too: the limit counts successful authentications, not just
    // failed ones.
    auto [status, body] = fetch({"-u", "admin:s3cret", refs});
    EXPECT_EQ(status, 429);
    EXPECT_EQ(body, "Too many requests. Please slow down.");
    // Public fetches spend nothing.
    auto [publicStatus, publicBody] = fetch({fmt::format(
        "http://127.0.0.1:{}/pub/info/refs?service=git-upload-pack", limited->Port())});
    // The allowance is used up by now, and a request that needs no authentication still gets
    // through.
    EXPECT_EQ(publicStatus, 200);
}

TEST_F(GitHTTPTest, GitThatCannotStartAnswers500) {
    TempDir empty;
    // The server runs in this process, so it looks for git on the changed PATH and finds none.
    // curl could not be found there either, which is why the request goes through RawClient.
    vq::testing::ScopedEnv env{{"PATH", empty.Path()}};
    http::testing::RawClient client(server->Port());
    ASSERT_TRUE(client.Connected());
    // Content-Length matches the four bytes of the body, and Connection: close makes the server
    // end the connection, which is what ReadToEnd waits for.
    ASSERT_TRUE(
        client.Send("POST /pub/git-upload-pack HTTP/1.1\r\nHost: x\r\n"
                    "Content-Length: 4\r\nConnection: close\r\n\r\n0000"));
    std::string response = client.ReadToEnd();
    EXPECT_TRUE(response.starts_with("HTTP/1.1 500 ")) << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\nGit backend error\n")) << response;
}

}  // namespace
}  // namespace vq::web
