// The web frame through the running binary and curl: filters, health, static files, the code
// theme, not-found and method answers, and how serving ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "support/http_client.hpp"
#include "support/passwords.hpp"
#include "support/paths.hpp"
#include "support/server.hpp"

namespace vq {
namespace {

using testing::Answer;
using ::testing::ContainsRegex;
using testing::Curl;
using testing::Fetch;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::ServerProcess;

const std::string kPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' blob: data:; connect-src 'self'; worker-src blob:; frame-ancestors 'none'; "
    "form-action 'self'; base-uri 'self'; object-src 'none'";

void ExpectSecurityHeaders(const Answer& a, bool hsts, const std::string& what) {
    EXPECT_EQ(a.Header("content-security-policy"), kPolicy) << what;
    EXPECT_EQ(a.Header("x-frame-options"), "DENY") << what;
    EXPECT_EQ(a.Header("x-content-type-options"), "nosniff") << what;
    if (hsts) {
        EXPECT_EQ(a.Header("strict-transport-security"), "max-age=31536000; includeSubDomains")
            << what;
    } else {
        EXPECT_FALSE(a.Has("strict-transport-security")) << what;
    }
}

// Serving ends cleanly on a terminate signal: status 0 after "shutting down".
void ExpectCleanStop(ServerProcess& server) {
    EXPECT_EQ(server.Stop(), 0) << server.Err();
    EXPECT_THAT(server.Err(), MatchesRegex("(.*\n)?[0-9/]{10} [0-9:]{8} shutting down\n"));
}

TEST(WebFrame, HealthNotFoundMethodsAndSecurityHeaders) {
    ServerProcess server(testing::Binary());
    ASSERT_TRUE(server.Ready());

    auto health = Fetch({server.URL("/health")});
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "{\"ok\":true}\n");
    EXPECT_EQ(health.Header("content-type"), "application/json");
    ExpectSecurityHeaders(health, false, "/health");

    // Health is answered before any session lookup, so a stale cookie changes nothing.
    auto withCookie =
        Fetch({"-H", "Cookie: session=" + std::string(64, 'a'), server.URL("/health")});
    EXPECT_EQ(withCookie.status, 200);
    // The public address decides, not what a TLS-terminating proxy says about the request.
    ExpectSecurityHeaders(Fetch({"-H", "X-Forwarded-Proto: https", server.URL("/health")}), false,
                          "forwarded https");

    // Health answers GET alone; every other page answers HEAD as its GET
    // (HeadAnswersPagesAndTheOwnersNameShowsOnOneLine).
    for (const char* method : {"HEAD", "POST"}) {
        auto refused =
            Fetch({method == std::string("HEAD") ? "-I" : "-XPOST", server.URL("/health")});
        EXPECT_EQ(refused.status, 405) << method;
        EXPECT_EQ(refused.body, "") << method;
        EXPECT_EQ(refused.Headers("allow"), (std::vector<std::string>{"GET"})) << method;
        ExpectSecurityHeaders(refused, false, std::string(method) + " /health");
    }

    // One segment would name a repository; these match no route at all.
    for (const char* path : {"/no/such/page", "/some-repo/issues/x/y"}) {
        auto missing = Fetch({server.URL(path)});
        EXPECT_EQ(missing.status, 404) << path;
        EXPECT_EQ(missing.body, "NOT_FOUND\n") << path;
        EXPECT_EQ(missing.Header("content-type"), "text/plain; charset=utf-8") << path;
        ExpectSecurityHeaders(missing, false, path);
    }

