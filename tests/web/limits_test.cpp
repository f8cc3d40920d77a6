// The rate-limit glue: which key a request counts under, the switch that turns limits off, and
// the standard refusal.
#include "web/limits.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "http/request.hpp"
#include "web/fixture.hpp"
#include "web/session.hpp"

namespace vq::web {
namespace {

using testing::WebTest;
using namespace std::chrono_literals;

// Checks how requests are counted against rate limits: by user or by address, through a proxy or
// directly, with limits on or off. request() builds a request, sends it through the session filter
// and runs the test's code inside, because the user's key exists only once the filter has
// recognised the cookie. Everything runs synchronously, so a body may capture local limiters and
// result lists by reference. The last test spends the budgets of the process-wide limiters
// themselves.
class Limits : public WebTest {
protected:
    // A request from `peer`, signed in with `token` when one is given, seen after the session
    // filter.
    template <class F>
    void request(const std::string& peer, const std::string& token, F&& body,
                 std::vector<std::string> forwarded = {}) {
        auto r = http::Request::Make("POST", "/x");
        r->remoteAddr = peer;
        // Each value becomes a header line of its own, so a test can send one line with commas or
        // several lines.
        for (const auto& value : forwarded) r->header.Add("X-Forwarded-For", value);
        if (!token.empty()) r->header.Set("Cookie", "session=" + token);
        http::ResponseRecorder w;
        withSession(w, *r, [&](http::ResponseWriter& out, http::Request& req) { body(out, req); });
    }
};

TEST_F(Limits, KeysByUserOrAddress) {
    int64_t alice = createUser("alice");
    const std::string token = signIn(alice);
    // key is what limitKey gives and may name the user; addressKey is what clientIP gives and
    // ignores the session. The port is dropped from both. An IPv6 address is cut to its first four
    // groups, 2001:db8:1:2::/64, so that moving within that network does not start a new budget.
    struct Case {
        std::string peer;
        std::string token;
        std::vector<std::string> forwarded;
        bool trustProxy;
        std::string key;
        std::string addressKey;
    } cases[] = {
        {"192.0.2.7:5000", "", {}, false, "192.0.2.7", "192.0.2.7"},
        {"192.0.2.7:5000", token, {}, false, "u" + std::to_string(alice), "192.0.2.7"},
        {"[2001:db8:1:2:3:4:5:6]:443", "", {}, false, "2001:db8:1:2::/64", "2001:db8:1:2::/64"},
        {"192.0.2.7:5000", "", {"203.0.113.9"}, false, "192.0.2.7", "192.0.2.7"},
        // Behind a trusted proxy the entry the proxy appended counts, not what the client sent.
        {"10.0.0.1:5000", "", {"198.51.100.1, 203.0.113.9"}, true, "203.0.113.9", "203.0.113.9"},
        {"10.0.0.1:5000", "", {"198.51.100.1", "203.0.113.9"}, true, "203.0.113.9", "203.0.113.9"},
        {"10.0.0.1:5000", token, {"203.0.113.9"}, true, "u" + std::to_string(alice), "203.0.113.9"},
    };
    for (const auto& c : cases) {
        // The setting changes from case to case and must take effect on the next request. With it
        // off, a forwarded header changes nothing.
        cfg.TrustedProxy = c.trustProxy;
        request(
            c.peer, c.token,
            [&](http::ResponseWriter&, http::Request& r) {
                EXPECT_EQ(server->limitKey(r), c.key) << c.peer;
                EXPECT_EQ(clientIP(cfg, r), c.addressKey) << c.peer;
            },
            c.forwarded);
    }
}

TEST_F(Limits, RefusalAndSharedBudgets) {
    const std::string token = signIn(createUser("alice"));
    ratelimit::Limiter limiter(2, 60s);

    // A signed-in user's budget follows the user across addresses...
    std::vector<int> statuses;
    for (const char* peer : {"192.0.2.1:1", "192.0.2.2:1", "192.0.2.3:1"}) {
        request(peer, token, [&](http::ResponseWriter& w, http::Request& r) {
            // When limited() returns true it has already written the refusal, so the caller must
            // return without writing anything more.
            bool refused = server->limited(w, r, limiter, LimitBy::user);
            // The cast holds only because the filter hands on the same recorder that request()
            // created.
            auto& recorder = static_cast<http::ResponseRecorder&>(w);
            // Zero marks a request that was let through.
            statuses.push_back(refused ? recorder.code() : 0);
            if (!refused) return;
            EXPECT_EQ(recorder.body(), "Too many requests. Please slow down.");
            EXPECT_EQ(recorder.body().size(), 36u);
            EXPECT_EQ(recorder.sentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
        });
    }
    // Two requests use up the budget of 2, and the third is refused although it comes from a new
    // address.
    EXPECT_EQ(statuses, (std::vector<int>{0, 0, 429}));

    // ...while an address-keyed limiter counts the address, signed in or not.
    ratelimit::Limiter byAddress(1, 60s);
    std::vector<bool> allowed;
    // The second request comes from another port without a session and still shares the first
    // one's address, so it is refused. The third has the first one's user but a new address and
    // passes. The braced entries take their type from the leading std::pair.
    for (auto [peer, who] : {std::pair{"192.0.2.1:1", token},
                             {"192.0.2.1:2", std::string()},
                             {"192.0.2.2:1", token}}) {
        request(peer, who, [&](http::ResponseWriter&, http::Request& r) {
            // allowed() takes no response writer: it only answers and counts, and the refusal is
            // left to the caller.
            allowed.push_back(server->allowed(r, byAddress, LimitBy::address));
        });
    }
    EXPECT_EQ(allowed, (std::vector<bool>{true, false, true}));
}

TEST_F(Limits, DisabledLimitsNeverRefuseNorCount) {
    cfg.RateLimitDisabled = true;
    ratelimit::Limiter limiter(1, 60s);
    for (int i = 0; i < 5; ++i) {
        request("192.0.2.1:1", "", [&](http::ResponseWriter& w, http::Request& r) {
            EXPECT_FALSE(server->limited(w, r, limiter, LimitBy::address));
            EXPECT_FALSE(w.HeadersWritten());
        });
    }
    // No bucket exists after five requests, so the switch is consulted before the limiter is
    // touched.
    EXPECT_EQ(limiter.Buckets(), 0u);
}

TEST(Limiters, TheElevenBudgets) {
    // These limiters are global and keep their counts for the life of the process.
    struct Case {
        ratelimit::Limiter* limiter;
        int maximum;
    } cases[] = {
        {&loginLimiter, 10},    {&registerLimiter, 3},      {&gitAuthLimiter, 10},
        {&commentLimiter, 30},  {&reactionLimiter, 60},     {&newIssueLimiter, 10},
        {&newPatchLimiter, 10}, {&labelLimiter, 30},        {&uploadLimiter, 10},
        {&passwordLimiter, 10}, {&registryAuthLimiter, 10},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // A key that no real request produces keeps this count apart from what other tests spend
        // on the same limiters.
        const std::string key = "test-budget";
        // The loop stops at the first refusal or at one more than the maximum. A limiter of 10
        // ends at 10; one that is too generous ends at 11 and fails instead of looping on.
        int allowed = 0;
        while (allowed <= cases[i].maximum && cases[i].limiter->Allow(key)) ++allowed;
        EXPECT_EQ(allowed, cases[i].maximum) << "limiter " << i;
    }
}

}  // namespace
}  // namespace vq::web
