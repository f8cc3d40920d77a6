/*
 * Keeps the routes in a tree of path segments and answers requests from it. A top router and the
 * groups made from it share one tree; each registration wraps its handler in the group's
 * middleware at once and stores it at the node its pattern leads to. ToHandler puts the top
 * router's middleware around Dispatch, once per tree, so top middleware added after the first
 * ToHandler or Serve has no effect. Requests read the tree without a lock, so registration has to
 * be finished before serving starts.
 */
#include "http/router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/stacktrace.hpp>
#include <cstdio>
#include <map>
#include <mutex>

#include "http/respond.hpp"

namespace vq::http {
namespace {

// The path must begin with "/", and the views point into it, so it must outlive them. "/a/b/"
// gives "a", "b" and an empty segment, and "/" gives one empty segment: a trailing slash makes a
// different route.
std::vector<std::string_view> SplitSegments(std::string_view path) {
    std::vector<std::string_view> segments;
    path.remove_prefix(1);
    segments.reserve(static_cast<size_t>(std::ranges::count(path, '/')) + 1);
    for (;;) {
        auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

// The Allow header lists methods in this order, then any others.
int MethodRank(std::string_view method) {
    static constexpr std::string_view order[] = {"GET",    "HEAD",    "POST",    "PUT",  "PATCH",
                                                 "DELETE", "CONNECT", "OPTIONS", "TRACE"};
    for (size_t i = 0; i < std::size(order); ++i) {
        if (order[i] == method) return static_cast<int>(i);
    }
    // Methods outside the list share the rank 9; Dispatch then orders them by name.
    return static_cast<int>(std::size(order));
}

}  // namespace

Handler Chain(const std::vector<Middleware>& middleware, Handler handler) {
    // Wrapped from the back, since each step becomes the new outside: {A, B} around h gives
    // A(B(h)).
    for (auto it = middleware.rbegin(); it != middleware.rend(); ++it)
        handler = (*it)(std::move(handler));
    return handler;
}

Handler Recoverer(Handler next) {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
        auto report = [&](std::string_view what) {
            auto trace = boost::stacktrace::to_string(boost::stacktrace::stacktrace());
            std::fprintf(stderr, "fault serving %s %s: %.*s\n%s", r.method.c_str(),
                         r.target.c_str(), static_cast<int>(what.size()), what.data(),
                         trace.c_str());
            // The writers keep the first status, so this 500 changes nothing once the handler has
            // set one.
            if (r.header.Get("Connection") != "Upgrade") w.WriteHeader(500);
        };
        try {
            next(w, r);
        } catch (const AbortHandler&) {
            // Has to stand before the other clauses, which would turn the abort into an ordinary
            // 500.
            throw;
        } catch (const std::exception& e) {
            report(e.what());
        } catch (...) {
            report("unknown exception");
        }
    };
}

struct Router::Tree {
    struct Node {
        std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
        // A vector, so parameters of different names are tried in the order they were first
        // registered.
        std::vector<std::pair<std::string, std::unique_ptr<Node>>> params;
        std::map<std::string, Handler, std::less<>> endpoints;  // "*": every method
        std::map<std::string, Handler, std::less<>> rest;       // trailing "*"
        // The GET endpoint does not answer HEAD (GetWithoutHead).
        bool headless = false;
    };

    Node root;
    // Runs around Dispatch, and so also before a 404 or 405 is decided.
    std::vector<Middleware> global;
    Handler notFound = [](ResponseWriter& w, Request&) { Error(w, "NOT_FOUND", 404); };
    mutable std::once_flag built;
    mutable Handler handler;

    struct Match {
        const Handler* handler = nullptr;
        std::vector<std::pair<std::string, std::string>> params;
        // Methods of every branch that fitted the path but not the method, kept when Find backs
        // out of it; if any are left without a match, the answer is 405 instead of 404.
        std::vector<std::string> allowed;
    };