    EXPECT_THAT(server.Err(),
                ContainsRegex("(^|\n)[0-9/]{10} [0-9:]{8} Vellumquire running at http://"
                              "[^\n]+:" +
                              std::to_string(server.Port()) + "\n"));
    // How the Markdown library runs in this build, told before a page is asked for.
    EXPECT_THAT(
        server.Err(),
        ContainsRegex("(^|\n)[0-9/]{10} [0-9:]{8} Markdown: the library's calls (reach|pass) "
                      "this program's replacements"));
    ExpectCleanStop(server);
}

TEST(WebFrame, HeadAnswersPagesAndTheOwnersNameShowsOnOneLine) {
    testing::TempDir dir;
    const std::string data = dir / "data";
    ASSERT_EQ(testing::InitDataDir(data).status, 0);
    ASSERT_EQ(testing::RunProcess({"git", "init", "-q", "--bare", data + "/repos/pub.git"}).status,
              0);
    ServerProcess server(testing::Binary(), {.env = {{"DATA_DIR", data},
                                                     {"SCANNED_REPO_PRIVATE", "0"},
                                                     {"OWNER_DISPLAY_NAME", "Ann\x01\x1b[31mZ"}}});
    ASSERT_TRUE(server.Ready()) << server.Err();

    for (const char* path : {"/pub", "/pub/branches", "/"}) {
        auto head = Fetch({"-I", server.URL(path)});
        EXPECT_EQ(head.status, 200) << path;
        EXPECT_EQ(head.body, "") << path;
        EXPECT_EQ(head.Header("content-type"), "text/html; charset=utf-8") << path;
    }

    testing::CookieClient admin(server.URL(""));
    ASSERT_EQ(
        admin.Post("/login", {{"username", "admin"}, {"password", testing::kAdminPassword}}).status,
        302);
    const std::string page = admin.Get("/pub").body;
    EXPECT_EQ(page.find_first_of(std::string("\x01\x1b", 2)), std::string::npos);
    EXPECT_THAT(page, HasSubstr("<span>Ann\uFFFD\uFFFD[31mZ</span></a>"));
    EXPECT_THAT(page, HasSubstr("<p>Vellumquire — hosted by Ann\uFFFD\uFFFD[31mZ</p></footer>"));
}

TEST(WebFrame, StaticFilesAndCodeTheme) {
    ServerProcess server(testing::Binary());
    ASSERT_TRUE(server.Ready());

    struct Case {
        std::string path;
        std::string type;
    } files[] = {
        {"/assets/app.js", "text/javascript; charset=utf-8"},
        {"/assets/theme.js", "text/javascript; charset=utf-8"},
        {"/assets/css/main.css", "text/css; charset=utf-8"},
        {"/assets/favicon.svg", "image/svg+xml"},
    };
    for (const auto& c : files) {
        auto file = Fetch({server.URL(c.path)});
        EXPECT_EQ(file.status, 200) << c.path;
        EXPECT_EQ(file.Header("content-type"), c.type) << c.path;
        EXPECT_FALSE(file.body.empty()) << c.path;
        for (const char* absent : {"cache-control", "last-modified", "etag"}) {
            EXPECT_FALSE(file.Has(absent)) << c.path << " " << absent;
        }
        ExpectSecurityHeaders(file, false, c.path);
    }

    auto range = Fetch({"-H", "Range: bytes=0-1", server.URL("/assets/css/main.css")});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body.size(), 2u);

    auto directory = Fetch({server.URL("/assets/css")});
    EXPECT_EQ(directory.status, 301);
    EXPECT_EQ(directory.Header("location"), "css/");
    auto listing = Fetch({server.URL("/assets/css/")});
    EXPECT_EQ(listing.status, 200);
    EXPECT_THAT(listing.body, HasSubstr("main.css"));
    auto missing = Fetch({server.URL("/assets/missing.js")});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");

    // The code theme is a route of its own, not a static file, and ignores its query.
    auto theme = Fetch({server.URL("/assets/code-theme.css?v=0123abcd")});
    EXPECT_EQ(theme.status, 200);
    EXPECT_EQ(theme.Header("content-type"), "text/css; charset=utf-8");
    EXPECT_EQ(theme.Header("cache-control"), "public, max-age=31536000, immutable");
    EXPECT_THAT(theme.body,
                ::testing::StartsWith(":root { --code-bg: #ffffff; --code-fg: #24292e; }\n"));
    auto bare = Fetch({server.URL("/assets/code-theme.css")});
    EXPECT_EQ(bare.body, theme.body);
    ExpectSecurityHeaders(theme, false, "code theme");

    ExpectCleanStop(server);
}

