#include "web/server.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "html/assets.hpp"
#include "http/fileserve.hpp"
#include "http/json.hpp"
#include "http/respond.hpp"
#include "web/git_http.hpp"
#include "web/helpers.hpp"
#include "web/limits.hpp"
#include "web/passkeys.hpp"
#include "web/session.hpp"

namespace vq::web {
namespace {

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' blob: data:; connect-src 'self'; worker-src blob:; frame-ancestors 'none'; "
    "form-action 'self'; base-uri 'self'; object-src 'none'";

// The embedded asset tree under the paths it is served at ("/assets/app.js").
std::shared_ptr<const http::FileSystem> staticFiles() {
    std::map<std::string, std::string_view> files;
    for (const auto& file : assets::All()) files["/assets/" + std::string(file.path)] = file.data;
    return std::make_shared<http::MemoryFS>(std::move(files));
}

bool stateChanging(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// What a form takes beside its text fields (names, separators and the small fields: ids,
// names, a "next" path), and the bound of every route that declares none.
constexpr int64_t kFormBytes = 16 << 10;
// A passkey ceremony's response is a few KB, attestation certificates included; 64 KiB leaves
// room for long chains and extensions while a signed-out client makes the server hold little.
constexpr int64_t kPasskeyBytes = 64 << 10;
// A client holding up to this much of the room for bodies is light: a sign-in or registration
// form, or a passkey ceremony, always finds room.
constexpr int64_t kLightBodyBytes = 1 << 20;
// Settings beyond any memory are taken as this, so the sums below cannot overflow.
constexpr int64_t kHugeBytes = int64_t{1} << 50;

// A page enters with this much of the room for pages and grows its charge as its text grows:
// a small page's text fits, so a client whose large pages wait on their readers still gets
// its small one, and one address's many connections each hold little until they build.
constexpr int64_t kPageEntry = 16 << 10;
// The largest page (a diff or run page's 4 MiB) and its frame: it builds for a client holding
// nothing else, in the reserve too.
constexpr int64_t kLargestPage = (4 << 20) + (64 << 10);
// A client's pages built and held for its readers at once (its answers in the kernel's queues
// included): three of the largest, or many smaller ones.
constexpr int64_t kPageRoomPerClient = 16 << 20;
// How long a page waits for its client's earlier pages to be read before it is built or
// grown; one whose readers keep up is let in well within it.
constexpr auto kPageRoomWait = std::chrono::seconds(60);

// Thrown out of a page's build that found no room to grow in time.
struct PageRoomFull : std::exception {
    const char* what() const noexcept override { return "no room for the page"; }
};

// Answers through `w`, charging `room` with what the answer holds: its entry, then its text as
// it is built and while it is written. The status waits for the first write, so that a page
// refused room before it has written anything is answered 503.
class PageRoomWriter : public http::ResponseWriter {
public:
    PageRoomWriter(http::ResponseWriter& w, const Context& ctx, Admission::Holding& room,
                   Admission::Turn turn)
        : w_(w),
          ctx_(ctx),
          room_(room),
          growth_{.rank = kGrowthRanks + turn.rank, .pastShare = turn.pastShare},
          entry_(std::move(turn)) {}

    http::Header& Header() override { return w_.Header(); }
    void WriteHeader(int status) override {
        if (status_ == 0 && !w_.HeadersWritten()) status_ = status;
    }
    Result<void> Write(std::string_view data) override {
        if (refused_) return Fail("page: no room for the answer");
        // What the write holds is charged while it is written: the page's text, or the
        // handler's piece of a stream. Its bytes are held already, so it is charged whatever
        // the rule says rather than waited for, which would only hold them longer; the
        // client's next pages wait for them instead.
        const int64_t more =
            std::max(kPageEntry, static_cast<int64_t>(data.size())) - room_.Amount();
        if (more > 0 && !room_.TryGrow(more)) room_.Charge(more);
        Forward();
        auto written = w_.Write(data);
        // What was written has gone to the connection, which charges what the kernel holds.
        room_.Shrink(room_.Amount() - kPageEntry);
        return written;
    }
    Result<void> Flush() override {
        Forward();
        return w_.Flush();
    }
    bool HeadersWritten() const override { return status_ != 0 || w_.HeadersWritten(); }
    int Status() const override { return status_ != 0 ? status_ : w_.Status(); }
    bool BodyDiscarded() const override { return w_.BodyDiscarded(); }
    void Hold(int64_t bytes) override {
        if (!charge(bytes)) {
            refused_ = true;
            throw PageRoomFull();
        }
    }

    // Takes the entry charge, waiting for room; false when none came in time.
    bool Enter() { return charge(kPageEntry); }
    bool Refused() const { return refused_; }
    // Hands a status not yet written to the connection.
    void Forward() {
        if (status_ != 0) w_.WriteHeader(std::exchange(status_, 0));
    }

private:
    // Sets the charge to `bytes`, the entry at least, waiting for room to grow as long as a
    // page may: never on a build of its own client once it is one of that client's oldest.
    // Room that comes back goes to the client's entries first, as small pages need no more,
    // then to the builds begun first, so that it finishes pages rather than spreading over
    // partial ones that each wait for more.
    bool charge(int64_t bytes) {
        const Admission::Turn& turn = room_.Amount() == 0 ? entry_ : growth_;
        const int64_t more = std::max(kPageEntry, bytes) - room_.Amount();
        if (more < 0) room_.Shrink(-more);
        if (more <= 0 || room_.TryGrow(more, turn.pastShare())) return true;
        auto [waiting, done] = WithTimeout(ctx_, kPageRoomWait);
        const bool grown = room_.Grow(waiting, more, &turn).has_value();
        done();
        return grown;
    }

    // Ranks past every page's entry.
    static constexpr uint64_t kGrowthRanks = uint64_t{1} << 62;

    http::ResponseWriter& w_;
    const Context& ctx_;
    Admission::Holding& room_;
    Admission::Turn growth_;
    Admission::Turn entry_;
    int status_ = 0;
    bool refused_ = false;
};

// Pushes and registry blob uploads are bounded by their own protocols, not by the form limit.
bool bodyLimitExempt(const http::Request& r) {
    if (r.method == "POST" && r.path.ends_with("/git-receive-pack")) return true;
    return r.path.starts_with("/v2/") && r.path.find("/blobs/uploads") != std::string::npos;
}

// Splits a Host header ("host", "host:port", "[::1]:port") into host and port.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
    const size_t bracket = hostPort.starts_with('[') ? hostPort.find(']') : 0;
    const size_t colon = hostPort.find(':', bracket == std::string_view::npos ? 0 : bracket);
    if (colon == std::string_view::npos) return {hostPort, {}};
    return {hostPort.substr(0, colon), hostPort.substr(colon + 1)};
}

// Whether an Origin header names the http origin the request was sent to: the scheme, the
// host ignoring case and the port, no more. An origin carries nothing after its port, so
// "http://host:80.evil.example" (which reads as port 80 and a path) is another origin. The
// port may be left out where it is 80, on either side.
bool sameHTTPOrigin(const boost::urls::url_view& origin, std::string_view requestHost) {
    if (!EqualFoldASCII(origin.scheme(), "http") || !origin.has_authority() ||
        origin.has_userinfo() || !origin.encoded_path().empty() || origin.has_query() ||
        origin.has_fragment()) {
        return false;
    }
    const auto [host, port] = splitHostPort(requestHost);
    const auto orDefault = [](std::string_view p) { return p.empty() ? "80" : p; };
    return !host.empty() && EqualFoldASCII(origin.encoded_host(), host) &&
           orDefault(origin.port()) == orDefault(port);
}

}  // namespace

http::Handler Server::Router() {
    http::Router router;
    router.Use(http::Recoverer);
    router.Use(logServerErrors);
    router.Use([this](http::Handler next) { return securityHeaders(std::move(next)); });
    router.Use([this](http::Handler next) { return csrf(std::move(next)); });
    router.Use([this](http::Handler next) { return bodyLimit(std::move(next)); });

    router.HandleAll("/assets/*", http::FileServer(staticFiles()));
    // A monitor's probe asks for the answer: HEAD would tell it nothing of the database.
    router.GetWithoutHead("/health",
                          [this](http::ResponseWriter& w, http::Request& r) { health(w, r); });

    router.Group([this](http::Router& group) {
        group.Use([this](http::Handler next) { return holdPageRoom(std::move(next)); });
        group.Use([this](http::Handler next) { return withSession(std::move(next)); });
        routes(group);
    });
    for (auto& root : router.LiteralRoots()) RouteRoots.insert(std::move(root));
    return router.ToHandler();
}

void Server::routes(http::Router& group) {
    gitRoutes(group);
    registryRoutes(group);
    authRoutes(group);
    settingsRoutes(group);
    avatarRoutes(group);
    ciRoutes(group);
    issueRoutes(group);
    patchRoutes(group);
    releaseRoutes(group);
    imageRoutes(group);
    repoRoutes(group);
}

// The features that register these come with their own changes.
http::Handler Server::handler(void (Server::*method)(http::ResponseWriter&, http::Request&)) {
    return [this, method](http::ResponseWriter& w, http::Request& r) { (this->*method)(w, r); };
}

void Server::gitRoutes(http::Router& group) {
    // Fetch negotiations go to git as they arrive; pushes are exempt from every bound.
    auto git = group.With(bodyBound(Cfg.MaxUploadBytes));
    GitHTTP{Cfg, DB, Git, CI, gitAuthLimiter}.Register(git);
}
void Server::authRoutes(http::Router& group) {
    // No guard: each handler checks what it needs itself, and the sign-in and registration
    // ones consult their limiters.
    const auto name = Cfg.MaxUsernameBytes;
    const auto password = Cfg.MaxPasswordBytes;
    const auto text = Cfg.MaxTextBodyBytes;
    group.Get("/login", handler(&Server::loginPage));
    group.With(bodyBound(formBytes({name, password}))).Post("/login", handler(&Server::login));
    group.Get("/register", handler(&Server::registerPage));
    group.With(bodyBound(formBytes({name, password, password, text})))
        .Post("/register", handler(&Server::registerAccount));
    group.Post("/logout", handler(&Server::logout));
    group.With(bodyBound(formBytes({name, text})))
        .Post("/auth/passkey/create-user", handler(&Server::passkeyCreateUser));
    group.Post("/auth/passkey/register/options", handler(&Server::passkeyRegisterOptions));
    auto ceremony = group.With(bodyBound(kPasskeyBytes));
    ceremony.Post("/auth/passkey/register/verify", handler(&Server::passkeyRegisterVerify));
    group.Post("/auth/passkey/login/options", handler(&Server::passkeyLoginOptions));
    ceremony.Post("/auth/passkey/login/verify", handler(&Server::passkeyLoginVerify));
    // Said once here, where the operator looks, rather than at every refused ceremony.
    if (auto rp = webAuthn(Cfg); !rp) Log("Passkeys are off: {}", rp.error());
}
void Server::settingsRoutes(http::Router& group) {
    // Any browser may keep a theme, signed in or not.
    group.Post("/settings/theme", handler(&Server::setTheme));
    group.Group([&](http::Router& signedIn) {
        signedIn.Use(requireAuth);
        signedIn.Get("/settings", handler(&Server::settingsPage));
        const auto password = Cfg.MaxPasswordBytes;
        signedIn.With(bodyBound(formBytes({password, password, password})))
            .Post("/settings/password", handler(&Server::changePassword));
        signedIn.Post("/settings/password/remove", handler(&Server::removePassword));
        signedIn.Post("/settings/passkey/revoke", handler(&Server::revokePasskey));
        signedIn.With(bodyBound(formBytes({Cfg.MaxTextBodyBytes})))
            .Post("/settings/ssh-keys", handler(&Server::addSSHKey));
        signedIn.Post("/settings/ssh-keys/delete", handler(&Server::deleteSSHKey));
        signedIn.With(bodyBound(formBytes({}) + Cfg.MaxUserUploadBytes))
            .Post("/settings/avatar", handler(&Server::uploadAvatar));
        signedIn.Post("/settings/avatar/delete", handler(&Server::resetAvatar));
    });
    group.Group([&](http::Router& admin) {
        admin.Use(requireAdmin);
        auto account =
            admin.With(bodyBound(formBytes({Cfg.MaxUsernameBytes, Cfg.MaxPasswordBytes})));
        account.Post("/admin/users", handler(&Server::adminCreateUser));
        admin.Post("/admin/users/delete", handler(&Server::adminDeleteUser));
        account.Post("/admin/users/reset", handler(&Server::adminResetUser));
        admin.Post("/admin/users/approve", handler(&Server::adminApproveUser));
        admin.Post("/admin/users/deny", handler(&Server::adminDenyUser));
        admin.Post("/admin/users/approve-all", handler(&Server::adminApproveAll));
        admin.Post("/admin/users/deny-all", handler(&Server::adminDenyAll));
        admin.Post("/admin/repos/drop", handler(&Server::adminDropRepo));
        admin.Post("/admin/repos/drop-all", handler(&Server::adminDropAllRepos));
    });
}

http::Handler Server::securityHeaders(http::Handler next) const {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        auto& h = w.Header();
        h.Set("Content-Security-Policy", kContentSecurityPolicy);
        h.Set("X-Frame-Options", "DENY");
        h.Set("X-Content-Type-Options", "nosniff");
        if (Cfg.PublicHTTPS)
            h.Set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
        next(w, r);
    };
}

