// Small uploads whose work, left unbounded, is not: hostile pictures and patches through the
// running binary, each at about the smallest size that showed its fault. While each is handled,
// the resident memory of the server and of every process under it is sampled from /proc and
// /health is asked again and again; the server must keep answering and stay under 600 MB.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "avatar/fixtures.hpp"
#include "base/text.hpp"
#include "db/db.hpp"
#include "support/build.hpp"
#include "support/git.hpp"
#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"
#include "support/text.hpp"
#include "support/watch.hpp"
#include "support/wait.hpp"

namespace vq {
namespace {

using testing::Answer;
using testing::CookieClient;
using testing::Count;
using ::testing::HasSubstr;
using testing::kAdminPassword;
using ::testing::Not;
using testing::RunProcess;
using testing::ServerProcess;
using testing::TempDir;

const std::string kBinaryTooLarge = "Patch has binary changes that unpack to more than 32 MiB";

// A format-patch file by Mallory whose diff is `diff`.
std::string mailedPatch(const std::string& subject, const std::string& diff) {
    return "From 0000000000000000000000000000000000000000 Mon Sep 17 00:00:00 2001\n"
           "From: Mallory <mallory@example.org>\n"
           "Date: Wed, 31 Jan 2024 13:05:09 +0000\n"
           "Subject: [PATCH] " +
           subject + "\n\n---\n" + diff;
}

// A new file whose binary hunk holds `size` zeros, deflated by hand at a thousand to one.
std::string zerosPatch(uint64_t size) {
    return mailedPatch("Add zeros",
                       "diff --git a/zeros.bin b/zeros.bin\nnew file mode 100644\n"
                       "index 0000000000000000000000000000000000000000.." +
                           std::string(40, '1') + "\nGIT binary patch\nliteral " +
                           std::to_string(size) + "\n" +
                           testing::BinaryHunkLines(avatar::testing::DeflatedZeros(size)) +
                           "\nliteral 0\nHcmV?d00001\n\n");
}

// Text only: `copies` copies of one file of the repository, a few dozen bytes each.
std::string copiesPatch(const std::string& from, int copies, const std::string& tag) {
    std::string diff;
    for (int i = 0; i < copies; ++i) {
        const std::string to = fmt::format("{}-{}.bin", tag, i);
        diff += "diff --git a/" + from + " b/" + to + "\nsimilarity index 100%\ncopy from " + from +
                "\ncopy to " + to + "\n";
    }
    return mailedPatch("Copy " + tag, diff);
}

const std::string kAddHello =
    mailedPatch("Add hello",
                "diff --git a/hello.txt b/hello.txt\nnew file mode 100644\n--- /dev/null\n"
                "+++ b/hello.txt\n@@ -0,0 +1 @@\n+hello\n");

class CostlyInputs : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        ASSERT_EQ(testing::InitDataDir(data).status, 0);
        auto made = RunProcess({"sqlite3", data + "/vellumquire.db",
                                fmt::format("INSERT INTO repositories (name, is_private, "
                                            "created_at) VALUES ('proj', 0, '{}')",
                                            db::NowISO())});
        ASSERT_EQ(made.status, 0) << made.err;
        work = dir / "work";
        testing::MustGit({"init", "-q", "--initial-branch=main", work});
        testing::CommitFiles(work, {{"README", "hello\n"}}, "Start");
        testing::MustGit({"clone", "-q", "--bare", work, data + "/repos/proj.git"});

        // git through a shim that notes each run's arguments and holds an apply while the gate
        // file exists: every apply while it is empty, else those whose patch holds its text.
        const std::string shims = dir / "shims";
        std::filesystem::create_directories(shims);
        auto real = RunProcess({"sh", "-c", "command -v git"});
        while (!real.out.empty() && real.out.back() == '\n') real.out.pop_back();
        gitLog = dir / "git-runs.log";
        gate = dir / "gate";
        const std::string input = dir / "apply-input-$$";
        testing::WriteFile(shims + "/git",
                           fmt::format("#!/bin/sh\n"
                                       "echo \"$*\" >>{log}\n"
                                       "case \" $* \" in *\" apply \"*)\n"
                                       "  cat >{input}\n"
                                       "  while [ -e {gate} ] && {{ [ ! -s {gate} ] || "
                                       "grep -qF -f {gate} {input}; }}; do sleep 0.1; done\n"
                                       "  {git} \"$@\" <{input}; status=$?; rm -f {input}; "
                                       "exit $status;;\n"
                                       "esac\n"
                                       "exec {git} \"$@\"\n",
                                       fmt::arg("log", gitLog), fmt::arg("input", input),
                                       fmt::arg("gate", gate), fmt::arg("git", real.out)));
        std::filesystem::permissions(shims + "/git", std::filesystem::perms::owner_all);

