// The filters and the health report with a recorder, where the binary cannot show them: the
// body limit's exemptions (no route reads a body yet) and a failing database.
#include <gtest/gtest.h>

#include "http/request.hpp"
#include "web/fixture.hpp"

namespace vq::web {
namespace {

using testing::WebTest;

// Requests built in memory go straight into the server's handlers, and the tests check what comes
// out: the body as the wrapped handler read it, or the recorded response. The tests change the
// fixture's own state after the server is built, the upload limit in one and the open database in
// the other, so they rely on the server working with those same objects rather than with copies.
class Frame : public WebTest {};

// Method and path must both match for an exemption: POST to a path ending in /git-receive-pack is
// spared, while PUT there, or one more segment, is not.
TEST_F(Frame, BodyLimitSparesPushesAndRegistryBlobUploads) {
    // The limit is inclusive: 10 bytes pass and 11 fail.
    cfg.MaxUploadBytes = 10;
    struct Case {
        std::string method;
        std::string path;
        size_t size;
        bool tooLarge;
    } cases[] = {
        {"POST", "/login", 10, false},
        {"POST", "/login", 11, true},
        {"PUT", "/settings/avatar", 11, true},
        {"POST", "/repo/git-receive-pack", 5000, false},
        {"POST", "/a/b/git-receive-pack", 5000, false},
        // Only pushes: a fetch negotiation is bounded like any other body.
        {"POST", "/repo/git-upload-pack", 11, true},
        {"PUT", "/repo/git-receive-pack", 11, true},
        {"POST", "/repo/git-receive-pack/x", 11, true},
        {"POST", "/v2/repo/image/blobs/uploads/", 5000, false},
        {"PATCH", "/v2/repo/image/blobs/uploads/8f1c", 5000, false},
        {"PUT", "/v2/repo/blobs/uploads/8f1c?digest=sha256:00", 5000, false},
        {"PUT", "/v2/repo/image/manifests/latest", 11, true},
        {"PATCH", "/v1/repo/blobs/uploads/8f1c", 11, true},
        {"PATCH", "/x/v2/repo/blobs/uploads/8f1c", 11, true},
    };
    for (const auto& c : cases) {
        auto r = http::Request::Make(c.method, c.path, std::string(c.size, 'x'));
        http::ResponseRecorder w;
        Result<std::string> body;
        // The handler's own cap of 1 MiB is above each size used here, so a failed read comes from
        // the filter.
        server->bodyLimit(
            [&](http::ResponseWriter&, http::Request& req) { body = req.ReadAll(1 << 20); })(w, *r);
        const std::string what = c.method + " " + c.path;
        if (c.tooLarge) {
            ASSERT_FALSE(body) << what;
            EXPECT_TRUE(Is(body.error(), http::ErrBodyTooLarge)) << what;
            EXPECT_TRUE(r->BodyLimitHit()) << what;
        } else {
            ASSERT_TRUE(body) << what << ": " << body.error().Message();
            EXPECT_EQ(body->size(), c.size) << what;
        }
    }

    cfg.MaxUploadBytes = 0;
    auto r = http::Request::Make("POST", "/login", std::string(5000, 'x'));
    http::ResponseRecorder w;
    Result<std::string> body;
    server->bodyLimit(
        [&](http::ResponseWriter&, http::Request& req) { body = req.ReadAll(1 << 20); })(w, *r);
    ASSERT_TRUE(body) << "0 means no limit";
    EXPECT_EQ(body->size(), 5000u);
}

TEST_F(Frame, HealthReportsTheDatabase) {
    auto handler = server->Router();
    auto r = http::Request::Make("GET", "/health");
    http::ResponseRecorder ok;
    handler(ok, *r);
    EXPECT_EQ(ok.code(), 200);
    EXPECT_EQ(ok.body(), "{\"ok\":true}\n");

    // The router built earlier is kept, so the second answer shows that health is checked per
    // request.
    db->Close();
    r = http::Request::Make("GET", "/health");
    http::ResponseRecorder failed;
    handler(failed, *r);
    EXPECT_EQ(failed.code(), 503);
    EXPECT_EQ(failed.sentHeader().Get("Content-Type"), "application/json");
    EXPECT_EQ(failed.body(), "{\"error\":\"sql: database is closed\",\"ok\":false}\n");
}

}  // namespace
}  // namespace vq::web
