// CI runs end to end: the built binary on a private podman service, the real git pushing
// pipeline files over HTTP, and the state read back with sqlite3 and the engine's own API.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/text.hpp"
#include "ci/runner.hpp"
#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/wait.hpp"

namespace vq {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using testing::kAdminPassword;
using ::testing::Not;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunProcess;
using testing::ServerProcess;
using ::testing::StartsWith;
using testing::WriteFile;

const std::string kHarness = testing::SourceDir() + "/scripts/ci-engine";

ProcessOptions slowly() {
    ProcessOptions o;
    o.timeout = 180s;
    return o;
}

ProcessResult git(const std::vector<std::string>& args, const std::string& dir = "") {
    return testing::Git(args, dir, {}, "", slowly().timeout);
}

// Polls until `done` holds; false after four minutes (the machine may be loaded).
template <class F>
bool waitUntil(F done) {
    const auto giveUp = vq::testing::Deadline(240s).At();
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

class RunsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Under /tmp: the socket's path must fit a unix address.
        char tmpl[] = "/tmp/vq-runs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        std::string registry = ReadFile(testing::EngineImagesDir() + "/registry.addr");
        while (!registry.empty() && registry.back() == '\n') registry.pop_back();
        ASSERT_FALSE(registry.empty()) << "the ci-engine-images fixture has not run";
        auto started = RunProcess({kHarness, "start", root + "/svc", registry}, slowly());
        ASSERT_EQ(started.status, 0) << started.err;
        socket = root + "/svc/podman.sock";

        data = root + "/data";
        auto init = testing::InitDataDir(data);
        ASSERT_EQ(init.status, 0) << init.err;
        ASSERT_EQ(
            git({"init", "-q", "--bare", "--initial-branch=main", data + "/repos/app.git"}).status,
            0);
        work = root + "/work";
        ASSERT_EQ(git({"init", "-q", "--initial-branch=main", work}).status, 0);
    }
    void TearDown() override {
        server.reset();
        auto stopped = RunProcess({kHarness, "stop", root + "/svc"}, slowly());
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    void serve(std::map<std::string, std::optional<std::string>> extra = {}) {
        std::map<std::string, std::optional<std::string>> env = {{"DATA_DIR", data},
                                                                 {"CI_DOCKER_SOCKET", socket},
                                                                 {"CI_NETWORK", "host"},
                                                                 {"RATE_LIMIT_DISABLED", "1"}};
        for (auto& [k, v] : extra) env[k] = v;
        server =
            std::make_unique<ServerProcess>(testing::Binary(), testing::ServeOptions{.env = env});
        ASSERT_TRUE(server->Ready()) << server->Err();
    }
    // The id the server keeps in its data directory and puts in its containers' names.
    std::string serverID() const { return std::string(TrimSpace(ReadFile(data + "/ci-server-id"))); }
    std::string remote() const {
        return "http://admin:s3cret%20pass@127.0.0.1:" + std::to_string(server->Port()) + "/app";
    }

    // A commit on `branch` holding only `files`; a new branch starts without a parent.
    std::string commit(const std::string& branch, const std::map<std::string, std::string>& files) {
        bool exists =
            git({"rev-parse", "-q", "--verify", "refs/heads/" + branch}, work).status == 0;
        if (exists) {
            EXPECT_EQ(git({"checkout", "-q", branch}, work).status, 0);
        } else {
            EXPECT_EQ(git({"checkout", "-q", "--orphan", branch}, work).status, 0);
        }
        git({"rm", "-rqf", "--cached", "--ignore-unmatch", "."}, work);
        git({"clean", "-qfdx"}, work);
        for (const auto& [name, content] : files) WriteFile(work + "/" + name, content);
        EXPECT_EQ(git({"add", "-A"}, work).status, 0);
        auto made = git({"commit", "-q", "--allow-empty", "-m", branch}, work);
        EXPECT_EQ(made.status, 0) << made.err;
        return std::string(TrimSpace(git({"rev-parse", "HEAD"}, work).out));
    }
    std::string pipelineCommit(const std::string& branch, const std::string& pipeline) {
        return commit(branch, {{".vellumquire-ci.toml", pipeline}, {"README", "hello\n"}});
    }
    ProcessResult push(const std::vector<std::string>& refspecs) {
        std::vector<std::string> args = {"push", "-q", remote()};
        args.insert(args.end(), refspecs.begin(), refspecs.end());
        return git(args, work);
    }

    std::string sql(const std::string& query) {
        auto r = RunProcess({"sqlite3", "-cmd", ".timeout 10000", data + "/vellumquire.db", query});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    int64_t number(const std::string& query) {
        auto text = TrimSpace(sql(query));
        return text.empty() ? -1 : std::stoll(std::string(text));
    }
    int64_t runOf(const std::string& branch) {
        return number("SELECT max(id) FROM ci_runs WHERE commit_branch = '" + branch + "'");
    }
    std::string status(int64_t run) {
        return std::string(
            TrimSpace(sql(fmt::format("SELECT status FROM ci_runs WHERE id = {}", run))));
    }
    bool allFinished() {
        return number(
                   "SELECT count(*) FROM ci_runs WHERE status IN "
                   "('pending', 'queued', 'running')") == 0;
    }
    // "name|status|log" per step, in order.
    std::vector<std::string> steps(int64_t run) {
        auto out = json::parse(
            sql(fmt::format("SELECT json_group_array(name || '|' || status || '|' || log) FROM "
                            "(SELECT * FROM ci_steps WHERE run_id = {} ORDER BY id)",
                            run)));
        return out.get<std::vector<std::string>>();
    }
    json engine(const std::string& path) {
        auto r = RunProcess({"curl", "-sS", "--unix-socket", socket, "http://engine" + path});
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out, nullptr, false);
    }
    std::vector<std::string> ciContainers() {
        std::vector<std::string> names;
        for (const auto& c : engine("/containers/json?all=true")) {
            for (const auto& n : c["Names"]) names.push_back(n.get<std::string>());
        }
        return names;
    }
    std::vector<std::string> volumes() {
        std::vector<std::string> names;
        auto doc = engine("/volumes");
        auto list = doc.is_object() ? doc["Volumes"] : doc;
        if (!list.is_array()) return names;
        for (const auto& v : list) names.push_back(v["Name"].get<std::string>());
        return names;
    }

    std::string root, socket, data, work;
    std::unique_ptr<ServerProcess> server;
};

const std::string kImage = "image = \"vq-test.invalid/busybox\"\n";

TEST_F(RunsTest, PipelinesOfEveryKind) {
    serve({{"CI_MAX_CONCURRENT", "3"}});
    struct Case {
        std::string branch;
        std::string pipeline;
        std::string runStatus;
        std::vector<std::string> steps;  // a log ending in "..." is matched as a prefix
    };
    const std::string setupOK = "pipeline setup|success|";
    const std::vector<Case> cases = {
        {"ok",
         kImage + "[[steps]]\nname = \"hi\"\nrun_sh = \"echo hi; echo data > /tmp/out.txt\"\n"
                  "publish_file = \"/tmp/out.txt\"\n",
         "success",
         {setupOK, "hi|success|hi\n"}},
        {"cond",
         kImage + "[[steps]]\nname = \"c\"\nrun_if = \"exit 1\"\nrun_sh = \"echo no\"\n",
         "success",
         {setupOK, "c|skipped|Skipped: condition not met"}},
        {"fail",
         kImage + "[[steps]]\nname = \"bad\"\nrun_sh = \"echo bad; exit 3\"\n"
                  "[[steps]]\nname = \"cleanup\"\nalways = true\nrun_sh = \"echo cleanup\"\n"
                  "[[steps]]\nname = \"after\"\nrun_sh = \"echo after\"\n",
         "failure",
         {setupOK, "bad|failure|bad\n", "cleanup|success|cleanup\n",
          "after|skipped|Skipped: previous step failed"}},
        {"warn",
         kImage + "[[steps]]\nname = \"w\"\nwarn_on_fail = true\nrun_sh = \"exit 1\"\n"
                  "[[steps]]\nname = \"next\"\nrun_sh = \"echo next\"\n",
         "warning",
         {setupOK, "w|warning|", "next|success|next\n"}},
        // The bound leaves room for a loaded engine to start the shell, so "before" is printed.
        {"slow",
         kImage + "[[steps]]\nname = \"s\"\ntimeout = 10\n"
                  "run_sh = \"echo x > /tmp/a.txt; echo before; sleep 30\"\n"
                  "publish_file = \"/tmp/a.txt\"\n"
                  "[[steps]]\nname = \"later\"\nalways = true\nrun_sh = \"echo later\"\n",
         "failure",
         {setupOK, "s|failure|before\nStep timed out after 10s\n",
          "later|skipped|Skipped: previous step failed"}},
        {"invalid",
         kImage + "memory_limit = \"lots\"\n[[steps]]\nname = \"x\"\nrun_sh = \"true\"\n",
         "failure",
         {"pipeline setup|failure|Error: invalid .vellumquire-ci.toml: memory_limit \"lots\" is "
          "not a size. Use a number with an optional K, M or G suffix.\n"}},
        {"unknown",
         "image = \"vq-test.invalid/nosuch\"\n[[steps]]\nname = \"x\"\nrun_sh = \"true\"\n",
         "failure",
         {"pipeline setup|failure|Error: failed to pull image vq-test.invalid/nosuch...",
          "x|skipped|Skipped: run failed"}},
        // A cache the engine could not mount is refused before any volume is made.
        {"cacherel",
         kImage + "cache = [\"rel/cache\"]\n[[steps]]\nname = \"x\"\nrun_sh = \"true\"\n",
         "failure",
         {"pipeline setup|failure|Error: invalid .vellumquire-ci.toml: cache path \"rel/cache\" "
          "must be an absolute path.\n"}},
        {"cacheroot",
         kImage + "cache = [\"/\"]\n[[steps]]\nname = \"x\"\nrun_sh = \"true\"\n",
         "failure",
         {"pipeline setup|failure|Error: invalid .vellumquire-ci.toml: cache path \"/\" is the "
          "root directory. Cache a directory below it.\n"}},
        {"cachedup",
         kImage + "cache = [\"/dup\", \"/dup/\"]\n[[steps]]\nname = \"x\"\nrun_sh = \"true\"\n",
         "failure",
         {"pipeline setup|failure|Error: invalid .vellumquire-ci.toml: cache paths \"/dup\" and "
          "\"/dup/\" name the same directory. List it once.\n"}},
        {"cachegood",
         kImage + "cache = [\"/cache\"]\n[[steps]]\nname = \"x\"\nrun_sh = \"ls -d /cache\"\n",
         "success",
         {setupOK, "x|success|/cache\n"}},
        {"clear",
         kImage + "clone_project_to = \"/src\"\n"
                  "[[steps]]\nname = \"dirty\"\nrun_sh = \"touch /src/junk; ls -A /src\"\n"
                  "[[steps]]\nname = \"clean\"\nclear = true\nrun_sh = \"ls -A /src\"\n",
         "success",
         {setupOK, "dirty|success|.vellumquire-ci.toml\nREADME\njunk\n",
          "clean|success|.vellumquire-ci.toml\nREADME\n"}},
    };
    std::vector<std::string> refspecs;
    for (const auto& c : cases) {
        pipelineCommit(c.branch, "on = { push = true }\n" + c.pipeline);
        refspecs.push_back(c.branch);
    }
    commit("nofile", {{"README", "no pipeline\n"}});
    refspecs.push_back("nofile");
    auto pushed = push(refspecs);
    ASSERT_EQ(pushed.status, 0) << pushed.err;

    ASSERT_TRUE(waitUntil([&] {
        return number("SELECT count(*) FROM ci_runs") == static_cast<int64_t>(cases.size()) &&
               allFinished();
    })) << server->Err();
    EXPECT_EQ(runOf("nofile"), -1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.branch);
        int64_t run = runOf(c.branch);
        EXPECT_EQ(status(run), c.runStatus);
        auto got = steps(run);
        ASSERT_EQ(got.size(), c.steps.size()) << ::testing::PrintToString(got);
        for (size_t i = 0; i < got.size(); ++i) {
            if (c.steps[i].ends_with("...")) {
                EXPECT_TRUE(got[i].starts_with(c.steps[i].substr(0, c.steps[i].size() - 3)))
                    << got[i];
            } else {
                EXPECT_EQ(got[i], c.steps[i]);
            }
        }
    }
    // The published file of the good run; nothing of the timed-out step.
    int64_t ok = runOf("ok");
    EXPECT_EQ(ReadFile(fmt::format("{}/ci/artifacts/{}/out.txt", data, ok)), "data\n");
    EXPECT_EQ(number(fmt::format("SELECT count(*) FROM ci_artifacts WHERE run_id = {} AND "
                                 "filename = 'out.txt' AND size = 5",
                                 ok)),
              1);
    EXPECT_EQ(
        number(fmt::format("SELECT count(*) FROM ci_artifacts WHERE run_id = {}", runOf("slow"))),
        0);
    EXPECT_TRUE(ciContainers().empty()) << ::testing::PrintToString(ciContainers());
    // The refused caches made no volume; the good one has its own.
    auto made = volumes();
    std::ranges::sort(made);
    EXPECT_EQ(made, std::vector<std::string>{ci::cacheVolumeName(serverID(), 1, "app", "/cache")});
}

