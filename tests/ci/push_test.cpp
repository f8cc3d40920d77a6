/*
 * Follows a git push from raw bytes to the CI runner. CapWriter receives the stream in arbitrary
 * pieces and keeps only the command list, up to a limit; ParsePushUpdates turns those bytes into
 * ref updates and can report whether the list was complete. Runner::TriggerForPush does the
 * parsing itself and hands the updates on with the repository name. Random piece sizes matter
 * throughout, because a packet header may be split between two writes.
 */
#include "ci/push.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ci/runner.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "gitcmd/capture.hpp"
#include "support/git.hpp"
#include "support/process.hpp"

namespace vq::ci {
namespace {

using vq::testing::PktLine;

const std::string kOld(40, 'a');
const std::string kNew(40, 'b');
// As a new id this marks a deletion, which the parser drops; as an old id it marks a new ref,
// which it keeps.
const std::string kZero(40, '0');

// Feeds `data` to the writer in pieces cut at random points.
void writeInPieces(gitcmd::CapWriter& w, std::string_view data, std::mt19937& rng) {
    while (!data.empty()) {
        // A piece may be empty or up to 300 bytes long, so writes can end inside a length header
        // and zero-length writes occur too.
        size_t n =
            std::uniform_int_distribution<size_t>(0, std::min<size_t>(data.size(), 300))(rng);
        // The writer must report every byte as taken, including those it throws away.
        EXPECT_EQ(w.Write(data.substr(0, n)), n);
        data.remove_prefix(n);
    }
}

// `count` branch updates, 108 bytes each.
std::string branchCommands(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += PktLine(fmt::format("{} {} refs/heads/branch-{:03}\n", kOld, kNew, i));
    }
    return out;
}

TEST(CapWriter, KeepsTheCommandListAndNeverThePack) {
    std::mt19937 rng(7);
    std::string pack = "PACK";
    // Arbitrary bytes after the signature may look like packets, so the capture has to stop by
    // position and not by content.
    for (int i = 0; i < 50000; ++i) pack += static_cast<char>(rng());
    // 150 commands pass the 4096 bytes the capture used to keep.
    for (int count : {0, 1, 150}) {
        // The flush packet 0000 ends the list and is kept with it. With a count of 0 it is all
        // that remains.
        std::string commands = branchCommands(count) + "0000";
        for (int round = 0; round < 10; ++round) {
            gitcmd::CapWriter w;
            writeInPieces(w, commands + pack, rng);
            EXPECT_EQ(w.Bytes(), commands) << count << " commands";
            // Starts as the opposite of what is expected, so the parser has to set it.
            bool complete = false;
            EXPECT_EQ(ParsePushUpdates(w.Bytes(), &complete).size(), static_cast<size_t>(count));
            EXPECT_TRUE(complete);
        }
    }
}

TEST(CapWriter, StopsAtItsLimitAndTakesEverything) {
    std::mt19937 rng(9);
    // 100 commands make 10,800 bytes and there is no flush, so only the limit can end the capture.
    // 5000 cuts inside a packet, and 20000 is more than the stream holds.
    const std::string stream = branchCommands(100);
    for (size_t limit : {0, 1, 4096, 5000, 20000}) {
        for (int round = 0; round < 10; ++round) {
            gitcmd::CapWriter w(limit);
            writeInPieces(w, stream, rng);
            EXPECT_EQ(w.Bytes(), std::string_view(stream).substr(0, limit)) << "limit " << limit;
        }
    }
}

TEST(ParsePushUpdates, ReadsCommandsUntilTheFlush) {
    // The first command carries the capabilities after a NUL.
    std::string push =
        PktLine(std::string(kOld + " " + kNew + " refs/heads/main") + '\0' + "report-status\n") +
        PktLine(kOld + " " + kZero + " refs/heads/gone\n") +
        PktLine(kZero + " " + kNew + " refs/tags/v1\n") + "0000" +
        PktLine(kOld + " " + kNew + " refs/heads/after-flush\n") + "PACK";
    auto updates = ParsePushUpdates(push);
    // Of the four commands, the deletion of gone is dropped and the one behind the flush is never
    // read, which leaves main and the tag.
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].OldID, kOld);
    EXPECT_EQ(updates[0].NewID, kNew);
    EXPECT_EQ(updates[0].Ref, "refs/heads/main");
    EXPECT_EQ(updates[1].OldID, kZero);
    EXPECT_EQ(updates[1].Ref, "refs/tags/v1");
}