        server = std::make_unique<ServerProcess>(
            testing::Binary(),
            testing::ServeOptions{.env = {{"PATH", shims + ":" + std::getenv("PATH")},
                                          {"DATA_DIR", data},
                                          {"RATE_LIMIT_DISABLED", "1"}}});
        ASSERT_TRUE(server->Ready()) << server->Err();
        auto opened = db::Open(data + "/vellumquire.db");
        ASSERT_TRUE(opened) << opened.error().Message();
        store = std::move(*opened);
        for (const char* name : {"alice", "bob", "carol"}) {
            auto id = store->CreateUser(bg, name, testing::CheapPasswordHash(kAdminPassword),
                                        db::NowISO(), false, std::nullopt);
            ASSERT_TRUE(id) << id.error().Message();
            ids[name] = *id;
        }
        for (const char* name : {"admin", "alice", "bob", "carol"}) {
            clients.emplace(name, std::make_unique<CookieClient>(server->URL("")));
            auto login =
                clients[name]->Post("/login", {{"username", name}, {"password", kAdminPassword}});
            ASSERT_EQ(login.status, 302) << name << " " << login.body;
        }
    }

    // The file's upload by `who` through a form: an avatar, or a new patch.
    Answer uploadAvatar(const std::string& who, const std::string& content) {
        const std::string file = dir / fmt::format("upload-{}", uploads++);
        testing::WriteFile(file, content);
        // A sanitized server decodes the largest pictures many times slower, two at a time.
        return clients.at(who)->Get("/settings/avatar", {"-F", "avatar=@" + file, "--max-time",
                                                         testing::kSanitized ? "900" : "60"});
    }
    Answer uploadPatch(const std::string& who, const std::string& content,
                       const std::string& maxTime = "600") {
        const std::string file = dir / fmt::format("upload-{}.patch", uploads++);
        testing::WriteFile(file, content);
        return clients.at(who)->Get("/proj/patches", {"-F", "title=A patch", "-F",
                                                      "patch_file=@" + file, "--max-time", maxTime});
    }

    // A patch stored as it stands, with no check run: the state a patch uploaded before the
    // bounds existed, or under other limits, is in. Its page's path and its version.
    std::pair<std::string, std::string> storePatch(const std::string& content) {
        auto repo = store->RepoByName(bg, "proj");
        EXPECT_TRUE(repo && *repo);
        const std::string version = db::newVersion();
        auto made = store->CreatePatch(bg, (*repo)->ID, ids["alice"], "Stored", "", content,
                                       "Mallory", "mallory@example.org", version, db::NowISO(), {});
        EXPECT_TRUE(made) << made.error().Message();
        return {fmt::format("/proj/patches/{}", made->Number), version};
    }

    size_t applies() const {
        return std::filesystem::exists(gitLog) ? Count(testing::ReadFile(gitLog), " apply ") : 0;
    }

    const Context bg = Context::Background();
    TempDir dir;
    std::string data, work, gitLog, gate;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<db::DB> store;
    std::map<std::string, int64_t> ids;
    std::map<std::string, std::unique_ptr<CookieClient>> clients;
    std::atomic<int> uploads = 0;  // uploads run from several threads at once
};