TEST_F(RunsTest, EnvironmentAndSecretsOverSSH) {
    serve({{"SSH_DISABLED", std::nullopt}, {"SSH_PORT", "{free}"}});
    const int sshPort = std::stoi(server->Env("SSH_PORT"));
    const std::string key = root + "/id";
    ASSERT_EQ(RunProcess({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).status, 0);
    testing::CookieClient browser("http://127.0.0.1:" + std::to_string(server->Port()));
    ASSERT_EQ(browser.Post("/login", {{"username", "admin"}, {"password", kAdminPassword}}).status,
              302);
    auto added = browser.Post("/settings/ssh-keys",
                              {{"name", "laptop"}, {"public_key", ReadFile(key + ".pub")}});
    ASSERT_EQ(added.status, 302);
    sql("INSERT INTO ci_secrets (repo_id, name, value) SELECT id, 'TOKEN', 's3cr3t-v4lue-xyz' "
        "FROM repositories WHERE name = 'app'; "
        "INSERT INTO ci_secrets (repo_id, name, value) SELECT id, 'BLANK', '  ' "
        "FROM repositories WHERE name = 'app';");

    // The secret is printed whole, then in two halves with a pause between them.
    const std::string script = R"(echo "token=$TOKEN"
printf 'a  b\n'
printf '%s' "${TOKEN%????????}"
sleep 3
printf '%s\n' "${TOKEN#????????}"
sleep 4
echo end
)";
    const std::string sha = pipelineCommit(
        "main",
        kImage +
            "[on]\npush = [\"main\"]\ntag = true\n[variables.GREETING]\n"
            "default = \"hello\"\n"
            "[[steps]]\nname = \"env\"\nrun_sh = \"env | grep -E '^(CI|GREETING)' | sort\"\n"
            "[[steps]]\nname = \"secret\"\nrun_sh = '''\n" +
            script + "'''\n");
    // Annotated: the tag's run still names the commit, not the tag object.
    ASSERT_EQ(git({"tag", "-a", "-m", "annotated", "v1"}, work).status, 0);
    ProcessOptions overSSH = slowly();
    overSSH.dir = work;
    overSSH.env = {{"GIT_SSH_COMMAND", "ssh -i " + key +
                                           " -o IdentitiesOnly=yes -o StrictHostKeyChecking=no "
                                           "-o UserKnownHostsFile=/dev/null -o LogLevel=ERROR"},
                   {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    auto pushed =
        RunProcess({"git", "push", "-q",
                    "ssh://git@127.0.0.1:" + std::to_string(sshPort) + "/app.git", "main", "v1"},
                   overSSH);
    ASSERT_EQ(pushed.status, 0) << pushed.err << server->Err();

    // The live log, read while the step runs, never shows the secret nor a piece of it.
    ASSERT_TRUE(waitUntil([&] { return number("SELECT count(*) FROM ci_runs") == 2; }));
    int64_t branchRun = runOf("main");
    int64_t tagRun = number("SELECT id FROM ci_runs WHERE commit_tag = 'v1'");
    std::vector<std::string> live;
    ASSERT_TRUE(waitUntil([&] {
        auto log =
            sql(fmt::format("SELECT log FROM ci_steps WHERE run_id = {} AND name = "
                            "'secret' AND status = 'running'",
                            branchRun));
        if (!log.empty()) live.push_back(log);
        auto s = status(branchRun);
        return s != "running" && s != "pending" && s != "queued";
    }));
    EXPECT_FALSE(live.empty());
    bool sawMasked = false;
    for (const auto& l : live) {
        EXPECT_EQ(l.find("s3cr"), std::string::npos) << l;
        EXPECT_EQ(l.find("4lue"), std::string::npos) << l;
        sawMasked = sawMasked || l.find("token=[MASKED]") != std::string::npos;
    }
    EXPECT_TRUE(sawMasked);
    ASSERT_TRUE(waitUntil([&] { return allFinished(); }));

    const std::string port = std::to_string(server->Port());
    for (int64_t run : {branchRun, tagRun}) {
        const bool tag = run == tagRun;
        SCOPED_TRACE(tag ? "tag run" : "branch run");
        EXPECT_EQ(status(run), "success");
        auto got = steps(run);
        ASSERT_EQ(got.size(), 3u);
        const std::string env = fmt::format(
            "env|success|CI=true\nCI_COMMIT_BRANCH={}\nCI_COMMIT_REF_NAME={}\nCI_COMMIT_SHA={}\n"
            "CI_COMMIT_SHORT_SHA={}\nCI_COMMIT_TAG={}\nCI_PIPELINE_ID={}\n"
            "CI_REGISTRY=localhost:{}/app\nCI_REPO_NAME=app\nCI_SERVER_URL=http://localhost:{}\n"
            "CI_TRIGGER_SOURCE={}\nGREETING=hello\n",
            tag ? "" : "main", tag ? "v1" : "main", sha, sha.substr(0, 8), tag ? "v1" : "", run,
            port, port, tag ? "tag" : "push");
        EXPECT_EQ(got[1], env);
        EXPECT_EQ(got[2], "secret|success|token=[MASKED]\na  b\n[MASKED]\nend\n");
    }
}

TEST_F(RunsTest, TriggersQueueAndHistory) {
    serve({{"CI_MAX_CONCURRENT", "1"}, {"CI_MAX_HISTORY", "2"}});
    ASSERT_EQ(git({"-C", data + "/repos/app.git", "config", "receive.denyNonFastForwards", "true"})
                  .status,
              0);
    // 150 branches of one commit; the only one the file asks for is sent last, far past the
    // first 4096 bytes of the command list.
    pipelineCommit("main", kImage +
                               "[on]\npush = [\"b-149\"]\n[[steps]]\nname = \"a\"\n"
                               "run_sh = \"echo kept > /tmp/k.txt\"\n"
                               "publish_file = \"/tmp/k.txt\"\n");
    std::vector<std::string> refspecs;
    for (int i = 0; i < 150; ++i) refspecs.push_back(fmt::format("HEAD:refs/heads/b-{:03}", i));
    ASSERT_EQ(push(refspecs).status, 0);
    ASSERT_TRUE(waitUntil([&] { return runOf("b-149") > 0 && allFinished(); }));
    EXPECT_EQ(number("SELECT count(*) FROM ci_runs"), 1);
    int64_t first = runOf("b-149");
    EXPECT_EQ(status(first), "success");
    EXPECT_TRUE(std::filesystem::exists(fmt::format("{}/ci/artifacts/{}/k.txt", data, first)));

    // A deletion, a tag without `tag = true` and a refused update start nothing. The first
    // push gave the repository its branches, so HEAD names b-000, which git keeps.
    auto deleted = push({":refs/heads/b-001"});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    ASSERT_EQ(git({"tag", "v1"}, work).status, 0);
    ASSERT_EQ(push({"v1"}).status, 0);
    pipelineCommit("unrelated", kImage +
                                    "[on]\npush = [\"b-149\"]\n[[steps]]\nname = \"a\"\n"
                                    "run_sh = \"true\"\n");
    auto refused = push({"+HEAD:refs/heads/b-149"});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.err.find("rejected"), std::string::npos) << refused.err;

    // One slot: the second run waits "queued", then runs.
    pipelineCommit("q1", kImage +
                             "[on]\npush = [\"q*\"]\n[[steps]]\nname = \"a\"\n"
                             "run_sh = \"sleep 4\"\n");
    ASSERT_EQ(git({"branch", "q2"}, work).status, 0);
    ASSERT_EQ(push({"q1", "q2"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return runOf("q2") > 0; }));
    EXPECT_EQ(status(runOf("q2")), "queued");
    ASSERT_TRUE(waitUntil([&] { return allFinished(); }));
    EXPECT_EQ(status(runOf("q1")), "success");
    EXPECT_EQ(status(runOf("q2")), "success");
    // Two finished runs are kept: the oldest went with its artifact directory. Nothing else
    // was recorded: three numbers were given.
    ASSERT_TRUE(waitUntil([&] { return number("SELECT count(*) FROM ci_runs") == 2; }));
    EXPECT_EQ(runOf("b-149"), -1);
    EXPECT_FALSE(std::filesystem::exists(fmt::format("{}/ci/artifacts/{}", data, first)));
    EXPECT_EQ(number("SELECT max(repo_run_id) FROM ci_runs"), 3);
}

TEST_F(RunsTest, CachesAreKeptCappedAndPrunedOnTheDefaultBranch) {
    serve();
    const std::string caching =
        kImage +
        "on = { push = true }\ncache = [\"/cache\", { path = \"/capped\", max_size = "
        "\"1k\" }]\n[[steps]]\nname = \"a\"\n"
        "run_sh = \"cat /cache/x 2>/dev/null || echo none; echo kept > /cache/x; "
        "head -c 100000 /dev/zero > /capped/big\"\n";
    const std::string plain = kImage +
                              "on = { push = true }\n[[steps]]\nname = \"a\"\n"
                              "run_sh = \"true\"\n";
    auto runAndWait = [&](const std::string& branch, const std::string& pipeline) {
        int64_t before = number("SELECT count(*) FROM ci_runs");
        pipelineCommit(branch, pipeline);
        EXPECT_EQ(push({branch}).status, 0);
        EXPECT_TRUE(waitUntil(
            [&] { return number("SELECT count(*) FROM ci_runs") > before && allFinished(); }));
        return runOf(branch);
    };
    const std::string cacheVolume = ci::cacheVolumeName(serverID(), 1, "app", "/cache");
    const std::string cappedVolume = ci::cacheVolumeName(serverID(), 1, "app", "/capped");

    // The cache limits are enforced after the run's final status: the "cache" row is the sign
    // that they were.
    auto upkeepDone = [&](int64_t run) {
        return waitUntil([&] { return steps(run).size() == 3; });
    };
    int64_t first = runAndWait("main", caching);
    EXPECT_TRUE(upkeepDone(first));
    auto got = steps(first);
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[1], "a|success|none\n");
    EXPECT_TRUE(got[2].starts_with("cache|success|Dropped cache /capped: ")) << got[2];
    EXPECT_TRUE(got[2].ends_with(" over the 1.0K limit\n")) << got[2];
    auto names = volumes();
    EXPECT_NE(std::find(names.begin(), names.end(), cacheVolume), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), cappedVolume), names.end());

    // Kept for the next run; a run elsewhere with no caches prunes nothing.
    int64_t second = runAndWait("main", caching);
    EXPECT_NE(second, first);
    EXPECT_TRUE(upkeepDone(second));
    EXPECT_EQ(steps(second)[1], "a|success|kept\n");
    runAndWait("other", plain);
    names = volumes();
    EXPECT_NE(std::find(names.begin(), names.end(), cacheVolume), names.end());

    // The default branch's run without them does, after its final status.
    runAndWait("main", plain);
    EXPECT_TRUE(waitUntil([&] {
        auto left = volumes();
        return std::find(left.begin(), left.end(), cacheVolume) == left.end();
    }));
}