http::Handler Server::csrf(http::Handler next) const {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        const std::string origin = r.header.Get("Origin");
        // Tools and some browsers send no Origin on form posts; those cannot be cross-site
        // requests made by a page.
        if (!stateChanging(r.method) || origin.empty()) return next(w, r);
        if (Cfg.PublicHTTPS) {
            if (origin == Cfg.PublicOrigin) return next(w, r);
            return http::Error(w, "Cross-origin request rejected", 403);
        }
        auto parsed = boost::urls::parse_uri_reference(origin);
        if (!parsed) return http::Error(w, "Bad Origin", 403);
        if (sameHTTPOrigin(*parsed, r.host)) return next(w, r);
        http::Error(w, "Cross-origin request rejected", 403);
    };
}

http::Handler Server::bodyLimit(http::Handler next) {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        if (bodyLimitExempt(r) || boundBody(w, r, kFormBytes)) next(w, r);
    };
}

http::Middleware Server::bodyBound(int64_t bytes) {
    return [this, bytes](http::Handler next) -> http::Handler {
        return [this, bytes, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
            // Nothing has read the body yet, so the route's bound replaces the default.
            if (bodyLimitExempt(r) || boundBody(w, r, bytes)) next(w, r);
        };
    };
}

bool Server::boundBody(http::ResponseWriter& w, http::Request& r, int64_t bytes) {
    int64_t limit = Cfg.MaxUploadBytes > 0 ? Cfg.MaxUploadBytes : -1;
    if (bytes > 0 && (limit < 0 || bytes < limit)) limit = bytes;
    r.SetBodyLimit(limit);
    // Nothing to hold: most requests come here.
    if (r.contentLength == 0) return true;
    // The body is charged as its bytes come, so declaring a large one takes nothing; but a
    // client whose body could not be held now is told so at once, before it sends it.
    const int64_t perClient = bodyRoom.Rule().perClient;
    int64_t expected = r.contentLength >= 0 ? r.contentLength : limit >= 0 ? limit : perClient;
    if (limit >= 0) expected = std::min(expected, limit);
    const ClientKey client = clientKey(Cfg, r);
    if (!bodyRoom.Admits(client, std::min(expected, perClient))) {
        serverBusy(w);
        return false;
    }
    r.HoldBodyRoom(bodyRoom, client);
    return true;
}

