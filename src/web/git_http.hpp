// Git's smart HTTP protocol under each repository's path: anyone fetches a public
// repository, while a private one and every push need the administrator's Basic credentials.
// The RPCs stream the request body into git and git's output into the answer, so no pack is
// ever held in memory.
#pragma once

#include <optional>
#include <string>

#include "db/repos.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"
#include "web/basic_auth.hpp"

namespace vq::config {
struct Config;
}
namespace vq::db {
class DB;
}
namespace vq::gitcmd {
class Git;
}
namespace vq::ci {
class Runner;
}
namespace vq::ratelimit {
class Limiter;
}

namespace vq::web {

// The services the git routes need; every one outlives the routes (they live as long as the
// process). Copies share them.
struct GitHTTP {
    const config::Config& Cfg;
    db::DB& DB;
    gitcmd::Git& Git;
    ci::Runner& CI;
    // Counts every authentication attempt by client address.
    ratelimit::Limiter& AuthLimiter;

    // GET /{repo}/info/refs, POST /{repo}/git-upload-pack and POST /{repo}/git-receive-pack;
    // the repository name may end in ".git".
    void Register(http::Router& group) const;

    void gitInfoRefs(http::ResponseWriter& w, http::Request& r) const;
    void gitUploadPack(http::ResponseWriter& w, http::Request& r) const;
    void gitReceivePack(http::ResponseWriter& w, http::Request& r) const;

    struct RepoOnDisk {
        db::Repo Row;
        std::string Path;
    };
    // The repository the path names, when it is registered and its directory exists.
    std::optional<RepoOnDisk> gitRepo(http::Request& r) const;
    // The repository of that row id under its current name, the same way.
    std::optional<RepoOnDisk> gitRepoByID(http::Request& r, int64_t id) const;
    // Whether the request carries the administrator's name and password.
    Credentials gitAuthOK(const http::Request& r) const;
    // Spends one unit of the limiter and checks the credentials; false once the refusal
    // (429 or 401) has been written.
    bool gitRequireAuth(http::ResponseWriter& w, const http::Request& r) const;
};

}  // namespace vq::web