TEST_F(CostlyInputs, HostileUploadsCostLittleAndRefusalsKeepTheFormsMessages) {
    using namespace avatar::testing;
    const std::string notAnImage = "File is not a supported image type";
    struct Case {
        const char* name;
        bool avatar;
        std::string content;
        int status;
        std::string says;  // in the answer's body (empty: anything)
    };
    const std::vector<Case> cases = {
        // Past the scan bound: each scan walks every block of the picture again.
        {"jpeg of many scans", true, ManyScanJPEG(1024, 1024, 300), 400, notAnImage},
        // One strip of 640 samples a pixel: a 670 MB buffer for a 650 KB file.
        {"tiff of many samples", true, ZeroTIFF(1024, 1024, 640), 400, notAnImage},
        // 120 chunks of text inflating to 8 MB each, in 1 MB: seconds of libpng's time.
        {"png of compressed text", true, TextChunkPNG(120, 8000000), 302, ""},
        // 1 GB of image data behind one pixel, in 1 MB: libpng inflates all of it.
        {"png of surplus image data", true, ZeroDataPNG(1, 1, uint64_t(1) << 30), 400, notAnImage},
        // 400 MB of zeros in 0.5 MB: git holds twice that to check it.
        {"patch of a huge binary literal", false, zerosPatch(400000000), 200, kBinaryTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ServerWatch watch(*server);
        const Answer got =
            c.avatar ? uploadAvatar("alice", c.content) : uploadPatch("alice", c.content);
        watch.Stop();
        watch.Expect(c.name);
        EXPECT_EQ(got.status, c.status) << got.body.substr(0, 300);
        EXPECT_THAT(got.body, HasSubstr(c.says));
    }
    EXPECT_EQ(applies(), 0u) << "the refused patch reached git";
}

// A patch stored before the bound, viewed after a push: every view shows it cannot be checked,
// none runs git, and the merge refuses it.
TEST_F(CostlyInputs, AStoredPatchTooLargeToCheckIsAConflictWithoutGit) {
    const auto [path, version] = storePatch(zerosPatch(400000000));
    testing::ServerWatch watch(*server);
    std::vector<std::thread> views;
    std::vector<Answer> pages(3);
    for (auto& page : pages) {
        views.emplace_back([&] { page = CookieClient(server->URL("")).Get(path); });
    }
    for (auto& view : views) view.join();
    watch.Stop();
    watch.Expect("views");
    for (const auto& page : pages) {
        EXPECT_EQ(page.status, 200);
        EXPECT_THAT(page.body, HasSubstr("apply-result apply-conflict"));
        EXPECT_THAT(page.body, HasSubstr(kBinaryTooLarge));
    }
    auto merged = clients["admin"]->Post(path + "/merge", {{"version", version}});
    testing::ExpectPlainLine(merged, 409, "Patch does not apply", "merge");
    EXPECT_EQ(applies(), 0u);
}

// A text patch that copies a 4 MiB file 400 times asks git for 1.6 GB: git stops at its data
// limit, and the page says so.
TEST_F(CostlyInputs, APatchCopyingALargeFileStopsAtGitsDataLimit) {
    // Random, so it stays that large in memory.
    std::string large(4 << 20, '\0');
    std::ifstream("/dev/urandom").read(large.data(), std::streamsize(large.size()));
    testing::CommitFiles(work, {{"large.bin", large}}, "Add a large file");
    testing::MustGit({"push", "-q", data + "/repos/proj.git", "main"}, work);
    testing::ServerWatch watch(*server);
    const Answer answer = uploadPatch("alice", copiesPatch("large.bin", 400, "copy"));
    watch.Stop();
    watch.Expect("copies");
    ASSERT_EQ(answer.status, 302) << answer.body.substr(0, 300);
    const std::string page = clients["alice"]->Get(answer.Header("location")).body;
    EXPECT_THAT(page, HasSubstr("apply-result apply-conflict"));
    EXPECT_THAT(page, HasSubstr("Out of memory"));
}

// The pictures that cost the most memory to decode (a progressive CMYK JPEG holds every
// coefficient, two bytes for each ink of each pixel, until its last scan) from four users at
// once: two decode at a time.
TEST_F(CostlyInputs, LargestPicturesDecodeTwoAtATime) {
    avatar::Image flat(4096, 4096);
    for (size_t i = 0; i < flat.pixels.size(); i += 4) {
        flat.pixels[i] = 200;
        flat.pixels[i + 3] = 255;
    }
    const std::string picture = avatar::testing::EncodeProgressiveCMYKJPEG(flat);
    const std::vector<std::string> who = {"admin", "alice", "bob", "carol"};
    std::vector<Answer> answers(who.size());
    testing::ServerWatch watch(*server);
    std::vector<std::thread> uploads;
    for (size_t i = 0; i < who.size(); ++i) {
        uploads.emplace_back([&, i] { answers[i] = uploadAvatar(who[i], picture); });
    }
    for (auto& upload : uploads) upload.join();
    watch.Stop();
    watch.Expect("pictures");
    for (const auto& answer : answers) EXPECT_EQ(answer.status, 302) << answer.body;
}

// Views of three patches at once, three views each from addresses of their own, while every
// check is held: one check per patch, two at a time; the rest wait and share the verdicts.
TEST_F(CostlyInputs, ViewsShareTheirPatchsCheckAndTwoChecksRunAtOnce) {
    std::vector<std::string> paths;
    for (const char* name : {"a", "b", "c"}) {
        std::string patch = kAddHello;
        for (size_t at; (at = patch.find("hello")) != std::string::npos;)
            patch.replace(at, 5, name);
        paths.push_back(storePatch(patch).first);
    }
    testing::WriteFile(gate, "");
    std::vector<Answer> pages(9);
    std::vector<std::thread> views;
    for (size_t i = 0; i < pages.size(); ++i) {
        views.emplace_back([&, i] {
            pages[i] = CookieClient(server->URL(""))
                           .Get(paths[i % paths.size()],
                                {"--interface", "127.0." + std::to_string(10 + i) + ".1"});
        });
    }
    const auto deadline = vq::testing::Deadline(std::chrono::seconds(60)).At();
    while (applies() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Nothing shows that the other views wait rather than start git of their own, except a
    // third apply: it is given a while to appear.
    const auto window = vq::testing::Deadline(std::chrono::seconds(2)).At();
    while (applies() == 2 && std::chrono::steady_clock::now() < window) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(applies(), 2u) << "checks held at once";
    std::filesystem::remove(gate);
    for (auto& view : views) view.join();
    for (const auto& page : pages) {
        EXPECT_EQ(page.status, 200);
        EXPECT_THAT(page.body, HasSubstr("Applies cleanly"));
    }
    EXPECT_EQ(applies(), 3u);
}

// One account's checks run one at a time, however many it uploads: while its four uploads of
// deep paths wait for their checks (held), another account's three-line upload is checked in
// the other slot and answered before any of them.
TEST_F(CostlyInputs, OneAccountsChecksLeaveTheOtherSlotToOthers) {
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "d/";
    testing::WriteFile(gate, "held-for-the-test");
    std::atomic<int> answered = 0;
    std::vector<std::thread> heavy;
    for (int i = 0; i < 4; ++i) {
        heavy.emplace_back([&, i] {
            const std::string path = fmt::format("{}held-for-the-test-{}.txt", deep, i);
            const auto answer = uploadPatch(
                "alice", mailedPatch("Deep", "diff --git a/" + path + " b/" + path +
                                                 "\nnew file mode 100644\n--- /dev/null\n+++ b/" +
                                                 path + "\n@@ -0,0 +1 @@\n+deep\n"));
            EXPECT_EQ(answer.status, 302) << answer.body.substr(0, 300);
            ++answered;
        });
    }
    const auto deadline = vq::testing::Deadline(std::chrono::seconds(60)).At();
    while (applies() < 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(applies(), 1u) << "one of the account's checks runs, the others wait";
    const auto start = std::chrono::steady_clock::now();
    // Bounded: queued behind the held checks, it would wait for good.
    const Answer small = uploadPatch("bob", kAddHello, "60");
    const auto took = std::chrono::steady_clock::now() - start;
    const int heavyAnswered = answered;
    std::printf("the other account's upload answered %d in %lld ms, with %d of 4 deep uploads "
                "answered\n",
                small.status,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                heavyAnswered);
    EXPECT_EQ(small.status, 302) << small.body.substr(0, 300);
    EXPECT_EQ(heavyAnswered, 0);
    EXPECT_EQ(applies(), 2u);
    std::filesystem::remove(gate);
    for (auto& upload : heavy) upload.join();
    EXPECT_EQ(applies(), 5u);
}

// The TCP memory of the host's kernel in KiB: the `mem` pages of /proc/net/sockstat.
int64_t KernelTCPKB() {
    std::ifstream in("/proc/net/sockstat");
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(" mem ");
        if (line.starts_with("TCP:") && at != std::string::npos)
            return std::stoll(line.substr(at + 5)) * (::sysconf(_SC_PAGESIZE) / 1024);
    }
    return 0;
}

// One commit adding `files` files of 80 lines each, after the commit before it in the stream.
std::string addedFiles(const std::string& dir, int files) {
    std::string in = "commit refs/heads/main\ncommitter A <a@example.com> 1700000000 +0000\n"
                     "data 6\nfiles\n";
    for (int f = 0; f < files; ++f) {
        std::string content;
        for (int l = 0; l < 80; ++l)
            content += fmt::format("line {:04} of file {:03}: the words that fill a row\n", l, f);
        in += fmt::format("M 100644 inline {}/f{:03}.txt\ndata {}\n{}\n", dir, f,
                          content.size(), content);
    }
    return in + "\n";
}

// A server of one repository whose two commits' pages weigh 3 MB and 1.2 MB.
class HeldBytes : public ::testing::Test {
protected:
    void SetUp() override {
        data = dir / "data";
        ASSERT_EQ(testing::InitDataDir(data).status, 0);
        const std::string repo = data + "/repos/big.git";
        testing::MustGit({"init", "-q", "--bare", "--initial-branch=main", repo});
        // A commit of 300 files (a 3 MB page), then one of 110 (a 1.2 MB page).
        testing::MustGit({"-C", repo, "fast-import", "--quiet"}, "", {},
                         addedFiles("a", 300) + addedFiles("b", 110));
        large = "/big/commit/" + testing::MustGit({"-C", repo, "rev-parse", "main~1"});
        medium = "/big/commit/" + testing::MustGit({"-C", repo, "rev-parse", "main"});
        auto made = RunProcess({"sqlite3", data + "/vellumquire.db",
                                "INSERT INTO repositories (name, is_private, created_at) "
                                "VALUES ('big', 0, '2026-01-01T00:00:00.000Z')"});
        ASSERT_EQ(made.status, 0) << made.err;
        server = std::make_unique<ServerProcess>(testing::Binary(),
                                                 testing::ServeOptions{.env = {{"DATA_DIR", data}}});
        ASSERT_TRUE(server->Ready()) << server->Err();
    }

    TempDir dir;
    std::string data, large, medium;
    std::unique_ptr<ServerProcess> server;
};

// The server's sockets on its `port` toward any of `peers` whose kernel still holds output the
// peer has not acknowledged; those the server has closed (orphans, in no process) count too.
int QueuedSockets(int port, const std::vector<std::string>& peers) {
    std::set<std::string> remotes;  // as /proc/net/tcp and tcp6 write them
    for (const auto& peer : peers) {
        in_addr address{};
        ::inet_pton(AF_INET, peer.c_str(), &address);
        const std::string v4 = fmt::format("{:08X}", address.s_addr);
        remotes.insert(v4);
        remotes.insert("0000000000000000FFFF0000" + v4);
    }
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const auto localColon = local.rfind(':'), remoteColon = remote.rfind(':');
            if (localColon == std::string::npos || remoteColon == std::string::npos ||
                std::stoi(local.substr(localColon + 1), nullptr, 16) != port ||
                !remotes.contains(remote.substr(0, remoteColon)))
                continue;
            if (std::stoull(queues.substr(0, queues.find(':')), nullptr, 16) > 0) ++count;
        }
    }
    return count;
}