TEST(WebFrame, CrossOriginCheckWithAnHTTPPublicAddress) {
    ServerProcess server(testing::Binary());
    ASSERT_TRUE(server.Ready());
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    const std::string rejected = "Cross-origin request rejected\n";

    // A request that passes the check reaches the router and finds no route.
    struct Case {
        std::string method;
        std::vector<std::string> headers;
        int status;
        std::string body;
    } cases[] = {
        {"POST", {}, 404, "NOT_FOUND\n"},
        {"POST", {"Origin:"}, 404, "NOT_FOUND\n"},
        {"POST", {"Origin: http://" + host}, 404, "NOT_FOUND\n"},
        {"POST", {"Origin: HTTP://127.0.0.1:" + std::to_string(server.Port())}, 404, "NOT_FOUND\n"},
        {"POST", {"Host: Example.COM:8080", "Origin: http://example.com:8080"}, 404, "NOT_FOUND\n"},
        // Port 80 may be left out on either side.
        {"POST", {"Host: example.com", "Origin: http://example.com:80"}, 404, "NOT_FOUND\n"},
        {"POST", {"Host: example.com:80", "Origin: http://example.com"}, 404, "NOT_FOUND\n"},
        {"POST", {"Host: [::1]:8080", "Origin: http://[::1]:8080"}, 404, "NOT_FOUND\n"},
        // Scheme, host and port exactly, and nothing after them.
        {"POST", {"Origin: http://" + host + ".evil.example"}, 403, rejected},
        {"POST", {"Origin: http://" + host + "evil"}, 403, rejected},
        {"POST", {"Origin: http://" + host + "/"}, 403, rejected},
        {"POST", {"Origin: http://me@" + host}, 403, rejected},
        {"POST", {"Origin: https://" + host}, 403, rejected},
        {"POST", {"Origin: http://127.0.0.1:1"}, 403, rejected},
        {"POST", {"Host: example.com:8080", "Origin: http://example.com"}, 403, rejected},
        {"POST", {"Host: example.com", "Origin: http://example.com:8080"}, 403, rejected},
        {"POST", {"Origin: null"}, 403, rejected},
        {"POST", {"Origin: http://evil.example"}, 403, rejected},
        {"POST", {"Origin: http://127.0.0.1"}, 403, rejected},
        {"PUT", {"Origin: http://evil.example"}, 403, rejected},
        {"PATCH", {"Origin: http://evil.example"}, 403, rejected},
        {"DELETE", {"Origin: http://evil.example"}, 403, rejected},
        {"POST", {"Origin: http://%zz"}, 403, "Bad Origin\n"},
        {"POST", {"Origin: http://[::1"}, 403, "Bad Origin\n"},
        {"POST", {"Host;", "Origin: http://" + host}, 403, rejected},
        {"POST", {"Host;", "Origin: http://"}, 403, rejected},
        // Other methods are never checked.
        {"OPTIONS", {"Origin: http://evil.example"}, 404, "NOT_FOUND\n"},
        {"GET", {"Origin: null"}, 404, "NOT_FOUND\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-X", c.method};
        for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
        args.push_back(server.URL("/no/such/form"));
        auto answer = Fetch(args);
        std::string what = c.method + " " + (c.headers.empty() ? "" : c.headers.back());
        EXPECT_EQ(answer.status, c.status) << what;
        EXPECT_EQ(answer.body, c.body) << what;
        if (c.status == 403) {
            EXPECT_EQ(answer.Header("content-type"), "text/plain; charset=utf-8") << what;
            ExpectSecurityHeaders(answer, false, what);
        }
    }
    ExpectCleanStop(server);
}

TEST(WebFrame, CrossOriginCheckAndHSTSWithAnHTTPSPublicAddress) {
    ServerProcess server(testing::Binary(), {.env = {{"BASE_URL", "https://Code.Example.COM"}}});
    ASSERT_TRUE(server.Ready());
    const std::string local = "http://127.0.0.1:" + std::to_string(server.Port());
    struct Case {
        std::string origin;
        int status;
    } cases[] = {
        {"https://code.example.com", 404},
        {"", 404},
        // Exact match only: letter case, scheme, port and a trailing slash all count.
        {"https://Code.Example.COM", 403},
        {"http://code.example.com", 403},
        {"https://code.example.com:443", 403},
        {"https://code.example.com/", 403},
        // Matching the Host header is not enough behind an HTTPS address.
        {local, 403},
        {"null", 403},
    };
    for (const auto& c : cases) {
        auto answer =
            Fetch({"-X", "POST", "-H", "Origin: " + c.origin, server.URL("/no/such/form")});
        EXPECT_EQ(answer.status, c.status) << c.origin;
        EXPECT_EQ(answer.body, c.status == 403 ? "Cross-origin request rejected\n" : "NOT_FOUND\n")
            << c.origin;
        ExpectSecurityHeaders(answer, true, c.origin);
    }
    ExpectSecurityHeaders(Fetch({server.URL("/health")}), true, "/health");
    ExpectCleanStop(server);
}

TEST(WebFrame, ATakenPortEndsWithStatusOne) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    const int port = ntohs(a.sin6_port);

    testing::TempDir dir;
    testing::ProcessOptions opts;
    opts.env = {{"DATA_DIR", dir / "data"}, {"PORT", std::to_string(port)}, {"SSH_DISABLED", "1"}};
    auto result = testing::RunProcess({testing::Binary()}, opts);
    ::close(fd);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.err,
                MatchesRegex(".*\n[0-9/]{10} [0-9:]{8} server stopped: listen tcp :" +
                             std::to_string(port) + ": bind: address already in use\n"));
    EXPECT_THAT(result.err, Not(HasSubstr("shutting down")));
}

}  // namespace
}  // namespace vq
