// The binary on a data directory whose file system fills up: a small memory file system
// mounted for the server alone, in a mount namespace of its own (made without privileges
// through a user namespace; a host that refuses one skips). The test reaches the files through
// the server's /proc root, to fill the disk and to free it again.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/text.hpp"

namespace vq {
namespace {

namespace fs = std::filesystem;
using testing::CookieClient;
using testing::kAdminPassword;
using testing::MustGit;
using testing::RunProcess;
using testing::ServerProcess;
using ::testing::HasSubstr;

// Mounts a memory file system of $VQ_DISK_SIZE on $DATA_DIR, fills it with the prepared data
// directory $VQ_DISK_SEED and becomes the server, keeping its process id.
constexpr const char* kWrapper = R"(#!/bin/sh
exec unshare --user --map-root-user --mount sh -c '
mount -t tmpfs -o size="$VQ_DISK_SIZE" tmpfs "$DATA_DIR" && cp -a "$VQ_DISK_SEED"/. "$DATA_DIR"/ &&
exec "$VQ_DISK_BINARY"'
)";

// Writes zeros to `path` until the file system is full.
void fill(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(64 * 1024, '\0');
    while (out.write(block.data(), block.size())) {
    }
}

// On a full disk each write fails with its log line as the server's failure (an upload the
// server could not set aside is never blamed on the client) and no acknowledged write is lost:
// what was answered with success before is read back, reads keep working, nothing of a failed
// upload stays, and once space is freed the same writes succeed. Uploads are set aside in
// files when the body limit is off, so the release form is tried both ways.
TEST(DiskFull, WritesFailWithTheirLineAndWorkAgainOnceFreed) {
    testing::TempDir dir;
    const std::string seed = dir / "seed";
    fs::create_directories(dir / "probe");
    auto probe = RunProcess({"unshare", "--user", "--map-root-user", "--mount", "mount", "-t",
                             "tmpfs", "-o", "size=1m", "tmpfs", dir / "probe"});
    if (probe.status != 0) {
        GTEST_SKIP() << "cannot mount a small file system here: " << probe.err;
    }
    ASSERT_EQ(testing::InitDataDir(seed).status, 0);
    RunProcess({"sqlite3", seed + "/vellumquire.db",
                "INSERT INTO repositories (name, is_private, created_at) VALUES "
                "('proj', 0, '2024-01-01T00:00:00.000Z')"});
    const std::string work = dir / "work";
    MustGit({"init", "-q", "--initial-branch=main", work});
    testing::CommitFiles(work, {{"README.md", "# Project\n"}}, "first");
    MustGit({"init", "-q", "--bare", "--initial-branch=main", seed + "/repos/proj.git"});
    MustGit({"push", "-q", seed + "/repos/proj.git", "main"}, work);
    const std::string wrapper = dir / "serve.sh";
    testing::WriteFile(wrapper, kWrapper);
    ::chmod(wrapper.c_str(), 0755);
    const std::string asset = dir / "asset.bin";
    testing::WriteFile(asset, std::string(512 * 1024, 'x'));
    std::string bigAsset(8 << 20, '\0');
    for (size_t i = 0; i < bigAsset.size(); ++i) bigAsset[i] = static_cast<char>(i * 7 / 4096);
    testing::WriteFile(dir / "big.bin", bigAsset);
    const std::string small = dir / "small.patch", big = dir / "big.patch";
    testing::WriteFile(small, MustGit({"format-patch", "--stdout", "--root", "main"}, work) + "\n");
    testing::WriteFile(big, testing::BigPatch('b'));

    for (const std::string uploadLimit : {"", "0"}) {
        SCOPED_TRACE("MAX_UPLOAD_BYTES=" + uploadLimit);
        const std::string data = dir / ("data" + uploadLimit);
        fs::create_directories(data);
        ServerProcess server(wrapper, {.env = {{"DATA_DIR", data},
                                               {"RATE_LIMIT_DISABLED", "1"},
                                               {"MAX_UPLOAD_BYTES", uploadLimit},
                                               {"VQ_DISK_SIZE", "24m"},
                                               {"VQ_DISK_SEED", seed},
                                               {"VQ_DISK_BINARY", testing::Binary()}}});
        ASSERT_TRUE(server.Ready()) << server.Err();
        const std::string mounted = fmt::format("/proc/{}/root{}", server.Pid(), data);
        CookieClient admin(server.URL(""));
        ASSERT_EQ(
            admin.Post("/login", {{"username", "admin"}, {"password", kAdminPassword}}).status,
            302);
        ASSERT_EQ(admin.Post("/proj/issues", {{"title", "Kept"}, {"body", "first words"}}).status,
                  302);
        auto patched = admin.Get("/proj/patches", {"-H", "Expect:", "--form-string", "title=Kept",
                                                   "-F", "patch_file=@" + small});
        ASSERT_EQ(patched.status, 302) << patched.body;
        // Asked of a copy: SQLite resolves the /proc root link and would open the path outside
        // the server's mount. The copy holds every committed write, its log included.
        auto sql = [&](const std::string& query) {
            const std::string copy = dir / "copy";
            fs::remove_all(copy);
            fs::create_directories(copy);
            for (const std::string file : {"vellumquire.db", "vellumquire.db-wal"}) {
                std::error_code absent;
                fs::copy_file(mounted + "/" + file, copy + "/" + file, absent);
            }
            auto out = RunProcess({"sqlite3", copy + "/vellumquire.db", query});
            EXPECT_EQ(out.status, 0) << query << ": " << out.err;
            return out.out;
        };

        struct Write {
            std::string what;
            std::string path;
            std::function<testing::Answer()> send;
        };
        const std::string head = MustGit({"-C", work, "rev-parse", "main"});
        const std::vector<Write> writes = {
            {"comment", "/proj/issues/1/comments",
             [&] {
                 return admin.Post("/proj/issues/1/comments", {{"body", "a comment"}});
             }},
            {"edit", "/proj/edit/main/README.md",
             [&] {
                 // Only the edit once space is freed succeeds, so main is still at `head`.
                 return admin.Post("/proj/edit/main/README.md",
                                   {{"content", "edited\n"},
                                    {"message", "edit"},
                                    {"base", head.substr(0, head.find('\n'))}});
             }},
            {"release", "/proj/releases",
             [&] {
                 return admin.Get("/proj/releases", {"-H", "Expect:", "--form-string", "name=R",
                                                     "-F", "files=@" + asset});
             }},
            {"patch", "/proj/patches",
             [&] {
                 return admin.Get("/proj/patches", {"-H", "Expect:", "--form-string", "title=Big",
                                                    "-F", "patch_file=@" + big});
             }},
            {"patch version", "/proj/patches/1/upload",
             [&] {
                 return admin.Get("/proj/patches/1/upload",
                                  {"-H", "Expect:", "-F", "patch_file=@" + big});
             }},
        };

        fill(mounted + "/filler");
        for (const auto& write : writes) {
            SCOPED_TRACE(write.what);
            auto answer = write.send();
            EXPECT_GE(answer.status, 500) << answer.body;
            EXPECT_EQ(admin.Get("/proj/issues/1").status, 200);
            EXPECT_EQ(admin.Get("/proj").status, 200);
        }
        const std::string log = server.Out() + server.Err();
        for (const auto& write : writes) {
            EXPECT_EQ(testing::Count(log, "POST " + write.path + ": 5"), 1u) << write.what << "\n"
                                                                             << log;
        }
        EXPECT_THAT(admin.Get("/proj/issues/1").body, HasSubstr("first words"));
        EXPECT_EQ(sql("SELECT COUNT(*) FROM releases"), "0\n");
        EXPECT_TRUE(fs::is_empty(mounted + "/releases"));
        EXPECT_EQ(sql("SELECT title || length(patch_content) FROM patches"),
                  "Kept" + std::to_string(testing::ReadFile(small).size()) + "\n");

        fs::remove(mounted + "/filler");
        for (const auto& write : writes) {
            SCOPED_TRACE(write.what);
            auto answer = write.send();
            EXPECT_EQ(answer.status, 302) << answer.body;
        }
        EXPECT_THAT(admin.Get("/proj/issues/1").body, HasSubstr("a comment"));
        EXPECT_THAT(admin.Get("/proj/raw/main/README.md").body, HasSubstr("edited"));
        EXPECT_EQ(admin.Get("/proj/releases/1").status, 200);
        EXPECT_EQ(sql("SELECT length(patch_content) FROM patches ORDER BY number"),
                  fmt::format("{0}\n{0}\n", testing::BigPatch('b').size()));
        EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");

        // A release needs its size free once, with a little room for its rows: an upload held
        // aside moves into place rather than being copied.
        fill(mounted + "/filler");
        const auto full = fs::file_size(mounted + "/filler");
        ASSERT_GT(full, bigAsset.size() + (1 << 20));
        fs::resize_file(mounted + "/filler", full - bigAsset.size() - (1 << 20));
        auto made = admin.Get("/proj/releases", {"-H", "Expect:", "--form-string", "name=Big",
                                                 "-F", "files=@" + dir / "big.bin"});
        ASSERT_EQ(made.status, 302) << made.body << server.Err();
        auto served = admin.Get(made.Target() + "/assets/big.bin");
        EXPECT_EQ(served.status, 200);
        EXPECT_TRUE(served.body == bigAsset) << served.body.size();
        fs::remove(mounted + "/filler");
    }
}

}  // namespace
}  // namespace vq