TEST_F(RunsTest, DeletingARepositoryStopsItsRunAndRenamingDropsItsCaches) {
    serve();
    testing::CookieClient admin("http://127.0.0.1:" + std::to_string(server->Port()));
    ASSERT_EQ(admin.Post("/login", {{"username", "admin"}, {"password", kAdminPassword}}).status,
              302);
    const std::string cached = kImage +
                               "on = { push = true }\ncache = [\"/cache\"]\n[[steps]]\n"
                               "name = \"s\"\nrun_sh = \"echo x > /tmp/a; sleep 300\"\n";
    auto hasVolume = [&](const std::string& repo) {
        auto names = volumes();
        return std::find(names.begin(), names.end(), ci::cacheVolumeName(serverID(), 1, repo, "/cache")) !=
               names.end();
    };

    // Renaming: the old name's cache volumes go.
    pipelineCommit("main", kImage +
                               "on = { push = true }\ncache = [\"/cache\"]\n[[steps]]\n"
                               "name = \"s\"\nrun_sh = \"true\"\n");
    ASSERT_EQ(push({"main"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return runOf("main") > 0 && allFinished(); }));
    EXPECT_TRUE(hasVolume("app"));
    auto renamed = admin.Post("/app/settings/rename", {{"new_name", "renamed"}});
    ASSERT_EQ(renamed.status, 302) << renamed.body;
    EXPECT_TRUE(waitUntil([&] { return !hasVolume("app"); }));

    // Deleting while a run sleeps in its step answers within 30 seconds and leaves nothing.
    pipelineCommit("main", cached);
    ASSERT_EQ(
        git({"push", "-q",
             "http://admin:s3cret%20pass@127.0.0.1:" + std::to_string(server->Port()) + "/renamed",
             "main"},
            work)
            .status,
        0);
    int64_t run = 0;
    ASSERT_TRUE(waitUntil([&] {
        run = number("SELECT max(run_id) FROM ci_steps WHERE name = 's' AND status = 'running'");
        return run > 0;
    }));
    const std::string container = "/" + ci::containerName(serverID(), run);
    auto names = ciContainers();
    EXPECT_NE(std::find(names.begin(), names.end(), container), names.end());
    EXPECT_TRUE(hasVolume("renamed"));
    std::filesystem::create_directories(fmt::format("{}/ci/artifacts/{}", data, run));

    auto t0 = std::chrono::steady_clock::now();
    auto deleted = admin.Post("/renamed/settings/delete", {});
    EXPECT_EQ(deleted.status, 302) << deleted.body;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    names = ciContainers();
    EXPECT_EQ(std::find(names.begin(), names.end(), container), names.end());
    EXPECT_FALSE(hasVolume("renamed"));
    EXPECT_FALSE(std::filesystem::exists(fmt::format("{}/ci/artifacts/{}", data, run)));
    EXPECT_EQ(number("SELECT count(*) FROM ci_runs"), 0);
}

