#include "gitcmd/fetch.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/git.hpp"
#include "support/process.hpp"

namespace vq::gitcmd {
namespace {

using vq::testing::PktLine;

// The one rule of both transports: only a request with wants, in version 2 a fetch's, builds a
// pack.
TEST(FetchRoom, OnlyARequestWithWantsBuildsAPack) {
    const std::string want = PktLine("want " + std::string(40, 'a') + "\n");
    const struct {
        const char* name;
        std::string request;
        bool builds;
    } cases[] = {
        {"v2 ls-refs", PktLine("command=ls-refs\n") + "0001" + PktLine("peel\n") + "0000", false},
        {"v2 object-info", PktLine("command=object-info\n") + "0001" + PktLine("size\n") + "0000",
         false},
        {"v2 fetch without wants", PktLine("command=fetch\n") + "0001" + PktLine("done\n") + "0000",
         false},
        {"v2 fetch", PktLine("command=fetch\n") + "0001" + want + PktLine("done\n") + "0000", true},
        {"v2 fetch of a ref",
         PktLine("command=fetch\n") + "0001" + PktLine("want-ref refs/heads/main\n") + "0000",
         true},
        {"v0 without wants", "0000", false},
        {"v0 fetch", want + "0000" + PktLine("done\n"), true},
        {"a line cut short", want.substr(0, 10), true},
        {"not pkt-lines", "zzzz", true},
    };
    for (const auto& c : cases) EXPECT_EQ(BuildsPack(c.request), c.builds) << c.name;
}

// A repository's charge counts its objects; a fetch past a client's share runs alone, waiting
// for everything else to end.
TEST(FetchRoom, AFetchLargerThanAClientsShareRunsAlone) {
    vq::testing::TempDir dir;
    const std::string bare = dir / "media.git";
    vq::testing::MustGit({"init", "-q", "--bare", bare});
    FetchRoom room(dir.Path(), 64 << 20);
    const FetchCost cost = room.Cost(bare);
    EXPECT_GT(cost.memory, room.Memory().Rule().perClient);
    EXPECT_GT(cost.dataLimit, cost.memory);
    auto other = room.Memory().TryEnter({"127.0.0.9", "127.0.0"}, 1);
    ASSERT_TRUE(other);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
    EXPECT_FALSE(room.Enter(ctx, bare)) << "ran beside another fetch";
    cancel();
    other->Release();
    auto alone = room.Enter(Context::Background(), bare);
    ASSERT_TRUE(alone) << alone.error().Message();
    EXPECT_EQ(room.Memory().Held(), room.Memory().Rule().capacity);
    EXPECT_GE(alone->threads.Amount(), 1);
    alone->GitEnded();
    EXPECT_EQ(room.Memory().Held(), 0);
}

// A packed repository is charged for the largest object its pack stores, read from git's own
// index: one blob of 3 MiB that does not compress, held in each of two threads' windows as
// itself and as a delta's source at four times its stored size.
TEST(FetchRoom, APackIsChargedForItsLargestObject) {
    vq::testing::TempDir dir;
    const std::string bare = dir / "one.git";
    vq::testing::MustGit({"init", "-q", "--bare", bare});
    std::string blob(3 << 20, '\0');
    uint32_t state = 7;
    for (char& c : blob) c = static_cast<char>((state = state * 1664525 + 1013904223) >> 24);
    const std::string commit = vq::testing::CommitOneFile(bare, "blob.bin", blob, "blob");
    vq::testing::MustGit({"update-ref", "refs/heads/main", commit}, bare);
    vq::testing::MustGit({"repack", "-adq"}, bare);
    FetchRoom room(dir.Path(), int64_t(1) << 30);
    constexpr int64_t MiB = 1 << 20;
    // Base, caches, and two threads of a 64 MiB window and twice 4 x 3 MiB.
    const int64_t least = 32 * MiB + 48 * MiB + 32 * MiB + 2 * (64 * MiB + 2 * 12 * MiB);
    const FetchCost cost = room.Cost(bare);
    EXPECT_GE(cost.memory, least);
    EXPECT_LT(cost.memory, least + MiB);
}

// Two clones of a history of 310,000 objects in a pack of 210 MB, from addresses of two
// networks, run at once on the least budget a machine is given: the estimate takes the largest object the pack
// stores from its index, not the whole pack as one object.
TEST(FetchRoom, TwoClonesOfALargeHistoryRunAtOnceOnTheLeastBudget) {
    vq::testing::TempDir dir;
    const std::string pack = dir / "history.git/objects/pack/pack-1";
    std::filesystem::create_directories(dir / "history.git/objects/pack");
    constexpr uint32_t kObjects = 310000;
    constexpr int64_t kPackBytes = 210 << 20;
    std::string index = "\xfftOc";
    index += std::string("\0\0\0\2", 4);
    const auto be32 = [&](uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) index += static_cast<char>(value >> shift);
    };
    for (int fan = 0; fan < 256; ++fan) be32(kObjects);
    index += std::string(size_t(kObjects) * 24, '\0');  // names and checksums
    for (uint32_t i = 0; i < kObjects; ++i) be32(12 + i * uint32_t((kPackBytes - 32) / kObjects));
    index += std::string(40, '\0');
    std::ofstream(pack + ".idx", std::ios::binary) << index;
    std::ofstream(pack + ".pack", std::ios::binary).flush();
    ASSERT_EQ(::truncate((pack + ".pack").c_str(), kPackBytes), 0);

