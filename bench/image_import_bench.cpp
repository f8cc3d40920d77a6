// Imports one image archive, streamed from disk, into the registry of a fresh data directory,
// as a CI image build hands it over; prints the seconds it took and the process's peak
// resident memory before and after.
//
// Usage: image_import_bench <data directory> <image archive>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/alloc.hpp"
#include "base/error.hpp"
#include "base/fs.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "gitcmd/git.hpp"
#include "web/server.hpp"

namespace {

using namespace vq;

class FileSource : public ci::Source {
public:
    explicit FileSource(int fd) : fd_(fd) {}
    Result<size_t> Read(char* buffer, size_t size) override {
        for (;;) {
            ssize_t n = ::read(fd_, buffer, size);
            if (n >= 0) return static_cast<size_t>(n);
            if (errno != EINTR) return Fail(Errorf("read: {}", ErrnoText(errno)));
        }
    }

private:
    int fd_;
};

// The process's peak resident memory so far, in kB.
long peakKB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "image_import_bench: %s\n", what.c_str());
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    vq::TuneAllocator();
    if (argc != 3) fail("usage: image_import_bench <data directory> <image archive>");
    auto loaded = config::Load();
    if (!loaded) fail(loaded.error().Message());
    config::Config cfg = *loaded;
    cfg.DataDir = argv[1];
    if (auto made = MkdirAll(cfg.ReposDir(), 0755); !made) fail(made.error().Message());
    auto opened = db::Open(cfg.DBPath());
    if (!opened) fail(opened.error().Message());
    const Context ctx = Context::Background();
    if (auto repo = (*opened)->CreateRepo(ctx, "bench", std::nullopt, false, "main", db::NowISO());
        !repo) {
        fail(repo.error().Message());
    }
    auto git = gitcmd::New(cfg);
    web::Server server(cfg, **opened, *git);

    int fd = ::open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(std::string("open ") + argv[2] + ": " + ErrnoText(errno));
    FileSource archive(fd);
    const long before = peakKB();
    const auto start = std::chrono::steady_clock::now();
    auto digest = server.ImportImage(ctx, "bench", "", {"1"}, archive);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!digest) fail(digest.error().Message());
    std::printf("%.3f %ld %ld %s\n", took.count(), before, peakKB(), digest->c_str());
    std::fflush(stdout);
    (*opened)->Close();
    std::_Exit(0);
}