// The CI pages and the administrator's actions on real runs: a secret saved through the
// settings card, manual runs with overrides, the queue, cancel, retry, artifacts, cache purge.
TEST_F(RunsTest, PagesAndActionsOfRuns) {
    serve({{"CI_MAX_CONCURRENT", "1"}});
    testing::CookieClient admin("http://127.0.0.1:" + std::to_string(server->Port()));
    ASSERT_EQ(admin.Post("/login", {{"username", "admin"}, {"password", kAdminPassword}}).status,
              302);
    const std::string secret = "s3cr3t-v4lue-xyz";
    auto saved = admin.Post("/app/settings/ci-secrets", {{"name", " TOKEN "}, {"value", secret}});
    ASSERT_EQ(saved.status, 302);
    EXPECT_EQ(saved.Target(), "/app/settings?success=Secret%20saved.");
    EXPECT_EQ(saved.Header("location").find(secret), std::string::npos);

    pipelineCommit(
        "slow",
        kImage +
            "[[steps]]\nname = \"s\"\nrun_sh = \"echo started; while sleep 1; do echo .; done\"\n");
    pipelineCommit(
        "main",
        kImage +
            "[variables.GREETING]\ndefault = \"hello\"\n[variables.WHO]\ndefault = \"world\"\n"
            "[[steps]]\nname = \"env\"\n"
            "run_sh = 'echo \"GREETING=$GREETING WHO=$WHO token=$TOKEN\"; "
            "printf \"art\\0bytes\" > /tmp/out.bin'\n"
            "publish_file = \"/tmp/out.bin\"\n");
    ASSERT_EQ(push({"main", "slow"}).status, 0);
    std::vector<std::string> pages;  // every page fetched, searched for the secret at the end
    auto page = [&](const std::string& path) {
        auto got = admin.Get(path);
        EXPECT_EQ(got.status, 200) << path;
        pages.push_back(got.body);
        return got.body;
    };
    auto started = [&](const testing::Answer& answer) -> int64_t {
        EXPECT_EQ(answer.status, 302) << answer.body;
        const std::string location = answer.Header("location");
        EXPECT_TRUE(location.starts_with("/app/ci/")) << location;
        return location.starts_with("/app/ci/") ? std::stoll(location.substr(8)) : 0;
    };
    const std::string adminID(TrimSpace(sql("SELECT id FROM users WHERE username = 'admin'")));

    // A manual run: an override, a value equal to its default and an undeclared name.
    const int64_t run = started(admin.Post(
        "/app/ci/run",
        {{"branch", ""}, {"var_GREETING", "hi"}, {"var_WHO", "world"}, {"var_NOPE", "x"}}));
    ASSERT_GT(run, 0);
    ASSERT_TRUE(waitUntil([&] { return allFinished(); })) << server->Err();
    EXPECT_EQ(status(run), "success");
    EXPECT_EQ(TrimSpace(sql(fmt::format(
                  "SELECT variable_overrides || '|' || trigger_source || '|' || triggered_by "
                  "FROM ci_runs WHERE id = {}",
                  run))),
              "{\"GREETING\":\"hi\"}|manual|" + adminID);
    auto got = steps(run);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "env|success|GREETING=hi WHO=world token=[MASKED]\n");
    std::string shown = page(fmt::format("/app/ci/{}", run));
    EXPECT_THAT(shown, ::testing::HasSubstr("<dl class=\"ci-vars-list\"><dt><code>GREETING</code>"
                                            "</dt><dd>hi</dd></dl>"));
    EXPECT_THAT(shown, ::testing::HasSubstr("<pre class=\"ci-step-log\">GREETING=hi WHO=world "
                                            "token=[MASKED]\n</pre>"));
    EXPECT_THAT(shown, ::testing::HasSubstr("triggered by manual (Admin)"));
    EXPECT_THAT(shown, ::testing::HasSubstr("/retry"));
    EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr("http-equiv")));
    shown = page("/app/ci");
    EXPECT_THAT(shown, ::testing::HasSubstr("<span class=\"text-muted\">manual</span><span "
                                            "class=\"text-muted\">by Admin</span><span>1 "
                                            "artifact</span>"));

    // The published file, downloaded.
    const std::string artifact = std::string(
        TrimSpace(sql(fmt::format("SELECT id FROM ci_artifacts WHERE run_id = {}", run))));
    EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr("http-equiv")));
    auto download = admin.Get(fmt::format("/app/ci/{}/artifacts/{}", run, artifact));
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(download.body, std::string("art\0bytes", 9));
    EXPECT_EQ(download.Header("content-length"),
              TrimSpace(sql(fmt::format("SELECT size FROM ci_artifacts WHERE id = {}", artifact))));
    EXPECT_EQ(download.Header("content-disposition"),
              "attachment; filename=\"out.bin\"; filename*=UTF-8''out.bin");

    // The queue: one slot, taken by a long run; the next waits.
    const int64_t slow = started(admin.Post("/app/ci/run", {{"branch", "slow"}}));
    ASSERT_TRUE(waitUntil([&] {
        return sql(fmt::format("SELECT log FROM ci_steps WHERE run_id = {} AND name = 's'", slow))
            .starts_with("started");
    })) << status(slow)
        << ::testing::PrintToString(steps(slow)) << server->Err();
    const int64_t waiting = started(admin.Post("/app/ci/run", {{"branch", "slow"}}));
    EXPECT_EQ(status(waiting), "queued");
    const std::string nextUp = "Waiting in the build queue — next up";
    shown = page(fmt::format("/app/ci/{}", waiting));
    EXPECT_THAT(shown, ::testing::HasSubstr("<span class=\"ci-status-pill ci-status-queued\" "
                                            "title=\"" +
                                            nextUp + "\">queued</span>"));
    EXPECT_THAT(shown, ::testing::HasSubstr("<div class=\"ci-step-pending\"><span "
                                            "class=\"text-muted\">" +
                                            nextUp + "</span>"));
    shown = page("/app/ci");
    EXPECT_THAT(shown, ::testing::HasSubstr("<meta http-equiv=\"refresh\" content=\"4\">"));
    EXPECT_THAT(shown, ::testing::HasSubstr("title=\"" + nextUp + "\""));
    shown = page(fmt::format("/app/ci/{}", slow));
    EXPECT_THAT(shown, ::testing::HasSubstr("<meta http-equiv=\"refresh\" content=\"3\">"));
    EXPECT_THAT(shown, ::testing::HasSubstr(">Cancel</button>"));
    EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr("/retry")));
    EXPECT_THAT(page(fmt::format("/app/ci/{}?refresh=off", slow)),
                ::testing::Not(::testing::HasSubstr("http-equiv")));
    auto early = admin.Post(fmt::format("/app/ci/{}/retry", slow), {});
    EXPECT_EQ(early.status, 409);
    EXPECT_EQ(early.body, "This run is not finished yet.\n");

    const std::string container = "/" + ci::containerName(serverID(), slow);
    auto names = ciContainers();
    EXPECT_NE(std::find(names.begin(), names.end(), container), names.end());
    auto cancelled = admin.Post(fmt::format("/app/ci/{}/cancel", slow), {});
    EXPECT_EQ(cancelled.status, 302);
    EXPECT_EQ(cancelled.Header("location"), fmt::format("/app/ci/{}", slow));
    ASSERT_TRUE(waitUntil([&] { return status(slow) == "cancelled"; })) << server->Err();
    EXPECT_TRUE(waitUntil([&] {
        auto now = ciContainers();
        return std::find(now.begin(), now.end(), container) == now.end();
    }));
    EXPECT_EQ(admin.Post(fmt::format("/app/ci/{}/cancel", waiting), {}).status, 302);
    ASSERT_TRUE(waitUntil([&] { return allFinished(); })) << server->Err();
    EXPECT_EQ(status(waiting), "cancelled");

    // Retry: the same id and number, new steps, and the administrator as the one who started it.
    sql(fmt::format("UPDATE ci_runs SET triggered_by = NULL WHERE id = {}", run));
    const std::string before(TrimSpace(
        sql(fmt::format("SELECT max(id) || '|' || (SELECT repo_run_id FROM ci_runs WHERE id = {0}) "
                        "FROM ci_steps WHERE run_id = {0}",
                        run))));
    auto retried = admin.Post(fmt::format("/app/ci/{}/retry", run), {});
    EXPECT_EQ(retried.status, 302);
    EXPECT_EQ(retried.Header("location"), fmt::format("/app/ci/{}", run));
    ASSERT_TRUE(waitUntil([&] { return status(run) == "success"; })) << server->Err();
    const auto cut = before.find('|');
    EXPECT_EQ(TrimSpace(sql(fmt::format(
                  "SELECT (min(s.id) > {}) || '|' || r.repo_run_id || '|' || r.triggered_by FROM "
                  "ci_steps s JOIN ci_runs r ON r.id = s.run_id WHERE r.id = {}",
                  before.substr(0, cut), run))),
              "1|" + before.substr(cut + 1) + "|" + adminID);
    EXPECT_EQ(steps(run).size(), 2u);

    // Cache purge: none, one, then three of this repository; another repository's stays.
    auto makeVolume = [&](const std::string& name, const std::string& repo) {
        auto made =
            RunProcess({"curl", "-sS", "-f", "--unix-socket", socket, "-X", "POST", "-H",
                        "Content-Type: application/json", "-d",
                        json{{"Name", name}, {"Labels", {{"com.vellumquire.repo", repo}}}}.dump(),
                        "http://engine/volumes/create"});
        ASSERT_EQ(made.status, 0) << made.err;
    };
    makeVolume("vq-test-elsewhere", "other");
    const std::vector<std::pair<int, std::string>> purges = {
        {0, "No%20cache%20volumes%20to%20purge."},
        {1, "Purged%201%20cache%20volume."},
        {3, "Purged%203%20cache%20volumes."}};
    for (const auto& [n, text] : purges) {
        SCOPED_TRACE(n);
        for (int i = 0; i < n; ++i) makeVolume(fmt::format("vq-test-{}-{}", n, i), "app");
        auto purged = admin.Post("/app/ci/purge-cache", {});
        EXPECT_EQ(purged.status, 302);
        EXPECT_EQ(purged.Target(), "/app/ci?success=" + text);
    }
    names = volumes();
    EXPECT_EQ(names, std::vector<std::string>{"vq-test-elsewhere"});

    // The secret's value was never shown nor logged.
    pages.push_back(admin.Get("/app/settings").body);
    for (const auto& body : pages) EXPECT_EQ(body.find(secret), std::string::npos);
    EXPECT_EQ(server->Out().find(secret), std::string::npos);
    EXPECT_EQ(server->Err().find(secret), std::string::npos);
    EXPECT_EQ(TrimSpace(sql("SELECT value FROM ci_secrets WHERE name = 'TOKEN'")), secret);
}

