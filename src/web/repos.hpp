// The repository route table, kept as data so the routing can be checked against it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"
#include "web/server.hpp"

namespace vq::web {

// The guard a route sits behind: none (the handler applies the access rules itself), or one
// of the two administrator groups, whose guard answers before any handler.
enum class RepoRouteGroup { none, creation, management };

// What a route's form holds, from which its body's bound follows: small fields alone, one
// text of MaxTextBodyBytes, the settings page's texts, or a file's content.
enum class RepoBody { small, text, settings, file };

struct RepoRoute {
    std::string_view method;
    std::string_view pattern;
    RepoRouteGroup group;
    void (Server::*handler)(http::ResponseWriter&, http::Request&);
    RepoBody body = RepoBody::small;
};

// Every repository route in registration order.
extern const std::vector<RepoRoute> repoRouteTable;

// Adds the table's routes to `router`, each with the handler `handlerOf` makes for its row and
// the administrator groups behind requireAdmin.
void addRepoRoutes(http::Router& router,
                   const std::function<http::Handler(const RepoRoute&)>& handlerOf);

// The default branch as typed, with every character but ASCII letters, digits and "-./_"
// removed.
std::string sanitizeBranch(std::string_view branch);

// The text without Unicode white space at either end; none when nothing is left.
std::optional<std::string> trimmedOrNil(std::string_view text);

}  // namespace vq::web
