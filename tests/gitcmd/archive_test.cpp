/*
 * These tests build archives of a small git repository and check them by reading them back with
 * libarchive and zstd. The fixture commits a few awkwardly named files and gives each test an
 * empty output directory, which Archive fills and the tests then list or unpack. What git itself
 * archives for the same ref is the reference for content. The other tests cover failures, waiting
 * for a slot and cancellation, where the output directory must end up empty, and the counting
 * semaphore on its own.
 */
#include <archive.h>
#include <archive_entry.h>
#include <zstd.h>

#include <atomic>
#include <clocale>
#include <filesystem>
#include <thread>

#include "base/semaphore.hpp"
#include "base/text.hpp"
#include "fixture.hpp"

namespace vq::gitcmd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The regular files and symbolic links an archive unpacks to: path -> content or link target.
std::map<std::string, std::string> Unpack(const std::string& data) {
    // libarchive converts names to the locale's character set; git writes UTF-8.
    static const bool utf8Locale = setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    EXPECT_TRUE(utf8Locale);
    // Entries other than regular files and links, such as directories, are skipped, so formats
    // that record them differently still compare equal.
    std::map<std::string, std::string> files;
    archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    EXPECT_EQ(archive_read_open_memory(a, data.data(), data.size()), ARCHIVE_OK)
        << archive_error_string(a);
    archive_entry* entry;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        std::string name = archive_entry_pathname_utf8(entry);
        auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            // The marker keeps a link apart from a regular file whose content happens to equal the
            // link's target.
            files[name] = std::string("-> ") + archive_entry_symlink(entry);
            continue;
        }
        if (type != AE_IFREG) continue;
        std::string content;
        char buffer[8192];
        la_ssize_t n;
        while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) content.append(buffer, n);
        // The owner's execute bit becomes part of the value, so an archive that loses it no longer
        // matches: an executable holding "hi" is stored as "x hi", a plain one as "hi".
        files[name] = (archive_entry_perm(entry) & 0100 ? "x " : "") + content;
    }
    archive_read_free(a);
    return files;
}

std::string Decompress(const std::string& data) {
    std::string out;
    ZSTD_DStream* d = ZSTD_createDStream();
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    std::string buffer(ZSTD_DStreamOutSize(), '\0');
    while (in.pos < in.size) {
        // Each turn starts again at the front of the buffer, so only the first o.pos bytes are
        // fresh output; in.pos carries the progress through the input.
        ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
        size_t rc = ZSTD_decompressStream(d, &o, &in);
        EXPECT_FALSE(ZSTD_isError(rc));
        // A failed call may consume no input, and the loop would then never end.
        if (ZSTD_isError(rc)) break;
        out.append(buffer.data(), o.pos);
    }
    ZSTD_freeDStream(d);
    return out;
}

class Archives : public testing::GitFixture {
protected:
    void SetUp() override {
        path = MakeRepo("arch");
        CommitFiles("arch", "main",
                    {{"README.md", "read me\n"},
                     {"dir with space/файл.txt", "unicode\n"},
                     {"-dash", "dash\n"},
                     {"tool.sh", "#!/bin/sh\n"}},
                    "files");
        Run({"--git-dir=" + path, "tag", "v1.0", "main"});
        out = tmp / "out";
        fs::create_directories(out);
    }

