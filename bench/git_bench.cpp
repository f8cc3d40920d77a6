// The git runner's cost over the bare git command it runs: `Log` of 20 commits and `LsTree`
// of the root on a 10,000-commit repository. The bare form starts the same command line with
// the same environment, reads its output and reaps it, and parses nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "gitcmd/git.hpp"
#include "proc/process.hpp"

namespace {

using vq::gitcmd::Git;

const char* DataDir() {
    const char* dir = std::getenv("VQ_BENCH_DATA");
    return dir ? dir : "/tmp/vq-bench-git";
}

Git& Runner() {
    static Git* git = [] {
        vq::config::Config cfg;
        cfg.DataDir = DataDir();
        cfg.MaxConcurrentArchives = 2;
        return vq::gitcmd::New(cfg).release();
    }();
    return *git;
}

// Starts git with `args`, reads all it prints and reaps it: the least any caller must do.
size_t BareGit(const std::vector<std::string>& args) {
    static const std::string gitPath = *vq::LookPath("git");
    static const std::vector<std::string> env = vq::proc::DedupEnv(Runner().Env());
    std::vector<char*> argv = {const_cast<char*>("git")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    pid_t pid;
    if (posix_spawn(&pid, gitPath.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::abort();
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    size_t total = 0;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) total += static_cast<size_t>(n);
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    return total;
}

std::vector<std::string> LogArgs() {
    std::string path = Runner().RepoPath("bench");
    return {"-c",
            "gpg.format=ssh",
            "-c",
            "gpg.ssh.allowedSignersFile=" + std::string(DataDir()) + "/allowed_signers",
            "-C",
            path,
            "log",
            "--format=%H%x00%s%x00%an%x00%ai%x00%G?%x00",
            "--max-count=20",
            "--skip=0",
            "--end-of-options",
            "main",
            "--"};
}

std::vector<std::string> LsTreeArgs() {
    return {"-C", Runner().RepoPath("bench"), "ls-tree", "--long",
            "-z", "--end-of-options",         "main"};
}

void Log20(benchmark::State& state) {
    auto ctx = vq::Context::Background();
    for (auto _ : state) {
        auto log = Runner().Log(ctx, "bench", "main", 20, 0);
        if (!log || log->size() != 20) state.SkipWithError("Log failed");
        benchmark::DoNotOptimize(log);
    }
}

void BareLog20(benchmark::State& state) {
    auto args = LogArgs();
    for (auto _ : state) benchmark::DoNotOptimize(BareGit(args));
}

void LsTreeRoot(benchmark::State& state) {
    auto ctx = vq::Context::Background();
    for (auto _ : state) {
        auto tree = Runner().LsTree(ctx, "bench", "main", "");
        if (!tree || tree->empty()) state.SkipWithError("LsTree failed");
        benchmark::DoNotOptimize(tree);
    }
}

void BareLsTreeRoot(benchmark::State& state) {
    auto args = LsTreeArgs();
    for (auto _ : state) benchmark::DoNotOptimize(BareGit(args));
}

// Interleaved pairs, so drifts of the machine's load touch both sides alike.
BENCHMARK(BareLog20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Log20)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BareLsTreeRoot)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(LsTreeRoot)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