AdmissionRule Server::bodyRoomRule(const config::Config& cfg) {
    // A client may hold two bodies of the upload limit or many forms, a network two clients'
    // share, and eight clients fill the room; the last quarter is kept for light clients, of
    // which a network holds two.
    const int64_t perClient =
        std::max(kBodyRoomPerClient, 2 * std::min(cfg.MaxUploadBytes, kHugeBytes));
    return {.capacity = 8 * perClient,
            .perClient = perClient,
            .perNetwork = 2 * perClient,
            .reserve = 2 * perClient,
            .lightClient = kLightBodyBytes,
            .lightNetwork = 2 * kLightBodyBytes};
}

http::Handler Server::holdPageRoom(http::Handler next) {
    return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        const ClientKey client = clientKey(Cfg, r);
        auto room = pageRoom.Open(client);
        const uint64_t build = pageBuilds.Begin(client.client);
        struct Ended {
            PageBuilds& builds;
            Admission& room;
            const std::string& client;
            uint64_t build;
            ~Ended() {
                builds.End(client, build);
                // A build of the client waiting for room may now be one of its oldest.
                room.Reconsider();
            }
        } ended{pageBuilds, pageRoom, client.client, build};
        PageRoomWriter charged(
            w, r.Context(), room,
            {.rank = build, .pastShare = [&] { return pageBuilds.Oldest(client.client, build); }});
        // A page waits for room before it is built. A request with a body enters when it
        // first answers: a body trickling in is the room for bodies' to bound, not this one's.
        bool refused = r.contentLength == 0 && !charged.Enter();
        if (!refused) {
            try {
                next(charged, r);
            } catch (const PageRoomFull&) {
            }
            refused = charged.Refused() && !w.HeadersWritten();
            if (!refused) charged.Forward();
        }
        if (!refused) return;
        // A client that left, or a server closing, is owed no answer.
        if (r.Context().Done()) throw http::AbortHandler();
        serverBusy(w);
    };
}

