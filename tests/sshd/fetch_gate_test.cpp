// What of a fetch's input the gate lets through to git, and when the fetch needs a place, with
// both directions split at random points.
#include <gtest/gtest.h>

#include <random>

#include "sshd/internal.hpp"
#include "support/git.hpp"

namespace vq::sshd::testing {
namespace {

using vq::testing::PktLine;

const std::string kOid(40, 'a');
const std::string kAdvertisement =
    PktLine(kOid + " HEAD" + std::string(1, '\0') + "multi_ack_detailed side-band-64k\n") + "0000";
const std::string kV2Advertisement =
    PktLine("version 2\n") + PktLine("ls-refs\n") + PktLine("fetch=shallow\n") + "0000";

// A gate fed in pieces of random size; what it let through to git so far.
struct Session {
    explicit Session(unsigned seed) : random(seed) {}

    void Client(std::string_view bytes) {
        split(bytes, [&](std::string_view piece) { gate.FromClient(piece); });
    }
    void Git(std::string_view bytes) {
        split(bytes, [&](std::string_view piece) { gate.FromGit(piece); });
    }
    void Grant() {
        ASSERT_TRUE(gate.WantsPlace());
        gate.Granted();
        toGit += gate.Take();
    }

    template <typename Feed>
    void split(std::string_view bytes, Feed feed) {
        while (!bytes.empty()) {
            size_t n = std::uniform_int_distribution<size_t>(1, bytes.size())(random);
            feed(bytes.substr(0, n));
            bytes.remove_prefix(n);
            toGit += gate.Take();
        }
    }

    std::mt19937 random;
    FetchGate gate;
    std::string toGit;
};

TEST(FetchGate, Version0WaitsForItsPlaceAtDoneAndKeepsItToTheEnd) {
    for (unsigned seed = 0; seed < 20; ++seed) {
        Session s(seed);
        const std::string wants = PktLine("want " + kOid + " side-band-64k no-done\n") +
                                  PktLine("want " + std::string(40, 'b') + "no-done=1\n") + "0000";
        const std::string haves = PktLine("have " + std::string(40, 'c') + "\n") + "0000";
        // Nothing goes before git has said which version it speaks.
        s.Client(wants);
        EXPECT_EQ(s.toGit, "");
        s.Git(kAdvertisement);
        s.Client(haves);
        // The negotiation goes through with no place; "no-done" never reaches git.
        EXPECT_EQ(s.toGit, PktLine("want " + kOid + " side-band-64k \n") +
                               PktLine("want " + std::string(40, 'b') + "=1\n") + "0000" + haves);
        EXPECT_FALSE(s.gate.WantsPlace());
        s.Git(PktLine("NAK\n"));
        // "done", and whatever follows it, waits for the place; the end of input too.
        const std::string before = s.toGit;
        s.Client(PktLine("done\n") + "0000");
        s.gate.ClientEnded();
        EXPECT_TRUE(s.gate.WantsPlace());
        EXPECT_EQ(s.toGit, before);
        EXPECT_FALSE(s.gate.InputEnded());
        s.Grant();
        EXPECT_EQ(s.toGit, before + PktLine("done\n") + "0000");
        EXPECT_TRUE(s.gate.InputEnded());
        s.Git(PktLine("NAK\n") + PktLine("\x01PACK") + "0000");
        EXPECT_TRUE(s.gate.NeedsPlace());
    }
}

TEST(FetchGate, Version2HoldsAPlaceForEachAnswerWithAPack) {
    const std::string lsRefs = PktLine("command=ls-refs\n") + "0001" + PktLine("peel\n") + "0000";
    const std::string fetch = PktLine("command=fetch\n") + PktLine("agent=x\n") + "0001" +
                              PktLine("want " + kOid + "\n") + PktLine("done\n") + "0000";
    const std::string haves = PktLine("command=fetch\n") + "0001" + PktLine("wait-for-done\n") +
                              PktLine("have " + kOid + "\n") + "0000";
    // An answer whose pack data holds what looks like a flush, inside a pkt-line.
    const std::string answer = PktLine("packfile\n") + PktLine("\x01PACK0000") +
                               PktLine(
                                   "\x02"
                                   "Counting\n") +
                               "0000";
    for (unsigned seed = 0; seed < 20; ++seed) {
        Session s(seed);
        s.Git(kV2Advertisement.substr(0, kV2Advertisement.size() - 4));
        // A request goes whole only once the answer before it (here the advertisement) ended.
        s.Client(lsRefs);
        EXPECT_EQ(s.toGit, lsRefs.substr(0, lsRefs.size() - 4));
        s.Git("0000");
        EXPECT_EQ(s.toGit, lsRefs);
        s.Client(fetch);
        EXPECT_EQ(s.toGit, lsRefs + fetch.substr(0, fetch.size() - 4));
        s.Git(PktLine(kOid + " HEAD\n") + "0000");
        ASSERT_TRUE(s.gate.WantsPlace());
        s.Grant();
        EXPECT_EQ(s.toGit, lsRefs + fetch);
        s.Git(answer.substr(0, answer.size() - 4));
        EXPECT_TRUE(s.gate.NeedsPlace());
        s.Git("0000");
        EXPECT_FALSE(s.gate.NeedsPlace());
        // Haves without wants build no pack.
        s.Client(haves);
        EXPECT_FALSE(s.gate.WantsPlace());
        EXPECT_EQ(s.toGit, lsRefs + fetch + haves);
    }
}

TEST(FetchGate, AMalformedLineEndsTheInputAfterItsDigits) {
    for (const std::string bad : {"00zz", "0003", "fff5"}) {
        Session s(1);
        s.Git(kAdvertisement);
        s.Client(PktLine("want " + kOid + "\n") + bad + "0000" + PktLine("done\n"));
        EXPECT_EQ(s.toGit, PktLine("want " + kOid + "\n") + bad) << bad;
        EXPECT_TRUE(s.gate.InputEnded()) << bad;
        EXPECT_FALSE(s.gate.WantsPlace()) << bad;
    }
}

}  // namespace
}  // namespace vq::sshd::testing
