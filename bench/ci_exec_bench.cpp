// Runs one command in a container through the runner's exec and reports the seconds it took
// and how much the process's peak resident size grew while the output streamed through.
//   ci_exec_bench SOCKET CONTAINER COMMAND
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "base/alloc.hpp"
#include "ci/runner.hpp"
#include "config/config.hpp"
#include "db/db.hpp"

namespace {

long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    vq::TuneAllocator();
    if (argc != 4) {
        std::fprintf(stderr, "usage: ci_exec_bench SOCKET CONTAINER COMMAND\n");
        return 2;
    }
    vq::config::Config cfg;
    cfg.DataDir = std::filesystem::temp_directory_path() / "vq-ci-exec-bench";
    std::filesystem::create_directories(cfg.DataDir);
    cfg.CIDockerSocket = argv[1];
    auto db = vq::db::Open(cfg.DBPath());
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().Message().c_str());
        return 1;
    }
    auto runner = vq::ci::New(cfg, **db);
    auto ctx = vq::Context::Background();
    // A first small exec sets up the connection code, so the growth is the output's alone.
    runner->exec(ctx, argv[2], {"true"}, nullptr, "", nullptr);
    long before = peakKiB();
    auto t0 = std::chrono::steady_clock::now();
    auto r = runner->exec(
        ctx, argv[2], {"sh", "-c", argv[3]}, [](const std::string&) {}, "", nullptr);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r.err || r.exitCode != 0) {
        std::fprintf(stderr, "exec failed: %d %s\n", r.exitCode,
                     r.err ? r.err.Message().c_str() : "");
        return 1;
    }
    std::printf("%.3f %ld\n", seconds, peakKiB() - before);
    std::filesystem::remove_all(cfg.DataDir);
    return 0;
}