    // Tries the exact method, then GET for HEAD, then "*". On a miss it adds what the node does
    // answer: with GET and POST registered, a DELETE leaves GET, HEAD and POST in `allowed`.
    static const Handler* ForMethod(const std::map<std::string, Handler, std::less<>>& endpoints,
                                    std::string_view method, std::vector<std::string>& allowed,
                                    bool headless = false) {
        if (auto it = endpoints.find(method); it != endpoints.end()) return &it->second;
        // HEAD is the GET without its body, which the server leaves out of the answer.
        if (method == "HEAD" && !headless) {
            if (auto it = endpoints.find("GET"); it != endpoints.end()) return &it->second;
        }
        // Comes after the HEAD case, so HEAD on a headless node ends here, at the 405 that
        // GetWithoutHead registers.
        if (auto it = endpoints.find("*"); it != endpoints.end()) return &it->second;
        for (const auto& [m, h] : endpoints) {
            allowed.push_back(m);
            if (m == "GET" && !headless) allowed.push_back("HEAD");
        }
        return nullptr;
    }

    // Searches depth first, with `i` the next segment to match. With "/a/x" and "/{p}/y"
    // registered, "/a/y" fails under the literal "a", then matches with p = "a". On false,
    // `params` is as it was on entry. Each call goes one node down, so a long path recurses no
    // deeper than the longest pattern.
    bool Find(const Node& node, const std::vector<std::string_view>& segments, size_t i,
              std::string_view method, Match& match) const {
        if (i == segments.size()) {
            if (node.endpoints.empty()) return false;
            match.handler = ForMethod(node.endpoints, method, match.allowed, node.headless);
            return match.handler != nullptr;
        }
        auto segment = segments[i];
        if (auto it = node.literal.find(segment); it != node.literal.end()) {
            if (Find(*it->second, segments, i + 1, method, match)) return true;
        }
        // An empty segment fills no parameter, so "/a/" does not match "/a/{x}".
        if (!segment.empty()) {
            for (const auto& [name, child] : node.params) {
                match.params.emplace_back(name, std::string(segment));
                if (Find(*child, segments, i + 1, method, match)) return true;
                // Undone so that a failed branch leaves no value behind for the next one.
                match.params.pop_back();
            }
        }
        if (!node.rest.empty()) {
            match.handler = ForMethod(node.rest, method, match.allowed);
            if (match.handler) {
                std::string rest;
                for (size_t j = i; j < segments.size(); ++j) {
                    if (j > i) rest += '/';
                    rest += segments[j];
                }
                match.params.emplace_back("*", std::move(rest));
                return true;
            }
        }
        return false;
    }

    void Dispatch(ResponseWriter& w, Request& r) const {
        const auto& path = r.RoutingPath();
        // SplitSegments needs the leading slash, which the target "*" lacks.
        if (path.empty() || path.front() != '/') {
            notFound(w, r);
            return;
        }
        Match match;
        if (Find(root, SplitSegments(path), 0, r.method, match)) {
            // The values are cut from RoutingPath, so they are still percent-escaped when the
            // request has a rawPath.
            for (auto& [name, value] : match.params) r.SetParam(name, std::move(value));
            (*match.handler)(w, r);
            return;
        }
        if (match.allowed.empty()) {
            notFound(w, r);
            return;
        }
        std::sort(match.allowed.begin(), match.allowed.end(), [](const auto& a, const auto& b) {
            int ra = MethodRank(a), rb = MethodRank(b);
            return ra != rb ? ra < rb : a < b;
        });
        // std::unique drops only neighbours, hence the sort first. Repeats come from several
        // branches, or from HEAD registered beside GET.
        match.allowed.erase(std::unique(match.allowed.begin(), match.allowed.end()),
                            match.allowed.end());
        for (const auto& method : match.allowed) w.Header().Add("Allow", method);
        w.WriteHeader(405);
    }

