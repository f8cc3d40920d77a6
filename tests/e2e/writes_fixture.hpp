// The running binary with an administrator, an ordinary account and the repository "r" made by
// the real git, for the tests of the browser's writes: file edits, branches and tags. git is
// reached through a shim on the server's PATH that logs each process and, while a marker file
// exists, refuses to point HEAD anywhere.
#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

namespace vq::e2e {

using testing::Answer;
using testing::Between;
using testing::CookieClient;
using testing::Count;
using testing::FormFields;
using testing::Git;
using testing::kAdminPassword;
using testing::MustGit;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;
using testing::ServerProcess;
using testing::TempDir;

inline const std::string kCommitterName = "Vellum Bot";
inline const std::string kCommitterEmail = "bot@vellum.example";
// A submodule's commit, which the repository does not hold.
inline const std::string kSubmoduleCommit = "0123456789abcdef0123456789abcdef01234567";

class Writes : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        auto made = testing::InitDataDir(data);
        ASSERT_EQ(made.status, 0) << made.err;
        for (const char* name : {"r", "empty"}) {
            sql(
                fmt::format("INSERT INTO repositories (name, is_private, default_branch, "
                            "created_at) VALUES ('{}', 0, 'main', '2024-01-01T00:00:00.000Z')",
                            name));
        }
        MustGit({"init", "-q", "--bare", "--initial-branch=main", bare("empty")});
        makeRepo();

        shims = dir / "shims";
        processLog = dir / "processes.log";
        failHead = dir / "fail-head";
        std::filesystem::create_directories(shims);
        auto real = RunProcess({"sh", "-c", "command -v git"});
        std::string realGit(real.out.substr(0, real.out.find('\n')));
        // One line per process: its arguments up to the first line feed.
        testing::WriteFile(shims + "/git",
                           "#!/bin/sh\nnl='\n'\nline=\"$*\"\nprintf 'git %s\\n' "
                           "\"${line%%\"$nl\"*}\" >>" +
                               processLog + "\nif [ -e " + failHead +
                               " ]; then case \" $* \" in *\" symbolic-ref HEAD "
                               "refs/heads/\"*) exit 1;; esac; fi\nexec " +
                               realGit + " \"$@\"\n");
        std::filesystem::permissions(shims + "/git", std::filesystem::perms::owner_all);

        testing::ServeOptions options{.env = {{"DATA_DIR", data},
                                              {"RATE_LIMIT_DISABLED", "1"},
                                              {"MAX_UPLOAD_BYTES", uploadLimit},
                                              {"COMMITTER_NAME", kCommitterName},
                                              {"COMMITTER_EMAIL", kCommitterEmail},
                                              {"PATH", shims + ":" + std::string(getenv("PATH"))}}};
        for (const auto& [name, value] : extraEnv) options.env.insert_or_assign(name, value);
        server = std::make_unique<ServerProcess>(testing::Binary(), options);
        ASSERT_TRUE(server->Ready()) << server->Err();
        admin = std::make_unique<CookieClient>(server->URL(""));
        signIn(*admin, "admin", kAdminPassword);
    }

    // "r": files of every kind the editor must tell apart, a branch with a slash and two tags.
    void makeRepo() {
        const std::string work = dir / "work";
        MustGit({"init", "-q", "--initial-branch=main", work});
        const std::map<std::string, std::string> files = {
            {"README.md", "# r\n"},
            {"docs/a.txt", "alpha\n"},
            {"docs/b.txt", "beta\n"},
            {"run.sh", "#!/bin/sh\necho run\n"},
            {"zero.txt", ""},
            {"nul-7999.bin", std::string(7999, 'a') + '\0' + "tail\n"},
            {"nul-8000.bin", std::string(8000, 'a') + '\0' + "tail\n"},
        };
        for (const auto& [name, content] : files) {
            std::filesystem::create_directories(
                std::filesystem::path(work + "/" + name).parent_path());
            testing::WriteFile(work + "/" + name, content);
        }
        ::chmod((work + "/run.sh").c_str(), 0755);
        MustGit({"add", "-A"}, work);
        MustGit(
            {"update-index", "--add", "--cacheinfo", "160000," + kSubmoduleCommit + ",vendor/lib"},
            work);
        MustGit({"commit", "-q", "-m", "first"}, work);
        MustGit({"branch", "feature/x"}, work);
        MustGit({"tag", "v1.0"}, work);
        MustGit({"tag", "-a", "v2.0", "-m", "two"}, work);
        MustGit({"clone", "-q", "--bare", work, bare("r")});
    }

    static std::string notice(const Answer& answer) { return testing::Notice(answer); }

    void signIn(CookieClient& client, const std::string& name, const std::string& password) {
        auto answer = client.Post("/login", {{"username", name}, {"password", password}});
        ASSERT_EQ(answer.status, 302) << answer.body;
    }

    std::string sql(const std::string& statement) {
        auto result =
            RunProcess({"sqlite3", "-cmd", ".timeout 5000", data + "/vellumquire.db", statement});
        EXPECT_EQ(result.status, 0) << result.err;
        std::string out = result.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    std::string bare(const std::string& name) const { return data + "/repos/" + name + ".git"; }
    // git run on the bare repository.
    std::string inRepo(const std::string& repo, std::vector<std::string> args) {
        args.insert(args.begin(), "--git-dir=" + bare(repo));
        return MustGit(args);
    }
    std::string tip(const std::string& ref, const std::string& repo = "r") {
        return inRepo(repo, {"rev-parse", ref});
    }
    // The repository's URL for git over HTTP with the administrator's credentials.
    std::string pushURL(const std::string& repo) const {
        return "http://admin:s3cret%20pass@127.0.0.1:" + std::to_string(server->Port()) + "/" +
               repo + ".git";
    }
    // A signed-in account that is not the administrator.
    std::unique_ptr<CookieClient> visitor() {
        auto client = std::make_unique<CookieClient>(server->URL(""));
        auto answer = client->Post(
            "/register",
            {{"username", "alice"}, {"password", "password1"}, {"password2", "password1"}});
        EXPECT_EQ(answer.status, 302) << answer.body;
        return client;
    }

    size_t processes() const {
        if (!std::filesystem::exists(processLog)) return 0;
        return Count(testing::ReadFile(processLog), "\n");
    }

    // A push over HTTP ends before the CI trigger it starts has read, on a thread of its own,
    // the pushed references and the CI file of each commit that landed: waits for that last
    // read, so the trigger's git processes are not counted as a page's. `from` is the log's
    // size before a push that landed one commit.
    void awaitPushTrigger(size_t from) {
        EXPECT_TRUE(testing::AwaitText(processLog, from, ":.vellumquire-ci.toml"))
            << "no CI trigger after the push:\n"
            << testing::ReadFile(processLog).substr(from);
    }
    size_t logBytes() const { return testing::ReadFile(processLog).size(); }

    // MAX_UPLOAD_BYTES of the server; a subclass may set it before SetUp.
    std::string uploadLimit = "65536";
    // More settings of the server; a subclass may set them before SetUp.
    std::map<std::string, std::optional<std::string>> extraEnv;
    TempDir dir;
    std::string data;
    std::string shims;
    std::string processLog;
    std::string failHead;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<CookieClient> admin;
};

}  // namespace vq::e2e