TEST_F(RunsTest, AKilledServerCancelsItsRunAtTheNextStart) {
    serve();
    pipelineCommit("main", kImage +
                               "[on]\npush = true\n[[steps]]\nname = \"long\"\n"
                               "run_sh = \"echo started; while sleep 1; do echo .; done\"\n"
                               "[[steps]]\nname = \"next\"\nrun_sh = \"true\"\n");
    ASSERT_EQ(push({"main"}).status, 0);
    // Killed once a line after the first is stored, so the log kept has both.
    ASSERT_TRUE(waitUntil([&] {
        return sql("SELECT log FROM ci_steps WHERE name = 'long' AND status = 'running'")
            .starts_with("started\n.\n");
    })) << server->Err();
    int64_t run = runOf("main");
    const std::string container = "/" + ci::containerName(serverID(), run);
    auto names = ciContainers();
    EXPECT_NE(std::find(names.begin(), names.end(), container), names.end());
    server->Stop(SIGKILL);

    serve();
    EXPECT_EQ(status(run), "cancelled");
    // The running step keeps what it had written.
    auto got = steps(run);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "pipeline setup|success|");
    EXPECT_TRUE(got[1].starts_with("long|cancelled|started\n.\n")) << got[1];
    EXPECT_TRUE(got[1].ends_with(".\nSkipped: run was cancelled")) << got[1];
    EXPECT_EQ(got[2], "next|cancelled|Skipped: run was cancelled");
    // The container goes in the sweep that start-up leaves to the background once it serves.
    EXPECT_TRUE(waitUntil([&] {
        names = ciContainers();
        return std::find(names.begin(), names.end(), container) == names.end();
    })) << server->Err();
}