// A place a client's bytes may sit: `connections` connections, spread over the shape's
// addresses, each sent its request.
struct HeldRow {
    std::string name, what;
    int connections;
    // The i-th connection's request, given the large and the medium commit page.
    std::function<std::string(const std::string& large, const std::string& medium, int i)> request;
    int receiveBuffer = 0;
    // Held: every connection at once, each sent what the socket takes, held open through the
    // checks. Else each sent whole and its answer read to the end, a few connections at a time.
    bool held = true;
    // The held connections' answers begin: the test waits for the first.
    bool answers = false;
    int spreadAddresses = 4;
};

void PrintTo(const HeldRow& row, std::ostream* out) {
    *out << row.name;
}

std::string heldGet(const std::string& path, const std::string& rest) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + rest;
}

// The resolved refs a client can make the server keep: a ref of `steps` parent steps, tens of
// KB of URL, a file of the fixture at it.
// The resolved-ref cache's 4 MiB holds some seventy of them: the first third fills it.
constexpr int kRefRequests = 450;
std::string stepsGet(int steps) {
    std::string ref = "main";
    for (int i = 0; i < steps; ++i) ref += "~0";
    return heldGet("/big/raw/" + ref + "/a/f000.txt", "Connection: close\r\n\r\n");
}

std::vector<HeldRow> heldRows() {
    std::string halfHead = "GET /health HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 127; ++i) halfHead += "X-Pad: " + std::string(8000, 'a') + "\r\n";
    std::string fields = "GET /health HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 250000; ++i) fields += "a:\r\n";
    fields += "\r\n";
    const auto same = [](std::string request) {
        return [request](const std::string&, const std::string&, int) { return request; };
    };
    return {
        {"HalfSentHeads", "half-sent 1 MB heads", 300, same(halfHead)},
        {"EmptyFields", "heads of 250,000 empty fields", 100, same(fields)},
        {"UnreadWithContentLength", "unread GETs with Content-Length: 1", 40,
         [](const std::string& large, const std::string&, int) {
             return heldGet(large, "Content-Length: 1\r\n\r\nx");
         },
         4096, true, true},
        {"UnreadChunked", "unread chunked GETs", 40,
         [](const std::string& large, const std::string&, int) {
             return heldGet(large, "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n");
         },
         4096, true, true},
        {"UnreadMediumPages", "unread GETs of a 1.2 MB page", 150,
         [](const std::string&, const std::string& medium, int) { return heldGet(medium, "\r\n"); },
         4096, true, true},
        // Each its own ref of 28,000 and more steps, 56 KB and more: resolved and kept under
        // that key, unless the budget counts the keys.
        {"ManyLongRefs", "GETs of 450 refs of 28,000-28,449 ~0 steps", kRefRequests,
         [](const std::string&, const std::string&, int i) { return stepsGet(28000 + i); }, 0,
         false, false, 3},
    };
}

