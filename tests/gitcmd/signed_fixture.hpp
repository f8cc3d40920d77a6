// A runner with an SSH host key and allowed-signers file, whose temporary directories go to
// a directory of the test's own, so tests can see that none is left behind.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "fixture.hpp"
#include "support/env.hpp"

namespace vq::gitcmd::testing {

class SignedFixture : public GitFixture {
protected:
    SignedFixture() {
        cfg.SSHHostKeyPath = cfg.DataDir + "/ssh_host_key";
        cfg.BaseURL = "http://git.example.org:3000";
        std::filesystem::create_directories(scratch);
        env.Set("TMPDIR", scratch);
        git = New(cfg);
        SetLogSink([this](std::string_view line) { logs.emplace_back(line); });
    }
    ~SignedFixture() override { SetLogSink({}); }

    void SetUp() override {
        auto setup = git->EnsureSigningSetup();
        ASSERT_TRUE(setup) << setup.error().Message();
    }

    // What `git verify-commit` or `git verify-tag` says of `object` against the written
    // allowed-signers file: true for a good signature.
    bool Verifies(const std::string& repo, const std::string& command, const std::string& object) {
        ProcessOptions options;
        options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"}};
        auto r = RunProcess({"git", "-c", "gpg.ssh.allowedSignersFile=" + cfg.AllowedSignersPath(),
                             "--git-dir=" + git->RepoPath(repo), command, object},
                            options);
        return r.status == 0 && r.err.find("Good \"git\" signature") != std::string::npos;
    }

    // Entries left in the temporary directory.
    std::vector<std::string> Leftovers() {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(scratch)) {
            names.push_back(entry.path().filename());
        }
        return names;
    }

    std::string InRepo(const std::string& repo, std::vector<std::string> args) {
        args.insert(args.begin(), "--git-dir=" + git->RepoPath(repo));
        return Run(args);
    }

    std::string scratch = tmp / "scratch";
    vq::testing::ScopedEnv env;
    std::vector<std::string> logs;
};

}  // namespace vq::gitcmd::testing