AdmissionRule Server::pageRoomRule() {
    // A network holds two clients' room and sixteen clients fill it, 256 MiB of pages and of
    // answers in the kernel's queues; the last quarter is kept for clients holding at most
    // one of the largest pages, two of a network, so a sign-in or a newcomer's page is let in
    // whatever slow readers hold.
    return {.capacity = 16 * kPageRoomPerClient,
            .perClient = kPageRoomPerClient,
            .perNetwork = 2 * kPageRoomPerClient,
            .reserve = 4 * kPageRoomPerClient,
            .lightClient = kLargestPage,
            .lightNetwork = 2 * kLargestPage};
}

uint64_t Server::PageBuilds::Begin(const std::string& client) {
    std::lock_guard lock(mu_);
    const uint64_t build = ++next_;
    byClient_[client].insert(build);
    return build;
}

void Server::PageBuilds::End(const std::string& client, uint64_t build) {
    std::lock_guard lock(mu_);
    auto it = byClient_.find(client);
    if (it == byClient_.end()) return;
    it->second.erase(build);
    if (it->second.empty()) byClient_.erase(it);
}

bool Server::PageBuilds::Oldest(const std::string& client, uint64_t build) const {
    std::lock_guard lock(mu_);
    auto it = byClient_.find(client);
    if (it == byClient_.end()) return false;
    int ahead = 0;
    for (uint64_t other : it->second) {
        if (other == build) return true;
        if (++ahead == kFirstBuilds) return false;
    }
    return false;
}

int64_t Server::formBytes(std::initializer_list<int64_t> fields) {
    // Percent-encoding sends a byte as up to three, and so do JSON's escapes of non-ASCII text.
    int64_t bytes = kFormBytes;
    for (int64_t field : fields) bytes += 3 * std::clamp<int64_t>(field, 0, kHugeBytes);
    return bytes;
}

void Server::health(http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Content-Type", "application/json");
    auto pinged = DB.Ping(r.Context());
    if (!pinged) {
        http::writeJSON(w, 503, {{"error", pinged.error().Message()}, {"ok", false}});
        return;
    }
    http::writeJSON(w, 200, {{"ok", true}});
}

}  // namespace vq::web