// Where a client's addresses are: one, or four in two /24s.
enum class Sources { One, Spread };

void PrintTo(Sources sources, std::ostream* out) {
    *out << (sources == Sources::One ? "one address" : "two networks");
}

class HeldBytesRows : public HeldBytes,
                      public ::testing::WithParamInterface<std::tuple<HeldRow, Sources>> {
protected:
    // The request sent whole on a connection of its own from `source`, its answer read to the
    // end: its status, 0 when none came.
    int exchange(const std::string& source, const std::string& request) {
        const int fd = testing::ConnectFrom(source, server->Port());
        if (fd < 0) return 0;
        const auto bound = std::chrono::duration_cast<std::chrono::seconds>(
            testing::Scaled(std::chrono::seconds(60)));
        const timeval wait{.tv_sec = bound.count(), .tv_usec = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        for (size_t at = 0; at < request.size();) {
            const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
        }
        std::string answer;
        char buffer[1 << 14];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        int status = 0;
        return std::sscanf(answer.c_str(), "HTTP/1.1 %d", &status) == 1 ? status : 0;
    }
};

// What one client's requests make the server hold, in every place it holds them: the heads it
// half sends or sends whole with a quarter million fields, the pages it asks for with a body
// and never reads, the answers the kernel queues for readers that take nothing, and the refs of
// tens of KB it has resolved and kept. From one address and from four in two /24s, each row
// keeps the server with its children, and the kernel's TCP memory, under 600 MB while another
// address's small page is answered; once the client has closed its connections, none of the
// server's toward it holds output in the kernel.
TEST_P(HeldBytesRows, HoldsLittleWhereverItsBytesSit) {
    const auto& [row, shape] = GetParam();
    CookieClient other(server->URL(""));
    if (row.answers) {
        const auto page = other.Get(large);
        ASSERT_EQ(page.status, 200);
        ASSERT_GT(page.body.size(), 2u << 20) << "the page must outweigh the sockets' buffers";
        ASSERT_GT(other.Get(medium).body.size(), 1u << 20);
    }
    std::vector<std::string> sources = {"127.0.9.1"};
    if (shape == Sources::Spread) {
        sources = {"127.0.20.1", "127.0.20.2", "127.0.21.1", "127.0.21.2"};
        sources.resize(static_cast<size_t>(row.spreadAddresses));
    }
    const auto source = [&](int i) { return sources[static_cast<size_t>(i) % sources.size()]; };

    const int64_t kernelBefore = KernelTCPKB();
    const int64_t residentBefore = testing::StatusKB(server->Pid(), "VmRSS");
    int64_t residentMidway = 0;
    testing::ServerWatch watch(*server);
    std::vector<int> fds;
    std::vector<std::thread> clients;
    std::atomic<int> next = 0, done = 0;
    std::mutex mu;
    std::map<int, int> statuses;  // of the row's own answers, when read
    if (row.held) {
        // Those the server took in.
        for (int i = 0; i < row.connections; ++i) {
            const int fd = testing::ConnectFrom(source(i), server->Port(), row.receiveBuffer);
            if (fd < 0) continue;
            const std::string request = row.request(large, medium, i);
            (void)::send(fd, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            fds.push_back(fd);
        }
        ASSERT_FALSE(fds.empty());
    } else {
        for (int c = 0; c < 6; ++c) {
            clients.emplace_back([&] {
                for (int i; (i = next++) < row.connections;) {
                    const int status = exchange(source(i), row.request(large, medium, i));
                    std::lock_guard lock(mu);
                    ++statuses[status];
                    ++done;
                }
            });
        }
        // A third of the way in, the server has kept what it keeps of the first.
        testing::WaitUntil("a third of the requests answered", std::chrono::minutes(2),
                           [&] { return done >= row.connections / 3; });
        residentMidway = testing::StatusKB(server->Pid(), "VmRSS");
    }
    if (row.answers) {
        const auto begun = [&] {
            for (int fd : fds) {
                pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
                if (::poll(&p, 1, 0) == 1) return true;
            }
            return false;
        };
        ASSERT_TRUE(testing::WaitUntil("an answer begun", std::chrono::minutes(2), begun));
    }
    std::string otherStatuses;
    int answered = 0;
    for (int i = 0; i < 3; ++i) {
        const int status = other.Get("/big", {"--interface", "127.0.10.200"}).status;
        otherStatuses += fmt::format("{}{}", i ? " " : "", status);
        answered += status == 200 ? 1 : 0;
    }
    for (auto& client : clients) client.join();
    const int64_t residentAfter = testing::StatusKB(server->Pid(), "VmRSS");
    const int64_t kernelKB = std::max<int64_t>(0, KernelTCPKB() - kernelBefore);
    // What the server's kernel holds for the client before it goes: that the count sees queues.
    const int queuedOpen = QueuedSockets(server->Port(), sources);
    for (int fd : fds) ::close(fd);
    watch.Stop();

    // The count is read 2 s after the close for the record, and waited for until it is none.
    const auto closed = std::chrono::steady_clock::now();
    const testing::Deadline deadline(std::chrono::seconds(30));
    int queued = QueuedSockets(server->Port(), sources), queuedAt2s = -1;
    int64_t kernelAt2sKB = 0;
    for (;;) {
        const bool at2s = std::chrono::steady_clock::now() >= closed + std::chrono::seconds(2);
        if (at2s && queuedAt2s < 0) {
            queuedAt2s = queued;
            kernelAt2sKB = KernelTCPKB() - kernelBefore;
        }
        if ((queued == 0 && at2s) || deadline.Passed()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        queued = QueuedSockets(server->Port(), sources);
    }

    std::string line = fmt::format(
        "{} from {}: {} connections, server peak {} MiB, kernel TCP +{} MiB, other page {}; "
        "sockets with a send queue {} at the close, {} 2 s after, kernel TCP then {:+} MiB",
        row.what,
        shape == Sources::One ? "1 address" : fmt::format("{} addresses in 2 /24s", sources.size()),
        row.held ? static_cast<int>(fds.size()) : row.connections, watch.PeakKB() >> 10,
        kernelKB >> 10, otherStatuses, queuedOpen, queuedAt2s, kernelAt2sKB / 1024);
    if (!row.held) {
        std::string seen;
        for (const auto& [status, count] : statuses)
            seen += fmt::format("{}{} x{}", seen.empty() ? "" : ", ", status, count);
        line += fmt::format(
            "; answers {}; the server alone {} MiB resident before, {} after {}, {} after all",
            seen, residentBefore >> 10, residentMidway >> 10, row.connections / 3,
            residentAfter >> 10);
    }
    std::printf("%s\n", line.c_str());
    EXPECT_EQ(answered, 3);
    watch.Expect(row.what, 600 * 1024 - kernelKB);
    EXPECT_EQ(queued, 0) << deadline.RanOut("the server's sockets toward the client to send all");
    if (!row.held) {
        EXPECT_EQ(statuses[0], 0) << "requests unanswered";
        // Bounded by count and age alone, the cache keeps each ref the last 30 s brought, some
        // 116 KB apiece: 35 MB more for the last three hundred when they come within that life.
        if (!testing::kSanitized) {
            EXPECT_LT(residentAfter - residentMidway, 16 << 10) << "the server grows per ref";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, HeldBytesRows,
                         ::testing::Combine(::testing::ValuesIn(heldRows()),
                                            ::testing::Values(Sources::One, Sources::Spread)),
                         [](const auto& row) {
                             return std::get<0>(row.param).name +
                                    (std::get<1>(row.param) == Sources::One ? "FromOneAddress"
                                                                            : "FromTwoNetworks");
                         });

// Four readers of one address hold large pages they take slowly: its small page is still let
// in and answered, and the four get their whole pages.
TEST_F(HeldBytes, AnAddressesSmallPageIsAnsweredBesideItsSlowReaders) {
    std::vector<int> readers;
    for (int i = 0; i < 4; ++i) {
        const int fd = testing::ConnectFrom("127.0.0.12", server->Port(), 4096);
        ASSERT_GE(fd, 0);
        const std::string request =
            "GET " + large + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::write(fd, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        readers.push_back(fd);
    }
    // Each has its answer begun, its page built.
    const auto deadline = vq::testing::Deadline(std::chrono::minutes(2)).At();
    for (int fd : readers) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        while (::poll(&p, 1, 10) != 1 && std::chrono::steady_clock::now() < deadline) {
        }
        ASSERT_EQ(p.revents & POLLIN, POLLIN);
    }
    EXPECT_EQ(CookieClient(server->URL("")).Get("/big", {"--interface", "127.0.0.12"}).status, 200);

    for (int fd : readers) {
        std::string answer;
        char buffer[1 << 16];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        EXPECT_THAT(answer.substr(0, 15), HasSubstr("HTTP/1.1 200"));
        EXPECT_GT(answer.size(), 2u << 20);
        EXPECT_TRUE(answer.ends_with("</html>") || answer.ends_with("0\r\n\r\n"))
            << "a page cut short";
    }
}

// Many users behind one address (a NAT, one proxy) asking for pages at once share its account:
// their pages are built a few at a time as room comes back, and every one is answered whole,
// none refused for want of room.
TEST_F(HeldBytes, ManyUsersBehindOneAddressAreAllAnswered) {
    const std::string paths[] = {"/big", "/big/tree/main/a", medium, "/big/issues"};
    constexpr int kUsers = 120;
    std::vector<pollfd> users;
    std::vector<std::string> answers(kUsers);
    for (int i = 0; i < kUsers; ++i) {
        const int fd = testing::ConnectFrom("127.0.0.14", server->Port());
        ASSERT_GE(fd, 0);
        const std::string request =
            "GET " + paths[i % 4] + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::write(fd, request.data(), request.size()),
                  static_cast<ssize_t>(request.size()));
        users.push_back({.fd = fd, .events = POLLIN, .revents = 0});
    }
    const auto deadline = vq::testing::Deadline(std::chrono::minutes(3)).At();
    for (int open = kUsers; open > 0 && std::chrono::steady_clock::now() < deadline;) {
        if (::poll(users.data(), users.size(), 100) <= 0) continue;
        for (int i = 0; i < kUsers; ++i) {
            if (users[i].fd < 0 || users[i].revents == 0) continue;
            char buffer[1 << 16];
            const ssize_t n = ::read(users[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                answers[i].append(buffer, static_cast<size_t>(n));
                continue;
            }
            ::close(users[i].fd);
            users[i].fd = -1;
            --open;
        }
    }
    int whole = 0;
    for (int i = 0; i < kUsers; ++i) {
        if (users[i].fd >= 0) ::close(users[i].fd);
        EXPECT_THAT(answers[i].substr(0, 15), HasSubstr("HTTP/1.1 200")) << paths[i % 4];
        whole += answers[i].ends_with("</html>") || answers[i].ends_with("0\r\n\r\n") ? 1 : 0;
    }
    EXPECT_EQ(whole, kUsers);
}

// A client that ends its sending once its request is whole, as HTTP allows, gets its answers
// from the running server, and then the connection closes.
TEST_F(HeldBytes, AHalfClosedClientIsAnswered) {
    struct Case {
        std::string name, sent;
        std::vector<std::string> answers;  // in order, each after a 200
    };
    const Case cases[] = {
        {"health", "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         {"{\"ok\":true}"}},
        {"repository page", "GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         {"</html>"}},
        {"info/refs",
         "GET /big.git/info/refs?service=git-upload-pack HTTP/1.1\r\nHost: x\r\n"
         "Connection: close\r\n\r\n",
         {"refs/heads/main"}},
        {"pipelined pair",
         "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n",
         {"{\"ok\":true}", "</html>"}},
        // Its body whole before the end, though the handler reads it after.
        {"whole form",
         "POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length: 29\r\n\r\n"
         "username=admin&password=wrong",
         {"Invalid username or password"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = testing::ConnectFrom("127.0.0.1", server->Port());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
        ::shutdown(fd, SHUT_WR);
        std::string got;
        char buffer[1 << 16];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            got.append(buffer, static_cast<size_t>(n));
        ::close(fd);
        size_t at = 0;
        for (const auto& answer : c.answers) {
            at = got.find("HTTP/1.1 200", at);
            ASSERT_NE(at, std::string::npos) << got.substr(0, 400);
            at = got.find(answer, at);
            ASSERT_NE(at, std::string::npos) << got.substr(0, 400);
        }
    }
}

}  // namespace
}  // namespace vq