TEST(ParsePushUpdates, StopsAndSkipsWhereItMust) {
    const std::string good = PktLine(kOld + " " + kNew + " refs/heads/a\n");
    struct Case {
        std::string name;
        std::string input;
        std::vector<std::string> refs;
    };
    // Two kinds of fault are told apart. A broken length header or a packet past the end stops
    // reading, with the earlier updates kept; those cases place a second good packet, whole or cut
    // short, behind the fault, or leave a stray header, and expect one ref. A well-framed packet
    // that is not a usable update is skipped, so there the good one follows and must still be
    // found. Lengths include their own four digits, which makes 0003 impossible.
    std::vector<Case> cases = {
        {"empty", "", {}},
        {"upper-case length digits",
         "006A" + kOld + " " + kNew + " refs/heads/abcdefgh\n",
         {"refs/heads/abcdefgh"}},
        {"length that is not hex", good + "00zz" + good, {"refs/heads/a"}},
        {"length below 4", good + "0003" + good, {"refs/heads/a"}},
        {"delimiter packet", good + "0001" + good, {"refs/heads/a"}},
        {"packet past the end", good + good.substr(0, good.size() - 1), {"refs/heads/a"}},
        {"fewer than four bytes left", good + "00", {"refs/heads/a"}},
        {"shallow line skipped", PktLine("shallow " + kOld) + good, {"refs/heads/a"}},
        {"empty third part", PktLine(kOld + " " + kNew + " ") + good, {"refs/heads/a"}},
        {"double space leaves an empty new id",
         PktLine(kOld + "  " + kNew + " refs/heads/x") + good,
         {"refs/heads/a"}},
        {"short zero id is a deletion",
         PktLine(kOld + " 000 refs/heads/x") + good,
         {"refs/heads/a"}},
        {"white space trimmed",
         PktLine("  " + kOld + " " + kNew + " refs/heads/t \r\n"),
         {"refs/heads/t"}},
        {"extra parts ignored",
         PktLine(kOld + " " + kNew + " refs/heads/e more"),
         {"refs/heads/e"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> refs;
        for (const auto& u : ParsePushUpdates(c.input)) refs.push_back(u.Ref);
        EXPECT_EQ(refs, c.refs) << c.name;
    }
}

TEST(ParsePushUpdates, CaptureCutsCommandsThatDoNotFit) {
    std::string push;
    std::vector<std::string> all;
    for (int i = 0; i < 100; ++i) {
        all.push_back(fmt::format("refs/heads/branch-{:03}", i));
        push += PktLine(kOld + " " + kNew + " " + all.back() + "\n");
    }
    push += "0000PACK";
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        gitcmd::CapWriter w(4096);
        writeInPieces(w, push, rng);
        bool complete = true;
        auto updates = ParsePushUpdates(w.Bytes(), &complete);
        // 37 packets take 3996 bytes; the remaining 100 hold a cut 38th packet, which must not
        // appear as an update.
        EXPECT_FALSE(complete);
        // Each packet is 4 + 40 + 1 + 40 + 1 + 21 + 1 = 108 bytes: 37 fit in 4096.
        ASSERT_EQ(updates.size(), 4096u / 108u);
        for (size_t i = 0; i < updates.size(); ++i) EXPECT_EQ(updates[i].Ref, all[i]);
    }
}

TEST(Runner, TriggerHandsTheParsedUpdatesOn) {
    std::string seen;
    std::vector<PushUpdate> got;
    // The lambda refers to seen and got, so the hook must be cleared before they go out of scope.
    testing::SetPushHook([&](const std::string& repo, std::vector<PushUpdate> updates) {
        seen = repo;
        got = std::move(updates);
    });
    // Declared before the database so that it is destroyed after it.
    vq::testing::TempDir dir;
    config::Config cfg;
    auto db = db::Open(dir / "test.db");
    ASSERT_TRUE(db) << db.error().Message();
    auto demo =
        (*db)->CreateRepo(Context::Background(), "demo", std::nullopt, false, "main", db::NowISO());
    ASSERT_TRUE(demo) << demo.error().Message();
    Runner runner(cfg, **db);
    // Called with the repository's id, while the hook expects the name, so the row created above
    // is needed. The results are read straight afterwards without waiting, so the hook has to run
    // before this returns.
    runner.TriggerForPush(Context::Background(), demo->ID,
                          PktLine(kOld + " " + kNew + " refs/heads/main\n") + "0000");
    testing::SetPushHook(nullptr);
    EXPECT_EQ(seen, "demo");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Ref, "refs/heads/main");
    EXPECT_TRUE(runner.CancelStaleRuns(Context::Background()));
}

}  // namespace
}  // namespace vq::ci
