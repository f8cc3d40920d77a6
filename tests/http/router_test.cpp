/*
 * Checks which handler a router picks and what it answers, with requests built in memory and
 * served into a recorder. The routing tests register handlers that write their own name and
 * captured parameters, so the response body alone shows which route won and what it matched. Each
 * test builds its own router, and its cases run against that one instance. The middleware test
 * adds a shared trace for call order, and the last test uses handlers that throw.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include "http/respond.hpp"

namespace vq::http {
namespace {

// A handler that names itself and the parameters it was given.
Handler Named(std::string name, std::vector<std::string> params = {}) {
    // Both captures are copies because the handler outlives this call. With name "issue" and
    // params {"repo", "number"}, "/vq/issues/7" writes "issue repo=vq number=7", in the order of
    // params and not of the path.
    return [name, params](ResponseWriter& w, Request& r) {
        std::string out = name;
        for (const auto& p : params) out += " " + p + "=" + r.Param(p);
        (void)w.Write(out);
    };
}

struct Routed {
    int status;
    std::string body;
    // One entry per Allow value, in order, so {"GET", "HEAD"} is told apart from a single "GET,
    // HEAD".
    std::vector<std::string> allow;
};

// Uses a new request and recorder per call, so nothing carries over between cases. An exception
// the router lets through reaches the caller, which the abort check at the end relies on. The
// target must be one that Make accepts, since the result is dereferenced directly.
Routed Serve(const Router& router, std::string_view method, std::string_view target) {
    auto request = Request::Make(method, target);
    ResponseRecorder w;
    router.Serve(w, *request);
    return {w.code(), w.body(), w.sentHeader().Values("Allow")};
}

TEST(HttpRouter, MatchesLiteralsBeforeParametersBeforeRest) {
    Router r;
    r.Get("/", Named("home"));
    r.Get("/{repo}", Named("repo", {"repo"}));
    // A parameter needs a non-empty segment: "//issues" does not match here with an empty repo but
    // gets 404.
    r.Get("/{repo}/issues", Named("issues", {"repo"}));
    // The trailing slash makes this a route of its own, with a different answer from the one
    // above.
    r.Get("/{repo}/issues/", Named("issues-slash", {"repo"}));
    r.Get("/{repo}/issues/new", Named("new", {"repo"}));
    r.Post("/{repo}/issues/new", Named("create", {"repo"}));
    r.Get("/{repo}/issues/{number}", Named("issue", {"repo", "number"}));
    // The rest may be empty but its slash may not be missing: "/vq/tree/main/" matches with "*"
    // empty, while "/vq/tree/main" is 404.
    r.Get("/{repo}/tree/{ref}/*", Named("tree", {"repo", "ref", "*"}));
    r.Get("/assets/code-theme.css", Named("theme"));
    r.HandleAll("/assets/*", Named("static", {"*"}));
    r.Get("/settings/keys", Named("keys"));
    r.Post("/{repo}/keys", Named("repo-keys", {"repo"}));

    struct Case {
        std::string method, target;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/", 200, "home"},
        {"GET", "/vq", 200, "repo repo=vq"},
        {"GET", "/vq/issues", 200, "issues repo=vq"},
        {"GET", "/vq/issues/", 200, "issues-slash repo=vq"},
        {"GET", "/vq/issues/new", 200, "new repo=vq"},
        {"POST", "/vq/issues/new", 200, "create repo=vq"},
        {"GET", "/vq/issues/7", 200, "issue repo=vq number=7"},
        {"GET", "/vq/tree/main/src/a.c", 200, "tree repo=vq ref=main *=src/a.c"},
        {"GET", "/vq/tree/main/", 200, "tree repo=vq ref=main *="},
        {"GET", "/assets/code-theme.css", 200, "theme"},
        {"DELETE", "/assets/css/main.css", 200, "static *=css/main.css"},
        // The literal branch "settings" has no POST route for "keys": the parameter takes it.
        {"POST", "/settings/keys", 200, "repo-keys repo=settings"},
        {"GET", "/vq/tree/main", 404, "NOT_FOUND\n"},
        {"GET", "/vq/nothing/here", 404, "NOT_FOUND\n"},
        {"GET", "//issues", 404, "NOT_FOUND\n"},
    };
    for (const auto& c : cases) {
        auto answer = Serve(r, c.method, c.target);
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(answer.body, c.body) << c.method << " " << c.target;
    }
}

TEST(HttpRouter, AnswersHeadAsGetAndWrongMethodsWith405AndOneAllowPerMethod) {
    Router r;
    r.Get("/health", Named("health"));
    r.GetWithoutHead("/probe", Named("probe"));
    r.Head("/own-head", Named("head"));
    // Registered after the explicit HEAD route, which must still answer HEAD with "head".
    r.Get("/own-head", Named("get"));
    // This pattern fits "/probe" too and would answer HEAD there, so the refusal below shows that
    // the literal route wins even when it refuses.
    r.Get("/{repo}", Named("repo"));
    r.Get("/{repo}/issues/{number}", Named("issue"));
    r.Post("/{repo}/issues/{number}", Named("edit"));
    r.Delete("/{repo}/issues/{number}", Named("delete"));
    auto post = Serve(r, "POST", "/health");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, "");
    // HEAD is listed although only GET was registered for this path.
    EXPECT_EQ(post.allow, (std::vector<std::string>{"GET", "HEAD"}));
    auto put = Serve(r, "PUT", "/vq/issues/1");
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.allow, (std::vector<std::string>{"GET", "HEAD", "POST", "DELETE"}));
    // HEAD is the GET route's; the server leaves its body out.
    EXPECT_EQ(Serve(r, "HEAD", "/health").body, "health");
    EXPECT_EQ(Serve(r, "HEAD", "/own-head").body, "head");
    // A route that keeps HEAD out names GET alone, to HEAD and to every other method, and gives
    // no way to the parameter's route.
    for (const char* method : {"HEAD", "POST"}) {
        auto refused = Serve(r, method, "/probe");
        EXPECT_EQ(refused.status, 405) << method;
        EXPECT_EQ(refused.body, "") << method;
        EXPECT_EQ(refused.allow, (std::vector<std::string>{"GET"})) << method;
    }
    EXPECT_EQ(Serve(r, "GET", "/probe").body, "probe");
}

TEST(HttpRouter, MatchesTheEscapedPathWhenItsEscapingIsNotStandard) {
    Router r;
    r.Get("/{repo}/raw/{ref}/*", Named("raw", {"repo", "ref", "*"}));
    r.Get("/{name}", Named("one", {"name"}));
    // An escaped slash stays inside its segment, and the parameter stays escaped.
    EXPECT_EQ(Serve(r, "GET", "/a%2Fb").body, "one name=a%2Fb");
    // Decoding first would split the ref at its slash, giving ref=feature and *=x/dir/f.txt.
    EXPECT_EQ(Serve(r, "GET", "/vq/raw/feature%2Fx/dir/f.txt").body,
              "raw repo=vq ref=feature%2Fx *=dir/f.txt");
    // Standard escaping is decoded before matching.
    EXPECT_EQ(Serve(r, "GET", "/a%20b").body, "one name=a b");
    // "%61" is a letter that needs no escaping, so the whole path counts as nonstandard and is
    // matched as sent.
    EXPECT_EQ(Serve(r, "GET", "/%61bc").body, "one name=%61bc");
}

TEST(HttpRouter, GroupsCarryTheirOwnMiddlewareAndTopMiddlewareSeesEverything) {
    std::vector<std::string> trace;
    auto tag = [&](std::string name) -> Middleware {
        // The trace is held by reference and shared by all tags, while the name is copied because
        // the parameter is gone by the time a request runs.
        return [&trace, name](Handler next) {
            return [&trace, name, next](ResponseWriter& w, Request& r) {
                // Recorded before calling on, so the trace reads from the outermost middleware
                // inwards.
                trace.push_back(name);
                next(w, r);
            };
        };
    };
    Router r;
    // Runs even when no route matches: "/missing" still traces "top".
    r.Use(tag("top"));
    r.Get("/open", Named("open"));
    r.Group([&](Router& g) {
        g.Use(tag("session"));
        g.Get("/page", Named("page"));
        // The nested router adds its prefix and inherits the group's middleware, so "/admin/users"
        // traces top, session, admin.
        g.Route("/admin", [&](Router& admin) {
            admin.Use(tag("admin"));
            admin.Get("/users", Named("users"));
        });
    });
    // The extra middleware covers this one route and leaves the router's others alone.
    r.With(tag("once")).Get("/once", Named("once"));

    struct Case {
        std::string target;
        std::string body;
        std::vector<std::string> trace;
    } cases[] = {
        {"/open", "open", {"top"}},
        {"/page", "page", {"top", "session"}},
        {"/admin/users", "users", {"top", "session", "admin"}},
        {"/once", "once", {"top", "once"}},
        {"/missing", "NOT_FOUND\n", {"top"}},
    };
    for (const auto& c : cases) {
        trace.clear();
        EXPECT_EQ(Serve(r, "GET", c.target).body, c.body) << c.target;
        EXPECT_EQ(trace, c.trace) << c.target;
    }
    // Served by hand because Routed keeps no headers other than Allow.
    auto request = Request::Make("GET", "/missing");
    ResponseRecorder w;
    r.Serve(w, *request);
    EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sentHeader().Get("X-Content-Type-Options"), "nosniff");
}

TEST(HttpRouter, ListsTheLiteralFirstSegmentsOfEveryGroup) {
    Router r;
    r.Get("/", Named("home"));
    r.HandleAll("/assets/*", Named("assets"));
    r.Get("/{repo}/login", Named("repo login"));
    r.Group([&](Router& g) {
        g.Post("/sort", Named("sort"));
        g.Route("/admin", [&](Router& admin) { admin.Get("/users", Named("users")); });
    });
    // The result is sorted, not in registration order. "/" has no segment to list, and "login" is
    // left out because it follows a parameter.
    EXPECT_EQ(r.LiteralRoots(), (std::vector<std::string>{"admin", "assets", "sort"}));
}

TEST(HttpRouter, RecovererAnswers500WithoutBodyAndPassesAbortOn) {
    Router r;
    r.Use(Recoverer);
    r.Get("/fault", [](ResponseWriter&, Request&) { throw std::logic_error("broken"); });
    // Throws just as "/fault" does, so any difference in the answer comes from the request's
    // Connection header.
    r.Get("/upgrade", [](ResponseWriter&, Request&) { throw std::logic_error("broken"); });
    r.Get("/abort", [](ResponseWriter&, Request&) { throw AbortHandler(); });
    ::testing::internal::CaptureStderr();
    auto fault = Serve(r, "GET", "/fault");
    auto request = Request::Make("GET", "/upgrade");
    request->header.Set("Connection", "Upgrade");
    ResponseRecorder upgrade;
    r.Serve(upgrade, *request);
    // Ends the capture, so both faulting requests have to be served before it.
    auto err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(fault.status, 500);
    EXPECT_EQ(fault.body, "");
    // For an upgrade request the recoverer writes no head at all, not even the 500.
    EXPECT_FALSE(upgrade.HeadersWritten());
    // The exception's text goes to stderr, while the client's body stays empty.
    EXPECT_NE(err.find("broken"), std::string::npos);
    EXPECT_THROW(Serve(r, "GET", "/abort"), AbortHandler);
}

}  // namespace
}  // namespace vq::http
