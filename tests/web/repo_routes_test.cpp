// The repository route table as the server registers it, with recording handlers: which
// handler a (method, raw path) reaches with which parameters, the administrator groups'
// guard, and the small request helpers that go with the routes.
#include <gtest/gtest.h>

#include <map>

#include "gitcmd/git.hpp"
#include "http/router.hpp"
#include "web/fixture.hpp"
#include "web/helpers.hpp"
#include "web/repos.hpp"

namespace vq::web {
namespace {

using testing::WebTest;
using Method = void (Server::*)(http::ResponseWriter&, http::Request&);

// The repository routes are registered in a router of their own, with handlers that only record
// the matched table entry and its parameters and answer 299. Tests send a method and a raw path as
// one of these viewers and then look at the status and at what was recorded. Session handling and
// the administrator guards stay real, so refusals show up as they would in the server. The tests
// at the end leave this router aside and check the status codes of git errors, signed redirects
// and the names a repository may take.
enum class Viewer { anonymous, user, admin };

class RepoRoutes : public WebTest {
protected:
    RepoRoutes() {
        userCookie = "session=" + signIn(createUser("alice"));
        adminCookie = "session=" + signIn(createUser("admin"));
        router.Group([this](http::Router& group) {
            // Wraps the whole group, because the guards inside it need to know who is asking.
            group.Use([this](http::Handler next) { return server->withSession(std::move(next)); });
            // Called for each route to supply its handler. The handler keeps a reference to the
            // route, so the argument has to be the table's own entry: it is used long after this
            // call, and a later test compares its address.
            addRepoRoutes(group, [this](const RepoRoute& route) -> http::Handler {
                return [this, &route](http::ResponseWriter& w, http::Request& r) {
                    reached = &route;
                    params.clear();
                    // Only parameters with a value are recorded, so an expected map also proves
                    // that no other of these names was set. The values are decoded: "feature%2Fx"
                    // is recorded as "feature/x".
                    for (const char* name : {"repo", "ref", "sha", "*"}) {
                        std::string value = refParam(r, name);
                        if (!value.empty()) params[name] = value;
                    }
                    // A status that neither the router (404, 405) nor the guards (302, 403) use,
                    // so it proves that a handler ran.
                    w.WriteHeader(299);
                };
            });
        });
        serve = router.ToHandler();
    }

    // The viewer defaults to the administrator so that routing tests are not stopped by a guard.
    http::ResponseRecorder request(std::string_view method, std::string_view target,
                                   Viewer viewer = Viewer::admin) {
        // Cleared before each request; otherwise a request that reaches no handler would still
        // show the route of the previous one.
        reached = nullptr;
        params.clear();
        auto r = http::Request::Make(method, target);
        if (viewer == Viewer::user) r->header.Set("Cookie", userCookie);
        if (viewer == Viewer::admin) r->header.Set("Cookie", adminCookie);
        http::ResponseRecorder w;
        serve(w, *r);
        return w;
    }