// Bytes that are not UTF-8 where the engine takes only UTF-8: refused at the form, a failed
// setup for a secret stored anyway, U+FFFD in the environment for a branch name. A step's
// output that is no text is kept as it came, and its page is UTF-8 without a NUL.
TEST_F(RunsTest, BytesThatAreNotUTF8) {
    serve();
    testing::CookieClient admin("http://127.0.0.1:" + std::to_string(server->Port()));
    ASSERT_EQ(admin.Post("/login", {{"username", "admin"}, {"password", kAdminPassword}}).status,
              302);
    const std::string pipeline =
        kImage +
        "[on]\npush = true\n[variables.ZED]\ndefault = \"z\"\n[[steps]]\nname = \"show\"\n"
        "run_sh = 'echo \"$CI_COMMIT_BRANCH|$ZED\"'\n"
        R"([[steps]]
name = "raw"
run_if = 'test "$CI_COMMIT_BRANCH" = main'
run_sh = "printf 'a\\000b\\377'"
)";
    pipelineCommit("main", pipeline);
    ASSERT_EQ(push({"main"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return number("SELECT count(*) FROM ci_runs") == 1; }));
    ASSERT_TRUE(waitUntil([&] { return allFinished(); })) << server->Err();
    const int64_t pushed = runOf("main");
    EXPECT_EQ(TrimSpace(sql(fmt::format(
                  "SELECT hex(log) FROM ci_steps WHERE run_id = {} AND name = 'raw'", pushed))),
              "610062FF");
    auto page = admin.Get(fmt::format("/app/ci/{}", pushed));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
    EXPECT_TRUE(ValidUTF8(page.body));
    EXPECT_EQ(page.body.find('\0'), std::string::npos);
    EXPECT_THAT(page.body, HasSubstr("<pre class=\"ci-step-log\">a\uFFFDb\uFFFD</pre>"));

    auto override = admin.Post("/app/ci/run", {{"branch", "main"}, {"var_ZED", "\xff\xfe"}});
    EXPECT_EQ(override.status, 400);
    EXPECT_EQ(TrimSpace(override.body), "Variable ZED: the value is not valid UTF-8");
    EXPECT_EQ(number("SELECT count(*) FROM ci_runs"), 1);

    auto secret = admin.Post("/app/settings/ci-secrets", {{"name", "BAD"}, {"value", "\xff\xfe"}});
    EXPECT_EQ(secret.status, 200);
    EXPECT_THAT(secret.body, HasSubstr("Secret value must be valid UTF-8."));
    EXPECT_TRUE(ValidUTF8(secret.body));
    EXPECT_EQ(number("SELECT count(*) FROM ci_secrets"), 0);

    // Stored by hand: the run's setup names it, and nothing stays running.
    sql("INSERT INTO ci_secrets (repo_id, name, value) SELECT id, 'BAD', CAST(X'fffe' AS TEXT) "
        "FROM repositories WHERE name = 'app'");
    auto manual = admin.Post("/app/ci/run", {{"branch", "main"}});
    ASSERT_EQ(manual.status, 302);
    const int64_t failed = std::stoll(manual.Header("location").substr(8));
    ASSERT_TRUE(waitUntil([&] { return allFinished(); })) << server->Err();
    EXPECT_EQ(status(failed), "failure");
    EXPECT_EQ(steps(failed),
              std::vector<std::string>{
                  "pipeline setup|failure|Error: secret BAD is not valid UTF-8\n"});
    sql("DELETE FROM ci_secrets");

    pipelineCommit("x\xff", pipeline);
    ASSERT_EQ(push({"x\xff"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return number("SELECT count(*) FROM ci_runs") == 3; }));
    ASSERT_TRUE(waitUntil([&] { return allFinished(); })) << server->Err();
    const int64_t branch = number("SELECT max(id) FROM ci_runs");
    EXPECT_EQ(status(branch), "success");
    auto got = steps(branch);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "show|success|x\xef\xbf\xbd|z\n");
}

