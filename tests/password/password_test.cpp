/*
 * Checks the password hashing calls through their text form, their errors and the number of key
 * derivations they cost. Hashes made here are verified again, and fixed texts with known answers
 * are verified too. The later tests install a derivation hook, one for the process, that counts
 * the derivations or holds them open. The hook captures locals by reference, so each test clears
 * it before those locals go, and where threads are used only after they have been joined.
 */
#include "password/password.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace vq::password {
namespace {

// The cost part is fixed, so a change of the default costs shows here. These 31 characters, 22 of
// salt, a '$' and 43 of key make the 97 expected below.
constexpr std::string_view kPrefix = "$argon2id$v=19$m=65536,t=3,p=4$";

TEST(Password, HashFormAndRoundTrip) {
    auto first = HashPassword("correct horse");
    auto second = HashPassword("correct horse");
    ASSERT_TRUE(first && second);
    for (const auto& hash : {*first, *second}) {
        EXPECT_EQ(hash.size(), 97u) << hash;
        EXPECT_TRUE(hash.starts_with(kPrefix)) << hash;
        EXPECT_EQ(hash[kPrefix.size() + 22], '$') << "22 salt characters, then the key";
        // The search starts after the prefix because the prefix has '=' signs of its own.
        EXPECT_EQ(hash.find('=', kPrefix.size()), std::string::npos) << "no base64 padding";
    }
    EXPECT_NE(*first, *second) << "a new salt every time";
    for (const auto& hash : {*first, *second}) {
        EXPECT_EQ(VerifyPassword(hash, "correct horse"), true);
        EXPECT_EQ(VerifyPassword(hash, "correct horsE"), false);
        EXPECT_EQ(VerifyPassword(hash, "correct horse "), false) << "no trimming";
        EXPECT_EQ(VerifyPassword(hash, ""), false);
    }
    // An empty password is hashed like any other and matches only itself.
    auto empty = HashPassword("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(VerifyPassword(*empty, ""), true);
    EXPECT_EQ(VerifyPassword(*empty, " "), false);
}

// Made with Debian's argon2 command-line tool, for example
//   echo -n 'correct horse' | argon2 0123456789abcdef -id -t 3 -m 16 -p 4 -l 32 -e
TEST(Password, KnownAnswersFromAnotherImplementation) {
    // The salts and keys differ in length between the cases, the last key having 22 characters
    // instead of 43, so verification has to take both lengths from the text as well as the costs.
    struct Case {
        std::string_view hash, password;
    } cases[] = {
        {"$argon2id$v=19$m=65536,t=3,p=4$MDEyMzQ1Njc4OWFiY2RlZg$"
         "L1b1NjppUoj/KIEORq1pof4waLxklM0mqKZzt9nCsKI",
         "correct horse"},
        {"$argon2id$v=19$m=65536,t=3,p=4$c29tZXNhbHQ$+69CFlh9xsnPWDQ8sreIPrDO3ltwVyG6sWCbWQ3PIwA",
         "pw"},
        // Other costs verify with the costs the text names.
        {"$argon2id$v=19$m=1024,t=2,p=1$c2FsdHNhbHQ$5n+dqKA654HpeA9ZUkM9fgOil+sHaLHsKpxAaxMk/T4",
         "secret"},
        {"$argon2id$v=19$m=4096,t=1,p=2$c29tZXNhbHRzb21lc2FsdA$heI06wGOX3g0ys0TEqlscw",
         "p\xc3\xa4sswörd"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VerifyPassword(c.hash, c.password), true) << c.hash;
        EXPECT_EQ(VerifyPassword(c.hash, "wrong"), false) << c.hash;
    }
    EXPECT_EQ(cases[0].hash.size(), 97u);
}

TEST(Password, MalformedTextsAreRefusedBeforeAnyDerivation) {
    std::atomic<int> derivations = 0;
    testing::SetDerivationHook([&] { ++derivations; });
    // With the costs below these two form a hash that verifies "secret", so a case is refused for
    // the part it alters and not for a wrong password.
    const std::string salt = "c2FsdHNhbHQ", key = "5n+dqKA654HpeA9ZUkM9fgOil+sHaLHsKpxAaxMk/T4";
    const std::string costs = "m=1024,t=2,p=1";
    std::string_view invalid = "invalid argon2 hash";
    // The numeric cases sit just past a type's range: 4294967296 is 2^32 and 256 is one more than
    // a byte holds. A version that parses but is not 19, even -19, is named in the message, while
    // one too large to parse gets the plain text.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"", std::string(invalid)},
        {"$argon2i$v=19$" + costs + "$" + salt + "$" + key, std::string(invalid)},
        {"x$argon2id$v=19$" + costs + "$" + salt + "$" + key, std::string(invalid)},
        {"$argon2id$v=19$" + costs + "$" + salt + "$" + key + "$", std::string(invalid)},
        {"$argon2id$v=19$" + costs + "$" + salt, std::string(invalid)},
        {"$argon2id$19$" + costs + "$" + salt + "$" + key, std::string(invalid)},
        {"$argon2id$v=$" + costs + "$" + salt + "$" + key, std::string(invalid)},
        {"$argon2id$v=16$" + costs + "$" + salt + "$" + key,
         "invalid argon2 hash: unsupported version 16"},
        {"$argon2id$v=-19$" + costs + "$" + salt + "$" + key,
         "invalid argon2 hash: unsupported version -19"},
        {"$argon2id$v=99999999999999999999$" + costs + "$" + salt + "$" + key,
         std::string(invalid)},
        {"$argon2id$v=19$t=2,m=1024,p=1$" + salt + "$" + key, std::string(invalid)},
        {"$argon2id$v=19$m=1024,t=2$" + salt + "$" + key, std::string(invalid)},
        {"$argon2id$v=19$m=4294967296,t=2,p=1$" + salt + "$" + key, std::string(invalid)},
        {"$argon2id$v=19$m=1024,t=4294967296,p=1$" + salt + "$" + key, std::string(invalid)},
        {"$argon2id$v=19$m=1024,t=2,p=256$" + salt + "$" + key, std::string(invalid)},
        {"$argon2id$v=19$m=1024,t=2,p=-1$" + salt + "$" + key, std::string(invalid)},
        {"$argon2id$v=19$" + costs + "$" + salt + "=$" + key, std::string(invalid)},
        {"$argon2id$v=19$" + costs + "$" + salt + "$" + key + "=", std::string(invalid)},
        {"$argon2id$v=19$" + costs + "$" + salt + "$" + key.substr(0, 42) + "!",
         std::string(invalid)},
    };
    for (const auto& c : cases) {
        auto r = VerifyPassword(c.text, "secret");
        // A malformed hash gives an error, which is distinct from the false that a wrong password
        // gives.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().Message(), c.message) << c.text;
        // The error matches errInvalidHash even where its message carries the version.
        EXPECT_TRUE(Is(r.error(), errInvalidHash)) << c.text;
    }
    EXPECT_EQ(derivations, 0);

    // Text after a number is ignored, as a formatted scan would.
    EXPECT_EQ(VerifyPassword("$argon2id$v=19x$m=1024,t=2,p=1y$" + salt + "$" + key, "secret"),
              true);
    // The one accepted text reaches the hook, which shows that the zero above was really measured.
    EXPECT_EQ(derivations, 1);
    testing::SetDerivationHook(nullptr);
}

TEST(Password, AtMostTwoDerivationsAtOnce) {
    constexpr int kThreads = 8;
    std::atomic<int> running = 0, most = 0, entered = 0;
    // The hook runs inside the gate. It waits for a second derivation to join it (unless no
    // other is still to come), so two at once are seen however the threads are scheduled, then
    // holds briefly to give every thread the chance to pile in: a missing gate shows as more.
    testing::SetDerivationHook([&] {
        int now = ++running;
        ++entered;
        // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
        // once the stored value is at least now.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        const auto giveUp = vq::testing::Deadline(std::chrono::seconds(10)).At();
        // Without the entered check, a last derivation left alone would wait the full ten seconds
        // for a partner.
        while (running < 2 && entered < kThreads && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Counts again after the wait, since a thread that came in alone saw 1 and may now have
        // company.
        for (int seen = most, both = running;
             both > seen && !most.compare_exchange_weak(seen, both);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --running;
    });
    const std::string cheap =
        "$argon2id$v=19$m=1024,t=2,p=1$c2FsdHNhbHQ$5n+dqKA654HpeA9ZUkM9fgOil+sHaLHsKpxAaxMk/T4";
    // A salt under the library's minimum fails inside the gate: the slot must come back.
    const std::string refused =
        "$argon2id$v=19$m=1024,t=2,p=1$c2FsdA$5n+dqKA654HpeA9ZUkM9fgOil+sHaLHsKpxAaxMk/T4";
    std::vector<std::thread> threads;
    std::atomic<int> matches = 0, failures = 0;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Odd threads take the refused hash and even ones the good one, four of each, so
            // failing and succeeding derivations compete for the same slots.
            auto r = VerifyPassword(i % 2 ? refused : cheap, "secret");
            // A plain mismatch adds to neither counter, so it would show as a missing match below.
            if (r && *r) ++matches;
            if (!r && Is(r.error(), errInvalidHash)) ++failures;
        });
    }
    for (auto& t : threads) t.join();
    testing::SetDerivationHook(nullptr);
    EXPECT_EQ(matches, 4);
    EXPECT_EQ(failures, 4);
    // Exactly two: 1 would mean the derivations run one by one, 3 or more that the gate lets too
    // many in.
    EXPECT_EQ(most, 2);
    // Every slot came back, failures included.
    EXPECT_EQ(VerifyPassword(cheap, "secret"), true);
    EXPECT_EQ(VerifyPassword(cheap, "secret"), true);
}

TEST(Password, DummyVerificationCostsOneDerivation) {
    std::atomic<int> derivations = 0;
    // It runs before the hook is set, so that this extra derivation stays out of the count.
    VerifyDummyPassword("warm-up");  // the first use computes the dummy hash itself
    testing::SetDerivationHook([&] { ++derivations; });
    VerifyDummyPassword("anything");
    VerifyDummyPassword("");
    testing::SetDerivationHook(nullptr);
    // One for each call, the empty password included, so a dummy check costs as many derivations
    // as a real one.
    EXPECT_EQ(derivations, 2);
}

}  // namespace
}  // namespace vq::password
