// Runs one image build through the runner on a stand-in build VM image and reports the seconds
// it took and how much the process's peak resident size grew while the context went in and
// the image came out (the image is read to its end and dropped).
//   ci_build_bench SOCKET STEP-CONTAINER CONTEXT-DIR BUILD-VM-IMAGE
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "ci/build.hpp"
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
    if (argc != 5) {
        std::fprintf(stderr, "usage: ci_build_bench SOCKET STEP-CONTAINER CONTEXT-DIR IMAGE\n");
        return 2;
    }
    vq::config::Config cfg;
    cfg.DataDir = std::filesystem::temp_directory_path() / "vq-ci-build-bench";
    std::filesystem::create_directories(cfg.DataDir);
    cfg.CIDockerSocket = argv[1];
    cfg.CIVMImage = argv[4];
    cfg.CIVMCPUs = 1;
    cfg.CIVMMemoryMB = 1024;
    cfg.CIVMDiskMB = 1024;
    cfg.CIMaxImageBytes = int64_t(1) << 32;
    auto db = vq::db::Open(cfg.DBPath());
    if (!db) {
        std::fprintf(stderr, "%s\n", db.error().Message().c_str());
        return 1;
    }
    // No KVM here; the stand-in only needs something readable and writable at /dev/kvm.
    vq::ci::testing::SetKVMDevice("/dev/null");
    auto runner = vq::ci::New(cfg, **db);
    int64_t imported = 0;
    runner->ImportImage = [&](const vq::Context&, const std::string&, const std::string&,
                              const std::vector<std::string>&,
                              vq::ci::Source& archive) -> vq::Result<std::string> {
        std::vector<char> buffer(65536);
        while (true) {
            size_t n = TRY(archive.Read(buffer.data(), buffer.size()));
            if (n == 0) return "sha256:bench";
            imported += static_cast<int64_t>(n);
        }
    };
    auto ctx = vq::Context::Background();
    // The build reads its repository's name by id, as a run does.
    auto repo = (*db)->CreateRepo(ctx, "bench", std::nullopt, false, "main", vq::db::NowISO());
    if (!repo) {
        std::fprintf(stderr, "%s\n", repo.error().Message().c_str());
        return 1;
    }
    vq::ci::Config pipeline;
    pipeline.CloneProjectTo = argv[3];
    vq::ci::BuildImage build;
    // A first request sets up the connection code, so the growth is the build's alone.
    (void)runner->hasImage(ctx, argv[4]);
    long before = peakKiB();
    auto t0 = std::chrono::steady_clock::now();
    auto r = runner->buildImage(ctx, 1, argv[2], repo->ID, pipeline, build,
                                {{"CI_COMMIT_SHORT_SHA", "0123abcd"}}, {}, nullptr);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r.err) {
        std::fprintf(stderr, "build failed: %s\n%s", r.err.Message().c_str(), r.log.c_str());
        return 1;
    }
    std::printf("%.3f %ld %lld\n", seconds, peakKiB() - before, static_cast<long long>(imported));
    std::filesystem::remove_all(cfg.DataDir);
    return 0;
}