// Paths that cannot become an artifact are named in the step's log and leave no row; the step
// still succeeds, and every row downloads. A container the engine cannot start fails the setup
// with the engine's reason. A secret in any of these reaches neither log.
TEST_F(RunsTest, StepsNameTheArtifactsTheyCouldNotPublish) {
    serve({{"CI_MAX_ARTIFACT_BYTES", "1000"}});
    testing::CookieClient admin("http://127.0.0.1:" + std::to_string(server->Port()));
    ASSERT_EQ(admin.Post("/login", {{"username", "admin"}, {"password", kAdminPassword}}).status,
              302);
    const std::string secret = "s3cr3t-Zq9";
    const std::string imageSecret = "zq9-h1dden";
    sql("INSERT INTO ci_secrets (repo_id, name, value) SELECT id, 'TOKEN', '" + secret +
        "' FROM repositories WHERE name = 'app'; INSERT INTO ci_secrets (repo_id, name, value) "
        "SELECT id, 'IMAGE', '" +
        imageSecret + "' FROM repositories WHERE name = 'app'");
    pipelineCommit(
        "main",
        kImage +
            "[on]\npush = true\n"
            "[[steps]]\nname = \"first\"\nrun_sh = 'mkdir -p /out/dist && echo a > /out/dist/a "
            "&& head -c 1000 /dev/zero > /out/fits && head -c 1001 /dev/zero > /out/over'\n"
            "publish_gzip = [\"/out/dist\"]\n"
            "[[steps]]\nname = \"second\"\nrun_sh = \"true\"\n"
            "publish_file = [\".\", \"/out/fits\", \"/out/over\", \"/no/such/file\", \"/src/" +
            secret +
            "/out.txt\"]\n"
            "publish_gzip = [\"/\", \"//\", \"/out/dist\"]\n");
    const std::string step = "[on]\npush = true\n[[steps]]\nname = \"s\"\nrun_sh = \"true\"\n";
    pipelineCommit("copy", kImage + step +
                               "[[copy]]\nimage = \"vq-test.invalid/tools\"\nfrom = \"/" + secret +
                               "/x\"\nto = \"/dst\"\n");
    pipelineCommit("workdir", kImage + "work_dir = \"" + secret + "\"\n" + step);
    pipelineCommit("nosleep", "image = \"vq-test.invalid/tools\"\n" + step);
    // An image name must be lower case.
    pipelineCommit("pull", "image = \"vq-test.invalid/" + imageSecret + "\"\n" + step);
    ASSERT_EQ(push({"main", "copy", "workdir", "nosleep", "pull"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return number("SELECT count(*) FROM ci_runs") == 5; }))
        << server->Err();
    ASSERT_TRUE(waitUntil([&] { return allFinished(); })) << server->Err();
    const int64_t run = runOf("main");
    EXPECT_EQ(status(run), "success");
    auto got = steps(run);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "first|success|");
    EXPECT_EQ(got[2],
              "second|success|"
              "Artifact . not published: the path has no file name\n"
              "Artifact /out/over not published: over is 1001 bytes, over the 1000 byte limit\n"
              "Artifact /no/such/file not published: cannot read /no/such/file: HTTP 404\n"
              "Artifact /src/[MASKED]/out.txt not published: cannot read /src/[MASKED]/out.txt: "
              "HTTP 404\n"
              "Artifact / not published: the path has no file name\n"
              "Artifact // not published: the path has no file name\n"
              "Artifact /out/dist not published: an artifact named dist.tar.gz is already "
              "published\n");
    EXPECT_EQ(steps(runOf("copy"))[0],
              "pipeline setup|failure|Error: copy: cannot read /[MASKED]/x from "
              "vq-test.invalid/tools: HTTP 404\n");
    // The engine's own words, after the operation's.
    const std::string refused = "pipeline setup|failure|Error: failed to start container: 500 ";
    EXPECT_THAT(steps(runOf("workdir"))[0],
                AllOf(StartsWith(refused), HasSubstr("must be an absolute path")));
    EXPECT_THAT(steps(runOf("nosleep"))[0],
                AllOf(StartsWith(refused), HasSubstr("\"sleep\": executable file not found")));
    EXPECT_THAT(steps(runOf("pull"))[0],
                AllOf(StartsWith("pipeline setup|failure|Error: failed to pull image "
                                 "vq-test.invalid/[MASKED]: "),
                      HasSubstr("manifest unknown"), Not(HasSubstr(imageSecret))));
    const std::string log = server->Err();
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    EXPECT_EQ(log.find(imageSecret), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("[ci] run {}: artifact /src/[MASKED]/out.txt: cannot read "
                                   "/src/[MASKED]/out.txt: HTTP 404\n",
                                   run)),
              std::string::npos)
        << log;
    auto rows =
        json::parse(sql(fmt::format("SELECT json_group_array(json_array(id, filename, size)) FROM "
                                    "(SELECT * FROM ci_artifacts WHERE run_id = {} ORDER BY id)",
                                    run)));
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0][1], "dist.tar.gz");
    EXPECT_EQ(rows[1][1], "fits");
    EXPECT_EQ(rows[1][2], 1000);
    for (const auto& row : rows) {
        auto download =
            admin.Get(fmt::format("/app/ci/{}/artifacts/{}", run, row[0].get<int64_t>()));
        EXPECT_EQ(download.status, 200) << row.dump();
        EXPECT_EQ(static_cast<int64_t>(download.body.size()), row[2].get<int64_t>());
    }
}

