#include "support/git.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

namespace vq::testing {

ProcessResult Git(const std::vector<std::string>& args, const std::string& dir, const GitEnv& env,
                  const std::string& input, std::chrono::seconds timeout) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.dir = dir;
    options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                   {"GIT_CONFIG_NOSYSTEM", "1"},
                   {"GIT_TERMINAL_PROMPT", "0"},
                   {"GIT_AUTHOR_NAME", "Ada"},
                   {"GIT_AUTHOR_EMAIL", "ada@example.org"},
                   {"GIT_COMMITTER_NAME", "Ada"},
                   {"GIT_COMMITTER_EMAIL", "ada@example.org"}};
    for (const auto& [name, value] : env) options.env[name] = value;
    options.input = input;
    options.timeout = timeout;
    return RunProcess(argv, options);
}

std::string MustGit(const std::vector<std::string>& args, const std::string& dir,
                    const GitEnv& env) {
    auto r = Git(args, dir, env);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

GitEnv GitWith::with(const GitEnv& env) const {
    GitEnv all = env_;
    for (const auto& [name, value] : env) all[name] = value;
    return all;
}

ProcessResult GitWith::Run(const std::vector<std::string>& args, const std::string& dir,
                           const GitEnv& env) const {
    return Git(args, dir, with(env));
}

std::string GitWith::Must(const std::vector<std::string>& args, const std::string& dir,
                          const GitEnv& env) const {
    return MustGit(args, dir, with(env));
}

std::string PktLine(std::string_view payload) {
    return fmt::format("{:04x}{}", payload.size() + 4, payload);
}

}  // namespace vq::testing
