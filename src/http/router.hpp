// Routes requests by method and path: patterns are matched segment by segment, a literal
// segment before a {name} parameter before a trailing "*", and a branch that has no route
// for the rest of the path or for the method gives way to the next.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace vq::http {

// Calls `handler` through the middleware, the first outermost.
Handler Chain(const std::vector<Middleware>& middleware, Handler handler);

// Fault recovery: an exception escaping the handler is written with a stack trace to standard
// error and answered with 500 and no body (no status at all for "Connection: Upgrade");
// AbortHandler passes on so the server drops the connection.
Handler Recoverer(Handler next);

class Router {
public:
    Router();

    // Middleware for this router's routes. On the top router it runs for every request,
    // unmatched and refused ones included; in a group, for the group's routes. Add it
    // before the routes it should wrap.
    void Use(Middleware middleware);
    // A group on the same routes with middleware of its own.
    void Group(const std::function<void(Router&)>& build);
    // A group under a path prefix ("/settings").
    void Route(std::string_view prefix, const std::function<void(Router&)>& build);
    // The same routes with more middleware, for one or a few registrations.
    Router With(Middleware middleware) const;

    void Handle(std::string_view method, std::string_view pattern, Handler handler);
    // Every method.
    void HandleAll(std::string_view pattern, Handler handler);
    // Answers HEAD too, unless a HEAD route of the same pattern is registered.
    void Get(std::string_view pattern, Handler handler) {
        Handle("GET", pattern, std::move(handler));
    }
    // A GET route that HEAD does not reach: HEAD answers 405 with "Allow: GET".
    void GetWithoutHead(std::string_view pattern, Handler handler);
    void Head(std::string_view pattern, Handler handler) {
        Handle("HEAD", pattern, std::move(handler));
    }
    void Post(std::string_view pattern, Handler handler) {
        Handle("POST", pattern, std::move(handler));
    }
    void Put(std::string_view pattern, Handler handler) {
        Handle("PUT", pattern, std::move(handler));
    }
    void Patch(std::string_view pattern, Handler handler) {
        Handle("PATCH", pattern, std::move(handler));
    }
    void Delete(std::string_view pattern, Handler handler) {
        Handle("DELETE", pattern, std::move(handler));
    }

    // The literal first segments of the registered paths ("login" of "/login"), in byte
    // order; the root path "/" adds none.
    std::vector<std::string> LiteralRoots() const;

    // The answer for a path no route matches; by default 404 "NOT_FOUND" as plain text.
    void NotFound(Handler handler);

    // The request handler of all routes, with the top router's middleware around it. Call
    // after the routes are registered.
    Handler ToHandler() const;
    void Serve(ResponseWriter& w, Request& r) const;

private:
    struct Tree;
    Router(std::shared_ptr<Tree> tree, std::vector<Middleware> chain, std::string prefix);

    std::shared_ptr<Tree> tree_;
    std::vector<Middleware> chain_;
    std::string prefix_;
    bool top_ = true;
};

}  // namespace vq::http
