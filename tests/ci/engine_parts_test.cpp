// The engine pieces that need no engine: output frames, tar streams, artifact formats, volume
// names and the cache drop decision, image references.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "ci/archive.hpp"
#include "ci/choppy_source.hpp"
#include "ci/output.hpp"
#include "ci/runner.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"

namespace vq::ci {
namespace {

using vq::testing::ReadFile;
using vq::testing::RunProcess;
using vq::testing::TempDir;
using vq::testing::WriteFile;

// Puts the stream number in byte 0 and the length in bytes 4 to 7, highest byte first: 2000 is
// 0x7D0, so byte 6 is 0x07 and byte 7 is 0xD0. The declared length is a separate argument so that
// a test can make it differ from the payload.
std::string frame(char kind, std::string_view payload, uint32_t declared) {
    std::string h(8, '\0');
    h[0] = kind;
    h[4] = char(declared >> 24);
    h[5] = char(declared >> 16);
    h[6] = char(declared >> 8);
    h[7] = char(declared);
    return h + std::string(payload);
}
// The well-formed case, where the declared length is the payload's own.
std::string frame(char kind, std::string_view payload) {
    return frame(kind, payload, static_cast<uint32_t>(payload.size()));
}

TEST(ReadMuxFrames, OneTextWhateverTheCuts) {
    std::mt19937 rng(11);
    std::string stream, want;
    // Alternates the two output streams, whose text must come out merged in order of arrival.
    // Payloads range from 0 to 2000 bytes and the source hands out at most 700 at a time, so the
    // cuts can fall inside headers as well as payloads.
    for (int i = 0; i < 300; ++i) {
        std::string payload(std::uniform_int_distribution<size_t>(0, 2000)(rng), 'a' + i % 26);
        stream += frame(i % 2 ? 2 : 1, payload);
        want += payload;
    }
    // The frames stay the same and only the cuts change; a failure prints its seed, which repeats
    // the same cuts.
    for (uint32_t seed = 0; seed < 20; ++seed) {
        ChoppySource src(stream, seed);
        EXPECT_EQ(readMuxFrames(src, nullptr), want) << seed;
    }
}

TEST(ReadMuxFrames, ShortEndsAndHugeDeclaredLengths) {
    // A payload cut short contributes what arrived; a header cut short ends the text.
    StringSource cut(frame(1, "hello") + frame(2, "wor", 5));
    EXPECT_EQ(readMuxFrames(cut, nullptr), "hellowor");
    // The length 3 is passed because the header bytes include zeros, which would otherwise end the
    // literal early.
    StringSource header(frame(1, "x") + std::string("\x01\0\0", 3));
    EXPECT_EQ(readMuxFrames(header, nullptr), "x");
    // A declared length of 4 GiB allocates nothing: only what arrives is kept.
    StringSource huge(frame(1, "tiny", 0xFFFFFFFF));
    EXPECT_EQ(readMuxFrames(huge, nullptr), "tiny");
}

// The cap is 2097152 bytes, two appends of 1048576. Reaching it exactly does not make the buffer
// full; the first byte beyond it does.
TEST(LogBuffer, CapsAtTwoMebibytesWithOneMarker) {
    logBuffer b;
    std::string mib(1048576, 'x');
    b.append(mib);
    b.append("");
    b.append(mib);
    EXPECT_FALSE(b.full());
    b.append("é");  // cut inside the character
    EXPECT_TRUE(b.full());
    b.append("more");
    // Text appended to a full buffer is dropped and adds no second marker, so the size is the cap
    // plus one marker.
    EXPECT_EQ(b.String().size(), size_t(2097152) + logTruncatedMarker.size());
    EXPECT_EQ(b.String().substr(2097152), logTruncatedMarker);
    EXPECT_EQ(logTruncatedMarker, "\n[log truncated at 2097152 bytes]\n");

    // The callback stops once the cap is reached, and is never called at the end.
    std::string stream;
    // Three frames of 1 MiB each: the first two fill the cap and the third goes over it.
    for (int i = 0; i < 3; ++i) stream += frame(1, std::string(1048576, 'y'));
    StringSource src(stream);
    int calls = 0;
    auto text = readMuxFrames(src, [&](const std::string&) { ++calls; });
    EXPECT_EQ(text.size(), size_t(2097152) + logTruncatedMarker.size());
    EXPECT_EQ(calls, 0);  // all within two seconds
}

// A stream fed by the test while it is being read: a read waits for bytes or the end.
class FedSource : public Source {
public:
    // Adds bytes under the lock and wakes a waiting reader. Bytes fed before any read are kept and
    // found by the next one.
    void feed(std::string bytes) {
        std::lock_guard lock(mu_);
        data_ += bytes;
        more_.notify_all();
    }
    void end() {
        std::lock_guard lock(mu_);
        ended_ = true;
        more_.notify_all();
    }
    // Returns 0 only after end() and once every byte has been handed out (for a size above zero),
    // so bytes fed before the end are not lost.
    Result<size_t> Read(char* buffer, size_t size) override {
        std::unique_lock lock(mu_);
        // The condition is checked before waiting and after each wake-up, so neither an early feed
        // nor a spurious wake-up goes wrong.
        more_.wait(lock, [&] { return pos_ < data_.size() || ended_; });
        size_t n = std::min(size, data_.size() - pos_);
        std::copy_n(data_.data() + pos_, n, buffer);
        pos_ += n;
        return n;
    }

private:
    // Guards the bytes, the position and the end flag, which the test's thread and the reading
    // thread share.
    std::mutex mu_;
    std::condition_variable more_;
    std::string data_;
    size_t pos_ = 0;
    bool ended_ = false;
};

TEST(ReadMuxFrames, OutputShowsWhileTheCommandIsSilent) {
    FedSource src;
    std::mutex mu;
    std::vector<std::string> calls;
    std::string text;
    // The callback runs on this thread while the test polls calls, hence the lock. The final text
    // needs none, as it is read only after the join.
    std::thread reading([&] {
        text = readMuxFrames(src, [&](const std::string& soFar) {
            std::lock_guard lock(mu);
            calls.push_back(soFar);
        });
    });
    src.feed(frame(1, "start\n"));
    // Nothing more arrives, yet the line is passed on.
    bool shown = false;
    // A generous bound for slow machines; the loop ends as soon as the first call is seen.
    const auto giveUp = vq::testing::Deadline(std::chrono::seconds(60)).At();
    while (!shown && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(mu);
        shown = !calls.empty();
    }
    // The stream is finished and the thread joined before any assertion, even if nothing was
    // shown, so a failure leaves no reader waiting.
    src.feed(frame(2, "end\n"));
    src.end();
    reading.join();
    ASSERT_TRUE(shown);
    // Only the first call is checked, since whether the second line gets a call of its own depends
    // on timing.
    EXPECT_EQ(calls.front(), "start\n");
    EXPECT_EQ(text, "start\nend\n");
}

TEST(ReadMuxFrames, AtMostOneCallEveryTwoSeconds) {
    using Clock = std::chrono::steady_clock;
    FedSource src;
    std::vector<Clock::time_point> calls;
    std::string last;
    std::thread reading([&] {
        // Only the reading thread touches calls and last until it is joined, so this callback
        // takes no lock.
        readMuxFrames(src, [&](const std::string& soFar) {
            calls.push_back(Clock::now());
            last = soFar;
        });
    });
    // A line every 100 ms for three seconds.
    for (int i = 0; i < 30; ++i) {
        // Thirty lines at 100 ms apart keep output coming for longer than the two-second interval,
        // so the limit has something to hold back.
        src.feed(frame(1, fmt::format("{}\n", i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    src.end();
    reading.join();
    ASSERT_FALSE(calls.empty());
    for (size_t i = 1; i < calls.size(); ++i) {
        EXPECT_GE(calls[i] - calls[i - 1], std::chrono::seconds(2)) << i;
    }
    // Each call gets the whole text so far and not just the new part, so even the last one starts
    // with the first line.
    EXPECT_TRUE(last.starts_with("0\n1\n")) << last;
}

// The entries `tar -tv` lists.
std::string listTar(const std::string& bytes) {
    TempDir dir;
    WriteFile(dir / "a.tar", bytes);
    // The system's tar does the reading, so the archive is checked by something other than the
    // code that wrote it.
    auto r = RunProcess({"tar", "-tvf", dir / "a.tar"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(MkdirTar, EveryLeadingDirectory) {
    // With no directory to create, only the end of the archive is left: two zero blocks of 512
    // bytes.
    EXPECT_EQ(mkdirTar("/"), std::string(1024, '\0'));
    EXPECT_EQ(mkdirTar("."), std::string(1024, '\0'));
    // Empty and "." parts vanish and "x/.." cancels out, leaving ci/ and ci/build/. That makes two
    // headers of 512 bytes plus the 1024-byte end.
    auto bytes = mkdirTar("/ci//build/./x/..");
    EXPECT_EQ(bytes.size(), 2u * 512 + 1024);
    auto listing = listTar(bytes);
    EXPECT_TRUE(listing.starts_with("drwxr-xr-x 0/0 ")) << listing;
    EXPECT_NE(listing.find(" 1970-01-01 00:00 ci/\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" ci/build/\n"), std::string::npos) << listing;
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2);
    // A long path goes through the ustar prefix field.
    std::string deep = "/" + std::string(90, 'a') + "/" + std::string(90, 'b');
    listing = listTar(mkdirTar(deep));
    EXPECT_NE(listing.find(deep.substr(1) + "/"), std::string::npos) << listing;
}

// Builds an archive with the entries in the order given: a name ending in a slash becomes a
// directory, any other a file with that content.
std::string tarOf(std::initializer_list<std::pair<std::string, std::string>> entries) {
    StringSink sink;
    UstarWriter w(sink);
    for (const auto& [name, content] : entries) {
        if (name.ends_with("/")) {
            EXPECT_TRUE(w.Directory(name, 0755));
        } else {
            EXPECT_TRUE(w.File(name, 0644, content));
        }
    }
    // Must come before the bytes are taken, as closing completes the archive.
    EXPECT_TRUE(w.Close());
    return sink.data;
}

TEST(WriteFirstTarFile, FirstRegularFileWithinTheLimit) {
    TempDir dir;
    auto dest = dir / "out";
    // The directory entry is passed over and the second file ignored. "hello" is exactly as long
    // as the limit of 5, which is still allowed.
    StringSource two(tarOf({{"dist/", ""}, {"dist/a.txt", "hello"}, {"dist/b.txt", "second"}}));
    auto n = writeFirstTarFile(two, dest, 5);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 5);
    EXPECT_EQ(ReadFile(dest), "hello");

    // Without a regular file the call fails, and the destination must not be left behind as an
    // empty file.
    StringSource dirs(tarOf({{"a/", ""}, {"a/b/", ""}}));
    auto none = writeFirstTarFile(dirs, dir / "none", 100);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "archive holds no regular file");
    EXPECT_FALSE(std::filesystem::exists(dir / "none"));

    // One byte over the limit is refused, and again no partial file may remain.
    StringSource big(tarOf({{"big", "123456"}}));
    auto over = writeFirstTarFile(big, dir / "big", 5);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().Message(), "big is 6 bytes, over the 5 byte limit");
    EXPECT_FALSE(std::filesystem::exists(dir / "big"));
}

TEST(LimitedWriter, ExactBudgetPassesOneMoreFails) {
    StringSink sink;
    // "abc" leaves 2 of the 5 bytes. "def" needs 3, so it is refused whole and uses up nothing,
    // and "de" then fits exactly.
    limitedWriter w(sink, 5);
    EXPECT_TRUE(w.Write("abc"));
    auto over = w.Write("def");
    ASSERT_FALSE(over);
    EXPECT_TRUE(Is(over.error(), errArtifactTooLarge));
    EXPECT_TRUE(w.Write("de"));
    EXPECT_EQ(w.left, 0);
    EXPECT_EQ(sink.data, "abcde");
}

TEST(WriteArchive, EveryFormatReadsBack) {
    TempDir dir;
    // The tree holds what the formats may treat differently: an empty directory, a file that
    // compresses well and a symbolic link.
    std::filesystem::create_directories(dir / "src/dist/empty");
    WriteFile(dir / "src/dist/app.txt", std::string(100000, 'z'));
    std::filesystem::create_symlink("app.txt", dir / "src/dist/link");
    auto tarred = RunProcess({"tar", "-C", dir / "src", "-cf", dir / "in.tar", "dist"});
    ASSERT_EQ(tarred.status, 0) << tarred.err;
    const std::string tar = ReadFile(dir / "in.tar");

    for (std::string ext : {".tar", ".tar.gz", ".tar.zst", ".zip"}) {
        // Made anew for each format, because writing an archive reads the source to its end.
        StringSource src(tar);
        FileSink file;
        ASSERT_TRUE(file.Open(dir / ("dist" + ext)));
        auto written = writeArchive(ext, src, file);
        ASSERT_TRUE(written) << ext << ": " << written.error().Message();
        // Closed before the tools below open the files, and checked because closing can fail too.
        ASSERT_TRUE(file.Close());
    }
    // A plain .tar is the input passed through unchanged, byte for byte.
    EXPECT_EQ(ReadFile(dir / "dist.tar"), tar);
    EXPECT_EQ(RunProcess({"gzip", "-t", dir / "dist.tar.gz"}).status, 0);
    EXPECT_EQ(RunProcess({"zstd", "-q", "-t", dir / "dist.tar.zst"}).status, 0);
    auto zip = RunProcess({"unzip", "-v", dir / "dist.zip"});
    ASSERT_EQ(zip.status, 0) << zip.err;
    // Shows that the entry was deflated and not merely stored.
    EXPECT_NE(zip.out.find("Defl:N"), std::string::npos) << zip.out;
    EXPECT_NE(zip.out.find(" dist/app.txt\n"), std::string::npos) << zip.out;
    EXPECT_NE(zip.out.find(" dist/empty/\n"), std::string::npos) << zip.out;
    // The zip leaves the symbolic link out, while the empty directory above is kept.
    EXPECT_EQ(zip.out.find("link"), std::string::npos) << zip.out;
    auto unzipped = RunProcess({"unzip", "-p", dir / "dist.zip", "dist/app.txt"});
    EXPECT_EQ(unzipped.out, std::string(100000, 'z'));

    StringSource src(tar);
    StringSink sink;
    auto unknown = writeArchive(".rar", src, sink);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().Message(), "unknown archive format \".rar\"");

    // The limit applies to the compressed bytes.
    StringSource again(tar);
    StringSink small;
    // The tar holds more than 100000 bytes against a budget of 1000, and the sink's error must
    // still be recognisable when it comes back through writeArchive.
    limitedWriter limited(small, 1000);
    auto over = writeArchive(".tar", again, limited);
    ASSERT_FALSE(over);
    EXPECT_TRUE(Is(over.error(), errArtifactTooLarge));
}

TEST(CacheVolumes, Names) {
    auto a = cacheVolumeName("s1", 1, "app", "/root/.npm");
    EXPECT_TRUE(a.starts_with("vellumquire-ci-cache-s1-1-"));
    // The volume name must begin with the repository's prefix, so that a repository's volumes can
    // be told by name.
    EXPECT_TRUE(a.starts_with(repoVolumePrefix("s1", 1)));
    EXPECT_EQ(a.size(), std::string("vellumquire-ci-cache-s1-1-").size() + 24);
    // The 24 characters, which stand for 18 bytes of the hash, use the URL-safe alphabet without
    // padding.
    EXPECT_EQ(a.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(a, cacheVolumeName("s1", 1, "app", "/root/.npm"));
    // Another server, repository (by id or by name) or path written differently: another volume.
    EXPECT_NE(a, cacheVolumeName("s2", 1, "app", "/root/.npm"));
    EXPECT_NE(a, cacheVolumeName("s1", 2, "app", "/root/.npm"));
    EXPECT_NE(a, cacheVolumeName("s1", 1, "app2", "/root/.npm"));
    // The path is hashed as written, so even a trailing slash gives another volume.
    EXPECT_NE(a, cacheVolumeName("s1", 1, "app", "/root/.npm/"));
    // The server and repository, then base64url of SHA-256("x:/c"), first 24 characters.
    EXPECT_EQ(cacheVolumeName("s", 7, "x", "/c"),
              "vellumquire-ci-cache-s-7-" + RunProcess({"sh", "-c",
                                                        "printf %s 'x:/c' | openssl dgst "
                                                        "-sha256 -binary | basenc --base64url "
                                                        "| cut -c1-24"})
                                                .out.substr(0, 24));
}

TEST(ServerLabels, UnlabelledCountsAsOwn) {
    EXPECT_EQ(containerName("0123456789ab", 42), "vellumquire-ci-0123456789ab-42");
    EXPECT_EQ(copyContainerName("0123456789ab", 42), "vellumquire-ci-0123456789ab-42-copy");
    EXPECT_EQ(containerLabels("s1"), nlohmann::json({{"com.vellumquire.ci", "1"},
                                                     {"com.vellumquire.server", "s1"}}));
    EXPECT_TRUE(ownedBy(containerLabels("s1"), "s1"));
    EXPECT_FALSE(ownedBy(containerLabels("s2"), "s1"));
    // A missing server label, or no labels at all, counts as owned by whoever asks; only another
    // server's label rules ownership out.
    EXPECT_TRUE(ownedBy({{"com.vellumquire.ci", "1"}}, "s1"));
    EXPECT_TRUE(ownedBy(nullptr, "s1"));
}

TEST(CachesOverLimit, DropDecision) {
    // Limits by volume name: each entry holds the cache's path and the most bytes it may use, here
    // 100.
    std::map<std::string, Cache> capped = {{"v1", {"/c1", 100}}, {"v2", {"/c2", 100}}};
    // Pairs an engine's disk usage answer with the caches to drop, each given as path, size and
    // limit.
    struct Case {
        std::string df;
        std::vector<droppedCache> want;
    } cases[] = {
        {R"({"Volumes":[{"Name":"v1","UsageData":{"Size":101,"RefCount":0}}]})",
         {{"/c1", 101, 100}}},
        {R"({"Volumes":[{"Name":"v1","UsageData":{"Size":100,"RefCount":0}}]})", {}},
        {R"({"Volumes":[{"Name":"v1","UsageData":{"Size":500,"RefCount":1}}]})", {}},
        {R"({"Volumes":[{"Name":"v1","UsageData":{"Size":500,"RefCount":-1}}]})",
         {{"/c1", 500, 100}}},
        {R"({"Volumes":[{"Name":"v1","UsageData":{"Size":-1,"RefCount":0}}]})", {}},
        {R"({"Volumes":[{"Name":"v1"}]})", {}},
        {R"({"Volumes":[{"Name":"other","UsageData":{"Size":500,"RefCount":0}}]})", {}},
        {R"({"Volumes":[{"Name":"v2","UsageData":{"Size":200,"RefCount":0}},)"
         R"({"Name":"v1","UsageData":{"Size":300,"RefCount":0}}]})",
         {{"/c2", 200, 100}, {"/c1", 300, 100}}},
        {R"({"Volumes":null})", {}},
        {R"({"Volumes":[{"Name":"v1","UsageData":{"Size":"big","RefCount":0}}]})", {}},
        {"not json", {}},
    };
    // Size 101 is dropped and 100 kept, as only going over counts. A RefCount of 1 protects a
    // volume, while -1 does not. A size that is -1, missing or not a number drops nothing, nor
    // does a volume without a limit or an unreadable answer. Results follow the answer's order, so
    // v2 can come before v1.
    for (const auto& c : cases) EXPECT_EQ(cachesOverLimit(c.df, capped), c.want) << c.df;
}

TEST(SplitImageRef, TagOnlyAfterTheLastSlash) {
    // The tag is what follows a colon after the last slash, so the 5000 in
    // "registry:5000/team/app" stays in the name. A reference with a digest is kept whole with an
    // empty tag, even when it also names one, as in "r:1/app:v@sha256:abc".
    struct Case {
        std::string_view ref, name, tag;
    } cases[] = {
        {"alpine", "alpine", "latest"},
        {"alpine:3.19", "alpine", "3.19"},
        {"registry:5000/team/app", "registry:5000/team/app", "latest"},
        {"registry:5000/team/app:v2", "registry:5000/team/app", "v2"},
        {"app@sha256:abc", "app@sha256:abc", ""},
        {"r:1/app:v@sha256:abc", "r:1/app:v@sha256:abc", ""},
    };
    for (const auto& c : cases) {
        auto [name, tag] = splitImageRef(c.ref);
        EXPECT_EQ(name, c.name) << c.ref;
        EXPECT_EQ(tag, c.tag) << c.ref;
    }
}

}  // namespace
}  // namespace vq::ci