    FetchRoom room(dir.Path(), int64_t(1) << 30);
    const FetchCost cost = room.Cost(dir / "history.git");
    EXPECT_LE(cost.memory, room.Memory().Rule().perClient);
    std::vector<FetchRoom::Place> running;
    for (const char* network : {"127.0.1", "127.0.2"}) {
        const std::string client = std::string(network) + ".2";
        // Fails only if it waits: nothing else runs to end a wait.
        auto [ctx, cancel] = WithTimeout(WithClient(Context::Background(), ClientKey{client, std::string(network) + ".0/24"}),
                                         std::chrono::seconds(5));
        auto place = room.Enter(ctx, dir / "history.git");
        cancel();
        ASSERT_TRUE(place) << client << " waited for room";
        running.push_back(std::move(*place));
    }
    EXPECT_EQ(room.Memory().Held(), 2 * cost.memory);
}

// One address's many fetches build on half the cores at most, so another address's fetch
// finds cores at once, with a fetch's whole share of them.
TEST(FetchRoom, OneClientsFetchesLeaveCoresForAnother) {
    vq::testing::TempDir dir;
    const std::string bare = dir / "small.git";
    vq::testing::MustGit({"init", "-q", "--bare", bare});
    FetchRoom room(dir.Path(), int64_t(64) << 30);
    const auto as = [](const std::string& network) {
        return WithClient(Context::Background(), ClientKey{network + ".2", network + ".0/24"});
    };
    const int64_t cores = room.Threads().Rule().capacity;
    std::vector<FetchRoom::Place> running;
    while (static_cast<int64_t>(running.size()) <= cores) {
        // Refused only by waiting: nothing ends while the loop runs.
        auto [ctx, cancel] = WithTimeout(as("127.0.1"), std::chrono::milliseconds(200));
        auto place = room.Enter(ctx, bare);
        cancel();
        if (!place) break;
        running.push_back(std::move(*place));
    }
    ASSERT_FALSE(running.empty());
    EXPECT_EQ(room.Threads().Held(), std::max<int64_t>(1, cores / 2));

    auto [ctx, cancel] = WithTimeout(as("127.0.2"), std::chrono::seconds(5));
    auto other = room.Enter(ctx, bare);
    cancel();
    ASSERT_TRUE(other) << "another address waited for a core";
    EXPECT_EQ(other->threads.Amount(), room.ThreadShare());
}

}  // namespace
}  // namespace vq::gitcmd
