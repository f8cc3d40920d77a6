// Real bare repositories made by the real git for the runner's tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "config/config.hpp"
#include "gitcmd/git.hpp"
#include "support/process.hpp"

namespace vq::gitcmd::testing {

using vq::testing::ProcessOptions;
using vq::testing::RunProcess;
using vq::testing::TempDir;
using vq::testing::WriteFile;

// Gives a test its own data directory, the runner under test in `git`, and helpers that call the
// real git directly. Repositories are built without the runner's knowledge, so its answers are
// compared with a state it had no part in making.
class GitFixture : public ::testing::Test {
protected:
    GitFixture() {
        cfg.DataDir = tmp / "data";
        cfg.MaxConcurrentArchives = 2;
        std::filesystem::create_directories(cfg.ReposDir());
        git = New(cfg);
    }

    // Runs the real git with a fixed identity and no user configuration; fails the test when
    // git fails and gives its trimmed output.
    std::string Run(const std::vector<std::string>& args, const std::string& input = "") {
        // Each argument stays its own element, so paths with spaces or quotes need no escaping
        // here.
        std::vector<std::string> argv = {"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        // Two dates are drawn on every call, commit or not: the first Run has author date
        // 1700000000 and committer date 1700000060. Later commands therefore get later dates,
        // which the expected log and branch orders rest on.
        options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                       {"GIT_CONFIG_SYSTEM", "/dev/null"},
                       {"GIT_AUTHOR_NAME", "Ada Lovelace"},
                       {"GIT_AUTHOR_EMAIL", "ada@example.org"},
                       {"GIT_COMMITTER_NAME", "Committer"},
                       {"GIT_COMMITTER_EMAIL", "c@example.org"},
                       {"GIT_AUTHOR_DATE", Date()},
                       {"GIT_COMMITTER_DATE", Date()},
                       {"LC_ALL", "C"}};
        options.input = input;
        auto r = RunProcess(argv, options);
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value:
        // the caller goes on with whatever git printed.
        EXPECT_EQ(r.status, 0) << "git " << ::testing::PrintToString(args) << ": " << r.err;
        while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
        return r.out;
    }

    // A fresh bare repository of the given format, made by git itself.
    std::string MakeRepo(const std::string& name, const std::string& format = "sha1") {
        // The path comes from the runner, so it finds the repository later by name alone.
        std::string path = git->RepoPath(name);
        Run({"init", "-q", "--bare", "--initial-branch=main", "--object-format=" + format, path});
        return path;
    }

    // Commits the given files (path -> content; "" removes) on top of `branch` and returns
    // the new commit's id.
    std::string CommitFiles(const std::string& repo, const std::string& branch,
                            const std::map<std::string, std::string>& files,
                            const std::string& message, const std::string& signingKey = "") {
        std::string path = git->RepoPath(repo);
        // The counter gives each call its own work tree, such as work-signed-1 and then
        // work-signed-2.
        std::string work = tmp / ("work-" + repo + "-" + std::to_string(++counter_));
        std::string index = work + ".index";
        std::filesystem::create_directories(work);
        std::vector<std::string> base = {"--git-dir=" + path, "--work-tree=" + work};
        // The repository is bare, so the index commands override core.bare for this one call and
        // leave its config file alone.
        auto withIndex = [&](std::vector<std::string> args) {
            std::vector<std::string> all = {"-c", "core.bare=false"};
            all.insert(all.end(), base.begin(), base.end());
            all.insert(all.end(), args.begin(), args.end());
            return all;
        };
        // A branch that does not exist yet is no failure: the empty answer means a commit without
        // parents.
        std::string parent =
            RunQuiet({"--git-dir=" + path, "rev-parse", "--verify", "-q", "refs/heads/" + branch});
        // Loading the parent's tree carries over the files the caller did not name.
        if (!parent.empty()) Run(withIndex({"read-tree", parent}));
        for (const auto& [file, content] : files) {
            std::string full = work + "/" + file;
            // Since empty content means removal, this helper cannot commit an empty file. Only the
            // index entry goes; the fresh work tree never held the file.
            if (content.empty()) {
                Run(withIndex({"rm", "-q", "--cached", "--", file}));
                continue;
            }
            std::filesystem::create_directories(std::filesystem::path(full).parent_path());
            WriteFile(full, content);
            if (file.ends_with(".sh")) {
                std::filesystem::permissions(full, std::filesystem::perms::owner_exec,
                                             std::filesystem::perm_options::add);
            }
            Run(withIndex({"add", "--", file}));
        }
        std::string tree = Run(withIndex({"write-tree"}));
        std::vector<std::string> commit;
        if (!signingKey.empty()) {
            // The -c options must stand before the subcommand, while -S belongs to commit-tree and
            // follows it.
            commit = {"-c", "gpg.format=ssh", "-c", "user.signingkey=" + signingKey};
        }
        commit.insert(commit.end(), {"--git-dir=" + path, "commit-tree", tree, "-m", message});
        if (!signingKey.empty()) commit.push_back("-S");
        if (!parent.empty()) commit.insert(commit.end(), {"-p", parent});
        std::string id = Run(commit);
        Run({"--git-dir=" + path, "update-ref", "refs/heads/" + branch, id});
        std::filesystem::remove_all(work);
        // A leftover index would put this commit's files into the next one that starts a new
        // branch, as no read-tree replaces it there.
        std::filesystem::remove(path + "/index");
        return id;
    }

    // git's output, or "" when it fails.
    std::string RunQuiet(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"git"};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}};
        auto r = RunProcess(argv, options);
        // Failure and empty output look the same to the caller, and neither fails the test.
        if (r.status != 0) return "";
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    // Each commit one minute after the one before, so date orders are stable.
    std::string Date() { return std::to_string(1700000000 + 60 * dateStep_++) + " +0100"; }

    // Declared first and so destroyed last, after the runner that works inside it.
    TempDir tmp;
    config::Config cfg;
    std::unique_ptr<Git> git;
    Context ctx = Context::Background();

private:
    int counter_ = 0;
    int dateStep_ = 0;
};

}  // namespace vq::gitcmd::testing