// A step that prints and then goes quiet shows its output while it waits; a purge meanwhile
// keeps the cache it mounts, and says so; a cancel keeps the output, masked.
TEST_F(RunsTest, ASilentStepShowsItsOutputAndACancelKeepsIt) {
    serve();
    testing::CookieClient admin("http://127.0.0.1:" + std::to_string(server->Port()));
    ASSERT_EQ(admin.Post("/login", {{"username", "admin"}, {"password", kAdminPassword}}).status,
              302);
    sql("INSERT INTO ci_secrets (repo_id, name, value) SELECT id, 'TOKEN', 's3cr3t-v4lue-xyz' "
        "FROM repositories WHERE name = 'app'");
    pipelineCommit("main", kImage +
                               "cache = [\"/cache\"]\n[on]\npush = true\n"
                               "[[steps]]\nname = \"long\"\n"
                               "run_sh = \"echo start; echo token=$TOKEN; sleep 600\"\n"
                               "[[steps]]\nname = \"next\"\nrun_sh = \"true\"\n");
    ASSERT_EQ(push({"main"}).status, 0);
    const std::string shown = "start\ntoken=[MASKED]\n";
    ASSERT_TRUE(waitUntil([&] {
        return sql("SELECT log FROM ci_steps WHERE name = 'long' AND status = 'running'")
            .starts_with(shown);
    })) << server->Err();
    auto kept = admin.Post("/app/ci/purge-cache", {});
    EXPECT_EQ(kept.status, 302);
    EXPECT_EQ(kept.Target(),
              "/app/ci?error=1%20cache%20volume%28s%29%20in%20use%20by%20a%20running%20run%20were%20"
              "kept.");

    const int64_t run = runOf("main");
    EXPECT_EQ(admin.Post(fmt::format("/app/ci/{}/cancel", run), {}).status, 302);
    ASSERT_TRUE(waitUntil([&] { return allFinished(); })) << server->Err();
    EXPECT_EQ(status(run), "cancelled");
    auto got = steps(run);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], "long|cancelled|" + shown);
    EXPECT_EQ(got[2], "next|skipped|Skipped: run was cancelled");

    // The container goes after the run's end is written: the volume is free once it is gone.
    ASSERT_TRUE(waitUntil([&] { return ciContainers().empty(); }));
    auto purged = admin.Post("/app/ci/purge-cache", {});
    EXPECT_EQ(purged.status, 302);
    EXPECT_EQ(purged.Target(), "/app/ci?success=Purged%201%20cache%20volume.");
}

// The badge document as a README's image request receives it.
std::string badgeSVG(int width, int box, int centre, const std::string& colour,
                     const std::string& message) {
    return fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"20\">\n"
        "  <linearGradient id=\"s\" x2=\"0\" y2=\"100%\"><stop offset=\"0\" stop-color=\"#bbb\" "
        "stop-opacity=\".1\"/><stop offset=\"1\" stop-opacity=\".1\"/></linearGradient>\n"
        "  <clipPath id=\"r\"><rect width=\"{0}\" height=\"20\" rx=\"3\"/></clipPath>\n"
        "  <g clip-path=\"url(#r)\">\n"
        "    <rect width=\"58\" height=\"20\" fill=\"#555\"/>\n"
        "    <rect x=\"58\" width=\"{1}\" height=\"20\" fill=\"{2}\"/>\n"
        "    <rect width=\"{0}\" height=\"20\" fill=\"url(#s)\"/>\n"
        "  </g>\n"
        "  <g fill=\"#fff\" text-anchor=\"middle\" "
        "font-family=\"Verdana,Geneva,DejaVu Sans,sans-serif\" font-size=\"11\">\n"
        "    <text x=\"29\" y=\"15\" fill=\"#010101\" fill-opacity=\".3\">pipeline</text>\n"
        "    <text x=\"29\" y=\"14\">pipeline</text>\n"
        "    <text x=\"{3}\" y=\"15\" fill=\"#010101\" fill-opacity=\".3\">{4}</text>\n"
        "    <text x=\"{3}\" y=\"14\">{4}</text>\n"
        "  </g>\n"
        "</svg>",
        width, box, colour, centre, message);
}

TEST_F(RunsTest, StatusBadgeOfAPublicRepository) {
    serve();
    const std::string base = "http://127.0.0.1:" + std::to_string(server->Port());
    testing::CookieClient admin(base);
    ASSERT_EQ(admin.Post("/login", {{"username", "admin"}, {"password", kAdminPassword}}).status,
              302);
    const auto badge = [&] { return testing::Fetch({base + "/app/ci/badge.svg"}); };

    // A scanned repository starts private: no badge, not even for the administrator.
    for (auto got : {badge(), admin.Get("/app/ci/badge.svg")}) {
        EXPECT_EQ(got.status, 404);
        EXPECT_EQ(got.body, "Not found\n");
    }
    ASSERT_EQ(admin.Post("/app/settings", {{"default_branch", "main"}}).status, 302);
    EXPECT_EQ(TrimSpace(sql("SELECT is_private FROM repositories WHERE name = 'app'")), "0");

    auto none = badge();
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.Header("content-type"), "image/svg+xml");
    EXPECT_EQ(none.Header("cache-control"), "no-cache");
    EXPECT_EQ(none.body, badgeSVG(122, 64, 90, "#9f9f9f", "no builds"));
    auto otherCase = testing::Fetch({base + "/App/ci/badge.svg"});
    EXPECT_EQ(otherCase.status, 404);
    EXPECT_EQ(otherCase.body, "Not found\n");

    pipelineCommit("main", kImage +
                               "[on]\npush = true\n[[steps]]\nname = \"a\"\nrun_sh = "
                               "\"true\"\n");
    ASSERT_EQ(push({"main"}).status, 0);
    ASSERT_TRUE(waitUntil([&] { return runOf("main") > 0 && allFinished(); })) << server->Err();
    ASSERT_EQ(status(runOf("main")), "success");
    EXPECT_EQ(badge().body, badgeSVG(110, 52, 84, "#4c1", "success"));

    // The newest run decides, whatever an older one achieved.
    sql("INSERT INTO ci_runs (repo_id, trigger_source, commit_branch, status) SELECT id, "
        "'manual', 'main', 'queued' FROM repositories WHERE name = 'app'");
    EXPECT_EQ(badge().body, badgeSVG(104, 46, 81, "#9f9f9f", "queued"));
    sql("UPDATE ci_runs SET status = 'running' WHERE id = (SELECT max(id) FROM ci_runs)");
    EXPECT_EQ(badge().body, badgeSVG(110, 52, 84, "#007ec6", "running"));

    // The badge reads only the database: a repository gone from the disk keeps it.
    std::filesystem::rename(data + "/repos/app.git", data + "/repos/app.git.away");
    auto away = badge();
    EXPECT_EQ(away.status, 200);
    EXPECT_EQ(away.body, badgeSVG(110, 52, 84, "#007ec6", "running"));
    EXPECT_EQ(admin.Get("/app").status, 404);

    // The help card's download link: the template as the repository holds it.
    auto tmpl = testing::Fetch({base + "/assets/vellumquire-ci-template.toml"});
    EXPECT_EQ(tmpl.status, 200);
    EXPECT_EQ(tmpl.body,
              ReadFile(testing::SourceDir() + "/web/static/assets/vellumquire-ci-template.toml"));
}

}  // namespace
}  // namespace vq
