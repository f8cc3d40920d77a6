// Request bodies through the whole filter chain: each route takes a body fitted to its form, and
// a client holds only its share of the room for bodies held in memory.
#include <gtest/gtest.h>

#include <string>

#include "http/request.hpp"
#include "web/fixture.hpp"

namespace vq::web {
namespace {

class BodyBounds : public testing::WebTest {
protected:
    BodyBounds() {
        cfg.RateLimitDisabled = true;
        cfg.RegistrationType = "enabled";
        cfg.MaxUsernameBytes = 64;
        cfg.MaxPasswordBytes = 1024;
        cfg.MaxTextBodyBytes = 100000;
        cfg.MaxUserUploadBytes = 1 << 20;
        // The bounds are set as the routes are registered, from the configuration then.
        handler = server->Router();
    }

    struct Answer {
        int status;
        http::Header header;
        std::string body;
        bool limitHit;  // the body was cut at its bound
    };

    Answer post(const std::string& target, std::string body, std::string_view type,
                std::string_view from = "192.0.2.1:1234", std::string_view session = "") {
        auto r = http::Request::Make("POST", target, std::move(body));
        r->header.Set("Content-Type", type);
        r->remoteAddr = from;
        if (!session.empty()) r->header.Set("Cookie", "session=" + std::string(session));
        http::ResponseRecorder w;
        handler(w, *r);
        return {w.code(), w.sentHeader(), w.body(), r->BodyLimitHit()};
    }

    http::Handler handler;
};

constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::string_view kJSON = "application/json";

// A body past its route's bound is refused with the answer the form gives a too large one; one
// within it is read. Signed-out routes take a few hundred KB at most, not the upload limit.
TEST_F(BodyBounds, EachRouteTakesWhatItsFormHolds) {
    const std::string session = signIn(createUser("alice"));
    const int64_t form = Server::formBytes({});
    const std::string boundary = "multipart/form-data; boundary=q";
    const auto file = [](size_t size) {
        return "--q\r\nContent-Disposition: form-data; name=\"avatar\"; "
               "filename=\"a.png\"\r\n\r\n" +
               std::string(size, 'p') + "\r\n--q--\r\n";
    };
    struct Case {
        std::string target;
        int64_t bound;
        std::string_view type;
        int status;
        std::string answer;
        std::string session;
    } cases[] = {
        {"/login", Server::formBytes({64, 1024}), kForm, 400, "Bad request\n", ""},
        {"/register", Server::formBytes({64, 1024, 1024, 100000}), kForm, 400, "Bad request\n", ""},
        {"/auth/passkey/create-user", Server::formBytes({64, 100000}), kJSON, 422,
         "{\"error\":\"Request too large\"}\n", ""},
        {"/auth/passkey/login/verify", 64 << 10, kJSON, 400, "{\"error\":\"Missing credential\"}\n",
         ""},
        {"/settings/avatar", form + (1 << 20), boundary, 400, "Avatar file too large\n", session},
    };
    for (const auto& c : cases) {
        const auto body = [&](int64_t size) {
            if (c.type == boundary) return file(static_cast<size_t>(size) - file(0).size());
            return "a=" + std::string(static_cast<size_t>(size) - 2, 'x');
        };
        auto over = post(c.target, body(c.bound + 1), c.type, "192.0.2.1:1", c.session);
        EXPECT_TRUE(over.limitHit) << c.target;
        EXPECT_EQ(over.status, c.status) << c.target;
        EXPECT_EQ(over.body, c.answer) << c.target;
        EXPECT_FALSE(post(c.target, body(c.bound), c.type, "192.0.2.1:1", c.session).limitHit)
            << c.target;
    }
}

// Past a client's share of the room the request is answered at once, its body unread, while
// other clients and requests without a body go on; the room comes back when the holder ends.
TEST_F(BodyBounds, AClientPastItsShareOfTheRoomIsTurnedAway) {
    const std::string login = "username=a&password=b";
    auto holder =
        server->bodyRoom.TryEnter(*ParseClientKey("192.0.2.1"), server->bodyRoom.Rule().perClient);
    ASSERT_TRUE(holder);

    auto refused = post("/login", login, kForm, "192.0.2.1:2");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header.Get("Retry-After"), "30");
    EXPECT_EQ(refused.header.Get("Connection"), "close");
    EXPECT_EQ(post("/login", login, kForm, "192.0.2.2:1").status, 200);
    EXPECT_EQ(post("/login", "", kForm, "192.0.2.1:2").status, 200);
    // A push holds nothing in memory: it is not refused for want of room.
    EXPECT_NE(post("/nothing/git-receive-pack", "0000", "application/x-git-receive-pack-request",
                   "192.0.2.1:3")
                  .status,
              503);

    holder.reset();
    EXPECT_EQ(server->bodyRoom.Held(), 0);
    EXPECT_EQ(post("/login", login, kForm, "192.0.2.1:2").status, 200);
}

}  // namespace
}  // namespace vq::web