    std::string GitArchive(const std::string& ref) {
        auto r =
            vq::testing::RunProcess({"git", "--git-dir=" + path, "archive", "--format=tar", ref});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // Directory iteration has no defined order, so the names are sorted to let tests compare them
    // with a fixed list. Subdirectories are listed but not entered.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string path, out;
};

TEST_F(Archives, ThreeFormatsUnpackLikeGitArchive) {
    auto made = git->Archive(ctx, "arch", "v1.0", "arch", out);
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_EQ(Files(),
              (std::vector<std::string>{"arch-v1.0.tar.gz", "arch-v1.0.tar.zst", "arch-v1.0.zip"}));
    std::string reference = GitArchive("v1.0");
    auto want = Unpack(reference);
    ASSERT_EQ(want.size(), 4u);
    EXPECT_EQ(want["dir with space/файл.txt"], "unicode\n");
    EXPECT_EQ(want["tool.sh"], "x #!/bin/sh\n");
    for (const char* ending : {".zip", ".tar.gz", ".tar.zst"}) {
        SCOPED_TRACE(ending);
        EXPECT_EQ(Unpack(vq::testing::ReadFile(out + "/arch-v1.0" + ending)), want);
    }
    // Stricter than comparing unpacked files: the tar inside must equal git's byte for byte,
    // headers and entry order included.
    EXPECT_EQ(Decompress(vq::testing::ReadFile(out + "/arch-v1.0.tar.zst")), reference);
}

TEST_F(Archives, RefWithSlashes) {
    Run({"--git-dir=" + path, "tag", "release/1", "main"});
    auto made = git->Archive(ctx, "arch", "release/1", "arch", out);
    ASSERT_TRUE(made) << made.error().Message();
    for (const char* ending : {".zip", ".tar.gz", ".tar.zst"}) {
        // The slash in the ref stays in the path, so release/1 gives a directory arch-release
        // holding 1.zip, 1.tar.gz and 1.tar.zst.
        EXPECT_TRUE(fs::exists(out + "/arch-release/1" + ending)) << ending;
    }
    // A full name archives that very ref; the files keep the short name.
    Run({"--git-dir=" + path, "tag", "release/2", "main"});
    ASSERT_TRUE(git->Archive(ctx, "arch", "refs/tags/release/2", "arch", out));
    EXPECT_TRUE(fs::exists(out + "/arch-release/2.zip"));
}

TEST_F(Archives, FailuresLeaveNoFiles) {
    auto missing = git->Archive(ctx, "arch", "nope", "arch", out);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(Is(missing.error(), ErrRefNotResolved)) << missing.error().Message();
    EXPECT_TRUE(Files().empty());

    EXPECT_TRUE(Is(git->Archive(ctx, "bad/name", "v1.0", "x", out).error(), ErrInvalidRepoName));
    EXPECT_TRUE(Files().empty());
}

TEST_F(Archives, WaitsForASlotAndGivesUpWithTheContext) {
    config::Config one = cfg;
    one.MaxConcurrentArchives = 1;
    auto single = New(one);
    // This takes the only slot, so every valid Archive call on this object has to wait until the
    // release below.
    auto held = single->archiveSlots().Enter(ctx);
    ASSERT_TRUE(held);

    // An invalid ref fails at once, without waiting for the slot.
    EXPECT_TRUE(Is(single->Archive(ctx, "arch", "-x", "arch", out).error(), ErrInvalidRef));

    auto [timed, stop] = WithTimeout(ctx, 50ms);
    auto waited = single->Archive(timed, "arch", "v1.0", "arch", out);
    EXPECT_TRUE(Is(waited.error(), ErrDeadlineExceeded));
    EXPECT_TRUE(Files().empty());

    // A waiting call goes ahead as soon as the slot is free.
    std::atomic<bool> finished = false;
    std::thread second([&] {
        EXPECT_TRUE(single->Archive(ctx, "arch", "v1.0", "arch", out));
        finished = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(finished);
    held->Release();
    // Joining first means the second call has returned before its files are counted.
    second.join();
    EXPECT_EQ(Files().size(), 3u);
}

TEST_F(Archives, CancelledBuildLeavesNoFile) {
    // Enough incompressible content that the build is still running when it is cancelled.
    std::string noise(24 << 20, '\0');
    // A xorshift generator needs a nonzero start, since zero would stay zero; the fixed seed gives
    // the same bytes on each run.
    uint64_t x = 88172645463325252ull;
    for (auto& c : noise) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    CommitFiles("arch", "big", {{"noise.bin", noise}}, "noise");
    auto [cancellable, cancel] = WithCancel(ctx);
    std::atomic<bool> stopWatching = false;
    // The init capture copies cancel because C++17 lambdas cannot capture a structured binding
    // directly.
    std::thread watcher([&, cancel = cancel] {
        while (!stopWatching) {
            // Cancelling only once the zip exists means there is a partial file to remove, which
            // gives the final emptiness check its point.
            if (fs::exists(out + "/arch-big.zip")) {
                cancel();
                return;
            }
            std::this_thread::sleep_for(1ms);
        }
    });
    auto result = git->Archive(cancellable, "arch", "big", "arch", out);
    // If the zip never appeared, the watcher would loop forever and the join would hang without
    // this. The join comes before the ASSERT because returning with a joinable thread terminates
    // the program.
    stopWatching = true;
    watcher.join();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().Message().find("signal: killed"), std::string::npos)
        << result.error().Message();
    EXPECT_TRUE(Files().empty());
}

TEST(ArchiveSemaphore, BoundsConcurrentHolders) {
    Semaphore sem(2);
    std::atomic<int> inside = 0, most = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 50; ++j) {
                ASSERT_TRUE(sem.Acquire(Context::Background()));
                int now = ++inside;
                int seen = most;
                // Raises the maximum without a lock. A failed exchange reloads seen: with now 2
                // and seen 1, if another thread stores 2 first, seen becomes 2 and the loop ends.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::yield();
                // Counted out before the release; otherwise a new holder could enter while this
                // one still counts, and most could reach 3.
                --inside;
                sem.Release();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most, 2);
    EXPECT_GE(most, 1);

    auto [done, cancel] = WithCancel(Context::Background());
    cancel();
    // With no permits at all, Acquire can only end through the context, which is already
    // cancelled.
    Semaphore full(0);
    EXPECT_TRUE(Is(full.Acquire(done).error(), ErrCanceled));
}

}  // namespace
}  // namespace vq::gitcmd