    // Walks the pattern from the root, making the nodes it lacks. A second handler for the same
    // method and pattern replaces the first.
    void Add(std::string_view method, std::string_view pattern, Handler handler,
             bool headless = false) {
        if (pattern.empty() || pattern.front() != '/') {
            throw std::invalid_argument(
                fmt::format("route pattern must begin with '/': {}", pattern));
        }
        auto segments = SplitSegments(pattern);
        Node* node = &root;
        for (size_t i = 0; i < segments.size(); ++i) {
            auto segment = segments[i];
            // Special only as the last segment; elsewhere "*" is a literal.
            if (segment == "*" && i + 1 == segments.size()) {
                node->rest[std::string(method)] = std::move(handler);
                return;
            }
            // The braces must enclose the whole segment: "{id}" is a parameter, "{id}.git" a
            // literal.
            if (segment.size() >= 2 && segment.front() == '{' && segment.back() == '}') {
                auto name = std::string(segment.substr(1, segment.size() - 2));
                auto it = std::find_if(node->params.begin(), node->params.end(),
                                       [&](const auto& p) { return p.first == name; });
                if (it == node->params.end()) {
                    node->params.emplace_back(name, std::make_unique<Node>());
                    // Growing the vector invalidates `it`. The nodes stay where they are, being
                    // held by pointer.
                    it = std::prev(node->params.end());
                }
                node = it->second.get();
                continue;
            }
            auto& child = node->literal[std::string(segment)];
            if (!child) child = std::make_unique<Node>();
            node = child.get();
        }
        node->endpoints[std::string(method)] = std::move(handler);
        // Once set it stays: GetWithoutHead registers its "*" handler on the same node next,
        // without the flag, and must not clear it.
        node->headless = node->headless || headless;
    }
};

Router::Router() : tree_(std::make_shared<Tree>()) {}

// Groups and With copies are made here. They share the tree but own their chain and prefix, so a
// later Use on one leaves its parent alone.
Router::Router(std::shared_ptr<Tree> tree, std::vector<Middleware> chain, std::string prefix)
    : tree_(std::move(tree)), chain_(std::move(chain)), prefix_(std::move(prefix)), top_(false) {}

// Group middleware is copied into a route as it is registered and misses earlier routes; top
// middleware waits in the tree for ToHandler.
void Router::Use(Middleware middleware) {
    if (top_)
        tree_->global.push_back(std::move(middleware));
    else
        chain_.push_back(std::move(middleware));
}

void Router::Group(const std::function<void(Router&)>& build) {
    Router group(tree_, chain_, prefix_);
    build(group);
}

void Router::Route(std::string_view prefix, const std::function<void(Router&)>& build) {
    std::string full = prefix_ + std::string(prefix);
    while (full.ends_with('/')) full.pop_back();
    // With trailing slashes gone, "/settings/" and the pattern "/x" give "/settings/x", and a
    // prefix of "/" adds nothing.
    Router group(tree_, chain_, full);
    build(group);
}

Router Router::With(Middleware middleware) const {
    auto chain = chain_;
    // Last in the chain, so it runs inside the middleware already there.
    chain.push_back(std::move(middleware));
    return Router(tree_, std::move(chain), prefix_);
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler handler) {
    tree_->Add(method, prefix_ + std::string(pattern), Chain(chain_, std::move(handler)));
}

void Router::GetWithoutHead(std::string_view pattern, Handler handler) {
    tree_->Add("GET", prefix_ + std::string(pattern), Chain(chain_, std::move(handler)), true);
    // Every other method is answered here rather than given way to a route of the next branch
    // ("/{repo}" would take HEAD of "/health" for a repository's page).
    HandleAll(pattern, [](ResponseWriter& w, Request&) {
        w.Header().Add("Allow", "GET");
        w.WriteHeader(405);
    });
}

void Router::HandleAll(std::string_view pattern, Handler handler) {
    Handle("*", pattern, std::move(handler));
}

std::vector<std::string> Router::LiteralRoots() const {
    std::vector<std::string> roots;
    for (const auto& [segment, node] : tree_->root.literal) {
        // The root path is stored under an empty segment.
        if (!segment.empty()) roots.push_back(segment);
    }
    return roots;
}

// Kept in the shared tree: set from a group, it applies to every router on it, and that group's
// middleware does not run around it.
void Router::NotFound(Handler handler) {
    tree_->notFound = std::move(handler);
}

Handler Router::ToHandler() const {
    auto tree = tree_;
    std::call_once(tree->built, [&] {
        // A plain pointer, because this handler is stored in the tree itself: a shared one would
        // be a cycle that keeps the tree from being freed. The handler returned below holds the
        // tree alive.
        Tree* raw = tree.get();
        tree->handler =
            Chain(tree->global, [raw](ResponseWriter& w, Request& r) { raw->Dispatch(w, r); });
    });
    return [tree](ResponseWriter& w, Request& r) { tree->handler(w, r); };
}

void Router::Serve(ResponseWriter& w, Request& r) const {
    ToHandler()(w, r);
}

}  // namespace vq::http