    std::string userCookie, adminCookie;
    http::Router router;
    http::Handler serve;
    // Points into the route table, or is null if the last request reached no handler.
    const RepoRoute* reached = nullptr;
    std::map<std::string, std::string> params;
};

TEST_F(RepoRoutes, TableIsWholeAndInOrder) {
    // A fixed count, so adding or dropping a route fails here until the number is changed on
    // purpose.
    ASSERT_EQ(repoRouteTable.size(), 32u);
    EXPECT_EQ(repoRouteTable.front().pattern, "/allowed_signers");
    EXPECT_EQ(repoRouteTable.back().pattern, "/{repo}/tags/delete");
    for (const auto& route : repoRouteTable) {
        const bool admin = route.group != RepoRouteGroup::none;
        // Everything that writes, and every form of the administrator, is guarded.
        if (route.method == "POST" && route.pattern != "/sort") {
            EXPECT_TRUE(admin) << route.pattern;
        }
        // Checked in both directions: "/new" must be in the creation group, and nothing else may
        // be.
        EXPECT_EQ(route.group == RepoRouteGroup::creation, route.pattern == "/new")
            << route.pattern;
    }
}

TEST_F(RepoRoutes, MethodAndRawPathReachTheirHandler) {
    struct Case {
        std::string_view method;
        std::string_view target;
        Method handler;
        std::map<std::string, std::string> params;
    };
    // Matching works on the raw path, so "/r/commits/feature%2Fx" has a single segment for the ref
    // and is decoded afterwards. "/sort" is registered for POST only, so a GET falls back to the
    // repository pattern with "sort" as its name.
    const std::vector<Case> cases = {
        {"GET", "/", &Server::repoList, {}},
        {"GET", "/?page=2&q=x", &Server::repoList, {}},
        {"POST", "/sort", &Server::repoSort, {}},
        {"GET", "/allowed_signers", &Server::allowedSigners, {}},
        {"GET", "/new", &Server::newRepoPage, {}},
        {"POST", "/new", &Server::createRepo, {}},
        // Literal paths give way to the parameter when they have no route for the rest of
        // the path or for the method.
        {"GET", "/new/tree/main", &Server::treeRoot, {{"repo", "new"}, {"ref", "main"}}},
        {"GET", "/new/commits/main", &Server::commitLog, {{"repo", "new"}, {"ref", "main"}}},
        {"GET", "/sort", &Server::repoHome, {{"repo", "sort"}}},
        {"GET", "/allowed_signers/branches", &Server::branchList, {{"repo", "allowed_signers"}}},
        {"GET", "/r", &Server::repoHome, {{"repo", "r"}}},
        {"GET", "/r/branch-switch?rev=x", &Server::branchSwitch, {{"repo", "r"}}},
        {"GET", "/r/tree/main", &Server::treeRoot, {{"repo", "r"}, {"ref", "main"}}},
        {"GET",
         "/r/tree/main/src/lib",
         &Server::treePath,
         {{"repo", "r"}, {"ref", "main"}, {"*", "src/lib"}}},
        {"GET",
         "/r/raw/v1.0/a/b.bin",
         &Server::rawFile,
         {{"repo", "r"}, {"ref", "v1.0"}, {"*", "a/b.bin"}}},
        {"GET",
         "/r/commits/feature%2Fx",
         &Server::commitLog,
         {{"repo", "r"}, {"ref", "feature/x"}}},
        // Nothing a decoded path cannot reproduce: the decoded path is matched as it is.
        {"GET",
         "/r/blob/main/my%20file.txt",
         &Server::blobView,
         {{"repo", "r"}, {"ref", "main"}, {"*", "my file.txt"}}},
        {"GET",
         "/r/blob/a%2Fb/100%25.txt",
         &Server::blobView,
         {{"repo", "r"}, {"ref", "a/b"}, {"*", "100%.txt"}}},
        {"GET",
         "/r/tree/release%2Fnext%20beta",
         &Server::treeRoot,
         {{"repo", "r"}, {"ref", "release/next beta"}}},
        {"GET", "/r/commit/0123abcd", &Server::commitDetail, {{"repo", "r"}, {"sha", "0123abcd"}}},
        {"GET", "/r/tags", &Server::tagList, {{"repo", "r"}}},
        {"GET",
         "/r/edit/main/a.txt",
         &Server::editFilePage,
         {{"repo", "r"}, {"ref", "main"}, {"*", "a.txt"}}},
        {"POST",
         "/r/edit/main/a.txt",
         &Server::editFile,
         {{"repo", "r"}, {"ref", "main"}, {"*", "a.txt"}}},
        {"GET", "/r/new-file/main", &Server::newFilePage, {{"repo", "r"}, {"ref", "main"}}},
        {"POST", "/r/new-file/main", &Server::createFile, {{"repo", "r"}, {"ref", "main"}}},
        {"POST",
         "/r/delete-file/main/d/e.txt",
         &Server::deleteFile,
         {{"repo", "r"}, {"ref", "main"}, {"*", "d/e.txt"}}},
        {"GET", "/r/settings", &Server::repoSettings, {{"repo", "r"}}},
        {"POST", "/r/settings", &Server::saveRepoSettings, {{"repo", "r"}}},
        {"POST", "/r/settings/delete", &Server::deleteRepo, {{"repo", "r"}}},
        {"POST", "/r/settings/rename", &Server::renameRepo, {{"repo", "r"}}},
        {"POST", "/r/settings/object-format", &Server::setObjectFormat, {{"repo", "r"}}},
        {"POST", "/r/settings/labels", &Server::createLabel, {{"repo", "r"}}},
        {"POST", "/r/settings/labels/delete", &Server::deleteLabel, {{"repo", "r"}}},
        {"POST", "/r/branches/create", &Server::createBranch, {{"repo", "r"}}},
        {"POST", "/r/branches/delete", &Server::deleteBranch, {{"repo", "r"}}},
        {"POST", "/r/branches/rename", &Server::renameBranch, {{"repo", "r"}}},
        {"POST", "/r/tags/create", &Server::createTag, {{"repo", "r"}}},
        {"POST", "/r/tags/delete", &Server::deleteTag, {{"repo", "r"}}},
        // A repository named like a literal path still has its pages.
        {"GET", "/new/settings", &Server::repoSettings, {{"repo", "new"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        auto w = request(c.method, c.target);
        // Fatal, like the next check, because the lines after them follow the pointer.
        ASSERT_EQ(w.code(), 299) << w.body();
        ASSERT_NE(reached, nullptr);
        // Compared inside EXPECT_TRUE so that a failure prints the route's pattern instead of the
        // bytes of a member pointer.
        EXPECT_TRUE(reached->handler == c.handler) << "reached " << reached->pattern;
        EXPECT_EQ(params, c.params);
    }
}

TEST_F(RepoRoutes, UnmatchedAndWrongMethod) {
    struct Case {
        std::string_view method;
        std::string_view target;
        int status;
        std::vector<std::string> allow;
    };
    // HEAD is allowed wherever GET is, so "/new" lists three methods while a path with only a POST
    // route lists one. A path that matches no route at all is a 404 and must not send Allow.
    const std::vector<Case> cases = {
        {"POST", "/r", 405, {"GET", "HEAD"}},
        {"POST", "/", 405, {"GET", "HEAD"}},
        {"DELETE", "/new", 405, {"GET", "HEAD", "POST"}},
        {"GET", "/r/settings/delete", 405, {"POST"}},
        // An escaped slash keeps the ref one segment: this is no file path under a ref.
        {"GET", "/r/commits/feature/x", 404, {}},
        {"GET", "/r/unknown", 404, {}},
        {"GET", "/r/tree", 404, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        auto w = request(c.method, c.target);
        EXPECT_EQ(w.code(), c.status);
        EXPECT_EQ(reached, nullptr);
        EXPECT_EQ(w.sentHeader().Values("Allow"), c.allow);
    }
}

TEST_F(RepoRoutes, AdministratorGroupsAnswerBeforeAnyHandler) {
    for (const auto& route : repoRouteTable) {
        // Public routes have no guard to test; two of them are tried at the end.
        if (route.group == RepoRouteGroup::none) continue;
        std::string target(route.pattern);
        for (auto [from, to] : {std::pair{"{repo}", "r"}, {"{ref}", "main"}, {"*", "a.txt"}}) {
            if (auto at = target.find(from); at != std::string::npos)
                target.replace(at, std::string_view(from).size(), to);
        }
        SCOPED_TRACE(std::string(route.method) + " " + target);
        auto anonymous = request(route.method, target, Viewer::anonymous);
        // Without a session the answer is a redirect to the login page, for a POST as well as a
        // GET; a signed-in user without the right gets 403, since logging in again would not help.
        EXPECT_EQ(anonymous.code(), 302);
        EXPECT_EQ(anonymous.sentHeader().Get("Location"), "/login");
        EXPECT_EQ(reached, nullptr);
        auto user = request(route.method, target, Viewer::user);
        EXPECT_EQ(user.code(), 403);
        EXPECT_EQ(user.body(), "Forbidden\n");
        EXPECT_EQ(reached, nullptr);
        // The same target succeeds for the administrator, so the refusals above came from the
        // guard and not from a path that matches nothing.
        EXPECT_EQ(request(route.method, target, Viewer::admin).code(), 299);
        EXPECT_EQ(reached, &route);
    }
    // The public routes let everyone through to their handler.
    for (auto viewer : {Viewer::anonymous, Viewer::user}) {
        EXPECT_EQ(request("GET", "/r/tree/main", viewer).code(), 299);
        EXPECT_EQ(request("POST", "/sort", viewer).code(), 299);
    }
}

TEST(RepoHelpers, GitStatusCode) {
    using namespace gitcmd;
    // Wrapping adds context but keeps the kind of the error, at one level or two. An error of no
    // known kind gives 500, and so does output that is too large, since the request itself was not
    // wrong.
    const std::vector<std::pair<Error, int>> cases = {
        {ErrNotFound, 404},
        {Wrap(ErrRefNotResolved, "\"main\""), 404},
        {Wrap(Wrap(ErrRefNotResolved, "log main"), "outer"), 404},
        {ErrAlreadyExists, 409},
        {Wrap(ErrRefChanged, "\"main\""), 409},
        {ErrPatchDoesNotApply, 409},
        {Wrap(ErrInvalidRepoName, "\"a b\""), 400},
        {ErrInvalidRef, 400},
        {Error("read /data/repos/r.git: input/output error"), 500},
        {ErrOutputTooLarge, 500},
    };
    for (const auto& [err, status] : cases) EXPECT_EQ(gitStatusCode(err), status) << err.Message();
}

TEST_F(WebTest, BackToEscapesTheMessageAndSignsIt) {
    // A plus sign has to be escaped because a query parser would read it as a space. An empty
    // message still sends its key, with nothing after the equals sign.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"success", "Hash format changed.", "/r/settings?success=Hash%20format%20changed."},
        {"error", "a+b & c/d", "/r/settings?error=a%2Bb%20%26%20c%2Fd"},
        {"error", "", "/r/settings?error="},
    };
    for (const auto& [key, message, location] : cases) {
        auto r = http::Request::Make("POST", "/r/settings");
        http::ResponseRecorder w;
        server->backTo(w, *r, "/r/settings", key, message);
        EXPECT_EQ(w.code(), 302);
        // The MAC is computed over the key and the message before escaping, which is the form a
        // receiver has again after decoding the query.
        EXPECT_EQ(w.sentHeader().Get("Location"),
                  location + "&mac=" + NoticeMAC(server->NoticeKey, key, message));
    }
}

// The names no repository may take are the first path segments the server's routes own, read
// from the whole route table: a route added later is refused without another list to keep.
TEST_F(WebTest, RepositoryNamesLeaveTheRoutesTheirPaths) {
    (void)server->Router();
    // The set is filled while the router is built, so the call above has to come first. It holds
    // literal first segments only; a pattern such as "/{repo}" adds nothing.
    EXPECT_EQ(
        std::vector<std::string>(server->RouteRoots.begin(), server->RouteRoots.end()),
        (std::vector<std::string>{"admin", "allowed_signers", "assets", "auth", "avatars", "health",
                                  "login", "logout", "new", "register", "settings", "sort", "v2"}));
    // Exactly the limit is accepted here; the list below adds one byte and expects a refusal.
    const std::string longest(gitcmd::MaxRepoNameBytes, 'n');
    for (const std::string& name :
         std::vector<std::string>{"r", "assets2", "Assets", "V2", "new.x", longest}) {
        // Only an exact match with a route's segment is refused, and case counts, so "Assets" and
        // "assets2" are both free.
        EXPECT_TRUE(server->usableRepoName(name)) << name;
    }
    for (const std::string& name :
         std::vector<std::string>{"assets", "v2", "login", ".", "", "a/b", longest + "n"}) {
        // The first three belong to routes. The others are no usable names in themselves: a dot,
        // nothing, a name with a slash and one that is a byte too long.
        EXPECT_FALSE(server->usableRepoName(name)) << name;
    }
}

}  // namespace
}  // namespace vq::web
