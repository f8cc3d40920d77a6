#include "gitcmd/fetch.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vq::gitcmd
