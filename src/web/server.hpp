// The web server object: the long-lived services every handler needs, the request filters, and
// the one route table every feature registers its routes into.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/admission.hpp"
#include "base/recent_use.hpp"
#include "ci/runner.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "gitcmd/git.hpp"
#include "highlight/highlight.hpp"
#include "http/handler.hpp"
#include "http/router.hpp"
#include "markdown/markdown.hpp"
#include "web/notices.hpp"
#include "web/views/tree.hpp"

namespace vq::ratelimit {
class Limiter;
}
namespace vq::proc {
class Process;
}
namespace vq::web::views {
struct ReadmeInfo;
using CiStepLogs = std::vector<std::shared_ptr<const html::TrustedHTML>>;
struct SettingsTyped;
struct SettingsPageData;
struct RefFormTyped;
}  // namespace vq::web::views

namespace vq::web {

struct manifestRefs;

// Which key a limiter counts under: the signed-in user when there is one (else the client
// address), or the client address alone.
enum class LimitBy { user, address };

class Server {
    // The services made here when none is handed in (tests of other features need none of
    // their own).
    std::unique_ptr<ci::Runner> ownedCI_;
    std::unique_ptr<markdown::Renderer> ownedMD_;
    std::unique_ptr<highlight::Highlighter> ownedHL_;

public:
    Server(const config::Config& cfg, db::DB& db, gitcmd::Git& git, ci::Runner* ci = nullptr,
           markdown::Renderer* md = nullptr, highlight::Highlighter* hl = nullptr)
        : ownedCI_(ci ? nullptr : std::make_unique<ci::Runner>(cfg, db, &git)),
          ownedMD_(md ? nullptr : markdown::New()),
          ownedHL_(hl ? nullptr : highlight::New(cfg.InlineMaxBytes)),
          Cfg(cfg),
          DB(db),
          CI(ci ? *ci : *ownedCI_),
          Git(git),
          MD(md ? *md : *ownedMD_),
          HL(hl ? *hl : *ownedHL_),
          NoticeKey(MustLoadNoticeKey(cfg.DataDir)) {
        Listings.KeepFailures(gitcmd::TooCostly, gitcmd::kTooCostlyLife);
        PageSizes.KeepFailures(gitcmd::TooCostly, gitcmd::kTooCostlyLife);
        HL.Diffs().KeepFailures(gitcmd::TooCostly, gitcmd::kTooCostlyLife);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    const config::Config& Cfg;
    db::DB& DB;
    ci::Runner& CI;
    gitcmd::Git& Git;
    markdown::Renderer& MD;
    highlight::Highlighter& HL;
    // The data directory's key of the notices' MACs.
    const std::string NoticeKey;
    gitcmd::PatchCache Patches = gitcmd::NewPatchCache();
    // Patch checks running at once. Each git may hold up to its data limit (192 MiB), so two
    // keep a burst of uploads or views of distinct patches within 400 MB; the rest wait their
    // turn, a client (an account when signed in, with the network it comes from) running one
    // at most, and one kept for accounts and networks that held slots little lately.
    RecentSlots PatchCheckSlots{2};
    // Serialises every change of registry data.
    std::mutex registryMu;
    // Room for the request bodies held in memory at once (bodyBound), in bytes.
    static AdmissionRule bodyRoomRule(const config::Config& cfg);
    Admission bodyRoom{bodyRoomRule(Cfg)};
    // The account of what each client makes the server hold for its answers and heads, in
    // bytes: the pages being built and written (holdPageRoom), and, charged by the HTTP
    // server, the heads being read and parsed and the answers the kernel holds until
    // acknowledged.
    static AdmissionRule pageRoomRule();
    Admission pageRoom{pageRoomRule()};
    // The pages each client is building, in the order they began. Its oldest few wait on no
    // build of its own client (they grow past its share, never into the reserve), so its
    // oldest page always finishes, and builds that each hold part of a page and wait for more
    // never stop all of a client's pages: one address's many readers are served a few pages
    // at a time. A client then holds at most its share and those few pages beyond it.
    class PageBuilds {
    public:
        static constexpr int kFirstBuilds = 4;
        uint64_t Begin(const std::string& client);
        void End(const std::string& client, uint64_t build);
        // Whether the build is one of its client's kFirstBuilds oldest.
        bool Oldest(const std::string& client, uint64_t build) const;

    private:
        mutable std::mutex mu_;
        uint64_t next_ = 0;
        std::map<std::string, std::set<uint64_t>, std::less<>> byClient_;
    };
    PageBuilds pageBuilds;

    // The request handler the HTTP server runs. Call once, at start-up.
    http::Handler Router();

    // Request filters.
    http::Handler securityHeaders(http::Handler next) const;
    http::Handler csrf(http::Handler next) const;
    http::Handler bodyLimit(http::Handler next);
    http::Handler withSession(http::Handler next);
    // Charges the answer to pageRoom: a page asked for without a body waits, before it is
    // built, until its client has room for its entry (its earlier answers read far enough),
    // or answers 503 after a minute; its charge then grows with its text as it is built and
    // written, waiting the same way for room, and the connection charges what the kernel
    // holds of it until the client has taken it.
    http::Handler holdPageRoom(http::Handler next);
    // Declared with a route: its body may be `bytes` long at most, and the upload limit holds
    // too (alone when `bytes` is 0). The body is charged to bodyRoom as it is read; when the
    // room could not hold the length it declares now, the request is answered 503 and its
    // body left unread. A route that declares nothing takes a small form's bound (bodyLimit).
    http::Middleware bodyBound(int64_t bytes);
    // The bound of a form whose text fields hold at most these many bytes each.
    static int64_t formBytes(std::initializer_list<int64_t> fields);

    // GET /health: 200 {"ok":true}, or 503 with the database's error.
    void health(http::ResponseWriter& w, http::Request& r);

    // The route registrations, called in this order inside the session group.
    void routes(http::Router& group);
    void gitRoutes(http::Router& group);
    void registryRoutes(http::Router& group);
    void authRoutes(http::Router& group);
    void settingsRoutes(http::Router& group);
    void avatarRoutes(http::Router& group);
    void ciRoutes(http::Router& group);
    void issueRoutes(http::Router& group);
    void patchRoutes(http::Router& group);
    void releaseRoutes(http::Router& group);
    void imageRoutes(http::Router& group);
    void repoRoutes(http::Router& group);

    // GET /avatars/{id} and GET /assets/code-theme.css.
    void serveAvatar(http::ResponseWriter& w, http::Request& r);
    void serveCodeTheme(http::ResponseWriter& w, http::Request& r);

    // Sign-in, sign-out and registration with a password.
    void loginPage(http::ResponseWriter& w, http::Request& r);
    void login(http::ResponseWriter& w, http::Request& r);
    void logout(http::ResponseWriter& w, http::Request& r);
    void registerPage(http::ResponseWriter& w, http::Request& r);
    // POST /register ("register" itself is a C++ keyword).
    void registerAccount(http::ResponseWriter& w, http::Request& r);
    // Inserts the account (pending in queue mode) and writes its identicon; the database's
    // error comes back unchanged, so the caller can tell a taken name.
    Result<int64_t> createRegisteredUser(http::Request& r, std::string_view username,
                                         const std::optional<std::string>& passwordHash,
                                         std::string_view application);

    // Passkeys: the passkey-only sign-up, the registration and sign-in ceremonies (JSON
    // only), and revoking one from the settings page.
    void passkeyCreateUser(http::ResponseWriter& w, http::Request& r);
    void passkeyRegisterOptions(http::ResponseWriter& w, http::Request& r);
    void passkeyRegisterVerify(http::ResponseWriter& w, http::Request& r);
    void passkeyLoginOptions(http::ResponseWriter& w, http::Request& r);
    void passkeyLoginVerify(http::ResponseWriter& w, http::Request& r);
    void revokePasskey(http::ResponseWriter& w, http::Request& r);
    // The account that may register a passkey: the signed-in user, or else the account of the
    // request's live session even while it awaits approval.
    std::optional<db::SessionUser> registrationUser(http::Request& r);

    // Account settings (GET /settings and its form posts).
    void settingsPage(http::ResponseWriter& w, http::Request& r);
    // The page with `status`; `data` holds its notices and a refused form as it was sent.
    void renderSettings(http::ResponseWriter& w, http::Request& r, int status,
                        views::SettingsPageData data);
    void changePassword(http::ResponseWriter& w, http::Request& r);
    void removePassword(http::ResponseWriter& w, http::Request& r);
    void setTheme(http::ResponseWriter& w, http::Request& r);
    void addSSHKey(http::ResponseWriter& w, http::Request& r);
    void deleteSSHKey(http::ResponseWriter& w, http::Request& r);
    void uploadAvatar(http::ResponseWriter& w, http::Request& r);
    void resetAvatar(http::ResponseWriter& w, http::Request& r);

    // The administrator's actions, posted from the settings page.
    void adminCreateUser(http::ResponseWriter& w, http::Request& r);
    void adminDeleteUser(http::ResponseWriter& w, http::Request& r);
    void adminResetUser(http::ResponseWriter& w, http::Request& r);
    void adminApproveUser(http::ResponseWriter& w, http::Request& r);
    void adminDenyUser(http::ResponseWriter& w, http::Request& r);
    void adminApproveAll(http::ResponseWriter& w, http::Request& r);
    void adminDenyAll(http::ResponseWriter& w, http::Request& r);
    void adminDropRepo(http::ResponseWriter& w, http::Request& r);
    void adminDropAllRepos(http::ResponseWriter& w, http::Request& r);
    // The repositories whose bare directory does not exist, in name order.
    Result<std::vector<db::RepoCounts>> missingRepos(const Context& ctx);
    // Deletes the repository's row and everything that depends on it; the git directory stays.
    Result<void> deleteRepoRow(const Context& ctx, int64_t repoID);

    // Sessions.
    // The "session" cookie with the fixed attributes; a maximum age below 0 drops it at once.
    http::Cookie sessionCookie(std::string value, int64_t maxAge) const;
    // Makes a session for the user and returns the cookie for the caller to send.
    Result<http::Cookie> newSession(const Context& ctx, int64_t userID);
    // Deletes the request's session, if any, and always sends the clearing cookie.
    void clearSession(http::ResponseWriter& w, http::Request& r);
    // Deletes every session of the user except the request's own.
    Result<void> dropOtherSessions(http::Request& r, int64_t userID);

    // Rate limiting.
    // "u" and the signed-in user's id, else the client's address.
    std::string limitKey(const http::Request& r) const;
    // Whether the limiter lets one more request through (and counts it).
    bool allowed(const http::Request& r, ratelimit::Limiter& limiter, LimitBy by) const;
    // Writes the standard 429 when the limiter refuses; the caller then returns at once.
    bool limited(http::ResponseWriter& w, const http::Request& r, ratelimit::Limiter& limiter,
                 LimitBy by) const;

    // Repository access.
    // The repository of the `repo` parameter when the requester may see it and it is on disk;
    // otherwise the answer has been written and the caller returns.
    std::optional<db::Repo> visibleRepo(http::ResponseWriter& w, http::Request& r);
    // The same for the administrator's actions: by exact name, private ones included.
    std::optional<db::Repo> adminRepo(http::ResponseWriter& w, http::Request& r);
    // False, with 404 written, when the repository's bare directory does not exist.
    bool repoOnDisk(http::ResponseWriter& w, std::string_view name) const;

    // Repository shell, list, creation and settings (repos.cpp).
    // GET / and POST /sort: the repository list and its order cookie.
    void repoList(http::ResponseWriter& w, http::Request& r);
    void repoSort(http::ResponseWriter& w, http::Request& r);
    // GET and POST /new: the creation form and its post.
    void newRepoPage(http::ResponseWriter& w, http::Request& r);
    void createRepo(http::ResponseWriter& w, http::Request& r);
    // GET /{repo}/branch-switch: the ref picker's redirect.
    void branchSwitch(http::ResponseWriter& w, http::Request& r);
    // The repository settings page and its posts.
    void repoSettings(http::ResponseWriter& w, http::Request& r);
    // The settings page with `status` and its notices; a refused form of it comes back as it
    // was sent (`typed`), so nothing typed into it is lost.
    void renderRepoSettings(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                            int status, std::string_view success, std::string_view error,
                            const views::SettingsTyped& typed);
    void saveRepoSettings(http::ResponseWriter& w, http::Request& r);
    // The branches a select or picker offers: the capped list, with `current` put first when it
    // is a branch the list lacks, so it shows chosen. Empty when nothing can be read.
    std::vector<std::string> selectableBranches(const Context& ctx, const db::Repo& repo,
                                                const std::string& current);
    void deleteRepo(http::ResponseWriter& w, http::Request& r);
    void renameRepo(http::ResponseWriter& w, http::Request& r);
    // Holds the repository's directory for a change that moves it (rename, deletion, a new
    // hash format), once the pushes and CI runs working in it have ended. Nothing when the
    // request is answered instead: by `busy` when they go on past the wait, with 404 when
    // another change went first and no repository has that name any more.
    std::optional<gitcmd::RepoHolds::Hold> holdDirectory(http::ResponseWriter& w, http::Request& r,
                                                         const db::Repo& repo,
                                                         const std::function<void()>& busy);
    void setObjectFormat(http::ResponseWriter& w, http::Request& r);
    void createLabel(http::ResponseWriter& w, http::Request& r);
    void deleteLabel(http::ResponseWriter& w, http::Request& r);
    // Why no repository of that name can be served, or empty when one can: the name must be
    // valid, not end in ".git" (clone addresses add it) and be no first path segment the
    // routes own ("login"), whose pages would be the server's own.
    std::string_view unservableName(std::string_view name) const;
    // Whether a new or renamed repository may take the name: servable and at most
    // gitcmd::MaxRepoNameBytes long.
    bool usableRepoName(std::string_view name) const;
    // The literal first path segments of the routes, taken by Router once all are registered.
    std::set<std::string, std::less<>> RouteRoots;
    // Removes the repository's CI cache volumes on a thread of its own; returns at once
    // unless the system refuses the thread. A failure is logged for a deleted repository,
    // whose volumes nothing else names.
    void purgeCaches(int64_t repoID, const std::string& name, bool deleted = false);
    // Ends a form post with a 302 to `page` carrying one message under `key` ("success",
    // "error" or "notice") with its MAC: every notice a page shows comes through here.
    void backTo(http::ResponseWriter& w, const http::Request& r, std::string_view page,
                std::string_view key, std::string_view message) const;
    // The message under `key` in the request's query when its MAC holds, else empty.
    std::string readNotice(http::Request& r, std::string_view key) const;
    // backTo /settings with a success code of settingsSuccessMessages, or an error text.
    void settingsSuccess(http::ResponseWriter& w, const http::Request& r,
                         std::string_view code) const;
    void settingsError(http::ResponseWriter& w, const http::Request& r,
                       std::string_view message) const;

    // Repository home, trees, files and raw downloads (tree.cpp).
    void repoHome(http::ResponseWriter& w, http::Request& r);
    void treeRoot(http::ResponseWriter& w, http::Request& r);
    void treePath(http::ResponseWriter& w, http::Request& r);
    void blobView(http::ResponseWriter& w, http::Request& r);
    void rawFile(http::ResponseWriter& w, http::Request& r);
    // The directory page of the request's ref at `path` (trailing slashes ignored).
    void renderTree(http::ResponseWriter& w, http::Request& r, std::string path);
    // The file page of the request's ref and path, written with `status` and `error` shown.
    void renderBlob(http::ResponseWriter& w, http::Request& r, const db::Repo& repo, int status,
                    std::string_view error);
    // The README of the directory `dir` at `commit` (the id `ref` resolved to; empty: read at
    // `ref`, uncached), the listing's `entry` with its size when known; its links point at
    // `ref`.
    views::ReadmeInfo readme(http::Request& r, const std::string& repo, const std::string& ref,
                             const std::string& dir, const std::string& commit,
                             const gitcmd::TreeEntry& entry);
    // The entries of `dir` at a resolved commit id in the order its pages show them, kept in
    // Listings and shared with every view.
    using Listing = std::shared_ptr<const views::TreeListing>;
    Result<Listing> listing(http::Request& r, const std::string& repo, const std::string& commit,
                            const std::string& dir);
    // What a directory page shows of `entries`, the listing of `dir` at `commit`: the part the
    // request's "from" asks for, its files with their sizes, and the README, read at `ref`;
    // `base` is the directory's address. A listing that failed by its cost is a page with a
    // notice in place of the table.
    struct DirectoryPage {
        views::TreePage page;
        views::ReadmeInfo readme;
    };
    DirectoryPage directoryPage(http::Request& r, const std::string& repo, const std::string& ref,
                                const std::string& commit, const std::string& dir,
                                const Result<Listing>& entries, const std::string& base);
    // The sizes of the blobs `ids` a directory page shows, known by `pageKey`: from SizesByID,
    // and from one git for those it lacks, which the clients of one cold page share. Ids
    // without a size (a failure) are left out.
    std::map<std::string, int64_t> pageSizes(http::Request& r, const std::string& repo,
                                             const std::string& pageKey,
                                             const std::vector<std::string>& ids);
    // `git cat-file blob` of `ref`:`path`, or of the object `ref` alone when `path` is empty,
    // with its output piped and the data a blob of `size` bytes needs; dropping the process
    // kills and reaps git.
    Result<proc::Process> blobStream(http::Request& r, const std::string& repo,
                                     const std::string& ref, const std::string& path, int64_t size);
    // What a directory at a commit holds never changes: listings by repository, commit id and
    // path.
    util::Cache<std::string, views::TreeListing> Listings{
        2000, 32 << 20, [](const views::TreeListing& listing) { return listing.Bytes(); }};
    // Blob sizes by object id, which fixes them for good, and the sizes a directory page asked
    // for by the page.
    util::Cache<std::string, int64_t> SizesByID{100000, 8 << 20, [](int64_t) { return 8; }};
    util::Cache<std::string, std::map<std::string, int64_t>> PageSizes{
        2000, 8 << 20, [](const std::map<std::string, int64_t>& sizes) {
            return static_cast<int64_t>(sizes.size() * 120);
        }};

    // Commits, the commit log and the allowed-signers file (commits.cpp).
    void allowedSigners(http::ResponseWriter& w, http::Request& r);
    void commitLog(http::ResponseWriter& w, http::Request& r);
    void commitDetail(http::ResponseWriter& w, http::Request& r);

    // File editing in the browser (edit.cpp).
    void editFilePage(http::ResponseWriter& w, http::Request& r);
    void editFile(http::ResponseWriter& w, http::Request& r);
    void newFilePage(http::ResponseWriter& w, http::Request& r);
    void createFile(http::ResponseWriter& w, http::Request& r);
    void deleteFile(http::ResponseWriter& w, http::Request& r);
    // The name and e-mail of every commit and tag made from the browser, as author and
    // committer.
    std::pair<std::string, std::string> committer() const;

    // Branches and tags (branches.cpp).
    void branchList(http::ResponseWriter& w, http::Request& r);
    void tagList(http::ResponseWriter& w, http::Request& r);
    // A list with `status` and its notices; a refused form of it comes back as it was sent.
    void renderBranchList(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                          int status, std::string_view success, std::string_view error,
                          const views::RefFormTyped& typed);
    void renderTagList(http::ResponseWriter& w, http::Request& r, const db::Repo& repo, int status,
                       std::string_view success, std::string_view error,
                       const views::RefFormTyped& typed);
    void createBranch(http::ResponseWriter& w, http::Request& r);
    void deleteBranch(http::ResponseWriter& w, http::Request& r);
    void renameBranch(http::ResponseWriter& w, http::Request& r);
    void createTag(http::ResponseWriter& w, http::Request& r);
    void deleteTag(http::ResponseWriter& w, http::Request& r);

    // Issues, and comments, reactions and labels on issues and patches (issues.cpp, items.cpp).
    void issueList(http::ResponseWriter& w, http::Request& r);
    void newIssue(http::ResponseWriter& w, http::Request& r);
    void createIssue(http::ResponseWriter& w, http::Request& r);
    void issueDetail(http::ResponseWriter& w, http::Request& r);
    void editIssue(http::ResponseWriter& w, http::Request& r);
    void completeIssue(http::ResponseWriter& w, http::Request& r);
    void closeIssue(http::ResponseWriter& w, http::Request& r);
    void deleteIssue(http::ResponseWriter& w, http::Request& r);
    void addIssueComment(http::ResponseWriter& w, http::Request& r);
    void editIssueComment(http::ResponseWriter& w, http::Request& r);
    void reactIssue(http::ResponseWriter& w, http::Request& r);
    void addIssueLabel(http::ResponseWriter& w, http::Request& r);
    void removeIssueLabel(http::ResponseWriter& w, http::Request& r);
    void addPatchComment(http::ResponseWriter& w, http::Request& r);
    void editPatchComment(http::ResponseWriter& w, http::Request& r);
    void reactPatch(http::ResponseWriter& w, http::Request& r);
    void addPatchLabel(http::ResponseWriter& w, http::Request& r);
    void removePatchLabel(http::ResponseWriter& w, http::Request& r);
    // The item of the repository with that number, for a permission decision; none with 404
    // or 500 written.
    std::optional<db::IssueRef> issueRef(http::ResponseWriter& w, http::Request& r, int64_t repoID,
                                         int64_t number);
    std::optional<db::PatchRef> patchRef(http::ResponseWriter& w, http::Request& r, int64_t repoID,
                                         int64_t number);
    // The common start of the label posts: sign-in (401), limiter, repository, item and the
    // label rule (403); none once an answer is written.
    template <class Ref>
    struct LabelTarget {
        db::Repo repo;
        Ref ref;
        int64_t number = 0;
    };
    std::optional<LabelTarget<db::IssueRef>> issueLabelTarget(http::ResponseWriter& w,
                                                              http::Request& r);
    std::optional<LabelTarget<db::PatchRef>> patchLabelTarget(http::ResponseWriter& w,
                                                              http::Request& r);

    // Patches (patches.cpp).
    void patchList(http::ResponseWriter& w, http::Request& r);
    void patchDetail(http::ResponseWriter& w, http::Request& r);
    void newPatch(http::ResponseWriter& w, http::Request& r);
    void createPatch(http::ResponseWriter& w, http::Request& r);
    void uploadPatchFile(http::ResponseWriter& w, http::Request& r);
    void editPatch(http::ResponseWriter& w, http::Request& r);
    void deletePatch(http::ResponseWriter& w, http::Request& r);
    void mergePatch(http::ResponseWriter& w, http::Request& r);
    void closePatch(http::ResponseWriter& w, http::Request& r);
    // Checks the patch text against the repository's HEAD inside the request (the client
    // leaving does not stop it; 60 seconds at most) and stores the verdict; none when the check
    // could not run, which is kept for 60 seconds only. A check of the same version already
    // running is waited for, not repeated; a wait for a free slot ends with the client.
    std::optional<gitcmd::ApplyResult> runPatchCheck(http::Request& r, const std::string& repo,
                                                     int64_t patchID, const std::string& version,
                                                     const std::string& text);
    // The cached check of the patch when it was made against this version and the
    // repository's current references; none otherwise.
    std::optional<gitcmd::PatchCheck> currentPatchCheck(const std::string& repo, int64_t patchID,
                                                        const std::string& version);

    // CI pages and actions (ci.cpp).
    // GET /{repo}/ci/badge.svg: the newest run's status of a public repository (ci_badge.cpp).
    void ciBadge(http::ResponseWriter& w, http::Request& r);
    void ciSecretCreate(http::ResponseWriter& w, http::Request& r);
    void ciSecretDelete(http::ResponseWriter& w, http::Request& r);
    void ciHistory(http::ResponseWriter& w, http::Request& r);
    void ciRunDetail(http::ResponseWriter& w, http::Request& r);
    void ciTrigger(http::ResponseWriter& w, http::Request& r);
    void ciRetry(http::ResponseWriter& w, http::Request& r);
    void ciCancel(http::ResponseWriter& w, http::Request& r);
    void ciPurgeCache(http::ResponseWriter& w, http::Request& r);
    void ciArtifactDownload(http::ResponseWriter& w, http::Request& r);
    // The run `{runID}` names in the repository; none once 404 or 500 is written.
    std::optional<db::CiRun> ciRunParam(http::ResponseWriter& w, http::Request& r, int64_t repoID);
    // The shown part of each of the steps' logs (views::CiStepLog), all within the page's room
    // for logs. A finished step's comes from StepLogs when it holds enough of the log, so that
    // a view of a finished run reads and writes out no log again and one of an active run reads
    // its running steps' logs only.
    Result<views::CiStepLogs> runPageLogs(const Context& ctx, const std::vector<db::CiStep>& steps);
    // A finished step's log as its page shows it: the end read (a retry makes new steps, so
    // it never changes), and its markup for the share of the page's room it was cut to.
    struct StepLog {
        db::CiLogTail tail;
        int64_t share = 0;
        html::TrustedHTML html;
    };
    // The shown logs of finished steps by step id: a few runs' pages.
    util::Cache<int64_t, StepLog> StepLogs{
        2048, 32 << 20, [](const StepLog& log) {
            return static_cast<int64_t>(sizeof log + log.tail.Log.size() + log.html.Str().size());
        }};
    // What a manual run would start from: the branch, its head commit and the pipeline file
    // there. `Code` is empty exactly when the file was read and parsed; otherwise it names
    // what is missing ("unknown_branch", "no_branches", "no_commits", "no_toml", "bad_toml").
    struct CiHeadState {
        std::optional<ci::Config> Pipeline;
        std::string Branch;
        std::string Commit;
        std::string Code;
    };
    // An empty `branch` means the default branch, else the first one.
    CiHeadState ciHeadState(const Context& ctx, const db::Repo& repo, const std::string& branch);

    // Releases (releases.cpp).
    void releaseList(http::ResponseWriter& w, http::Request& r);
    // The tag as links name it: refs/tags/NAME when a branch has its name.
    std::string tagRev(const Context& ctx, const db::Repo& repo, const std::string& tag);
    void releaseDetail(http::ResponseWriter& w, http::Request& r);
    void releaseAssetDownload(http::ResponseWriter& w, http::Request& r);
    void releaseSourceDownload(http::ResponseWriter& w, http::Request& r);
    void newRelease(http::ResponseWriter& w, http::Request& r);
    void createRelease(http::ResponseWriter& w, http::Request& r);
    void deleteRelease(http::ResponseWriter& w, http::Request& r);
    // The directory of a release's files under the releases directory.
    std::string releaseDir(int64_t id) const;
    // The release `{id}` names in the repository; none once 404 or 500 is written.
    std::optional<db::Release> releaseParam(http::ResponseWriter& w, http::Request& r,
                                            int64_t repoID);
    // Sends the file as an attachment named `name`, or 404 when it cannot be opened or is a
    // directory.
    void serveReleaseFile(http::ResponseWriter& w, const std::string& path, std::string_view name);
    // Once at start-up: removes release directories without a row and rows whose files are
    // gone, never rows because the whole releases directory is away.
    Result<void> SyncReleases(const Context& ctx);
    // Once at start-up, before the repositories are paired with their rows: a rename a stopped
    // process left half done is undone unless its new name was recorded, a deletion whose
    // directory had left is finished, and a creation whose directory never came loses its row,
    // so no repository comes back, splits in two or stays listed without a directory.
    void SettleRepoMoves(const Context& ctx);
    // Once at start-up, after the repositories are repaired: a merge whose end was never
    // recorded is recorded when its commit is on the branch, and its patch opened again when
    // not, so no patch reads "merged" without its commit.
    Result<void> SettlePatchMerges(const Context& ctx);
    // Start-up's removal of the releases whose creation was cut short, with their files and
    // the tag each made, and of asset files no row names.
    Result<void> dropUnfinishedReleases(const Context& ctx);
    Result<void> dropStrayAssets(const Context& ctx, int64_t releaseID);

    // Container registry (registry.cpp: front and dispatch; registry_blobs.cpp: uploads and
    // blobs; registry_manifests.cpp: manifests and tags; registry_cleanup.cpp: clean-up).
    struct RegistryRequester {
        std::string name;
        bool admin = false;
        bool authenticated = false;
    };
    // The caller of a registry request, by its Basic credentials alone.
    RegistryRequester registryUser(const http::Request& r);
    // The repository and image path of a registry name; nullopt for an invalid path or an
    // unknown repository (a database error included).
    std::optional<std::pair<db::Repo, std::string>> registryName(http::Request& r,
                                                                 std::string_view name);
    void registry(http::ResponseWriter& w, http::Request& r);
    void registryUpload(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                        const std::string& image, const std::string& reference);
    void registryBlob(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                      const std::string& image, const std::string& digest);
    void registryManifest(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                          const std::string& image, const std::string& reference);
    void registryTags(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                      const std::string& image);
    // A new, empty upload file; sweeps abandoned uploads first.
    Result<std::string> newUpload();
    void finishUpload(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                      const std::string& image, const std::string& id, const std::string& digest,
                      const std::string& base);
    // Verifies the file's digest, moves it into blob storage and links it to the image; the
    // file is gone afterwards whatever happened. `known` is the file's size and digest when
    // they were computed as it was written.
    Result<void> commitBlob(const Context& ctx, int64_t repoID, std::string_view image,
                            const std::string& path, std::string_view digest,
                            std::optional<std::pair<int64_t, std::string>> known = std::nullopt);
    Result<void> storeBlob(const std::string& path, std::string_view digest);
    std::string blobPath(std::string_view digest) const;
    std::string uploadPath(std::string_view id) const;
    void sweepUploads();
    void serveDigest(http::ResponseWriter& w, http::Request& r, const std::string& digest,
                     std::string_view contentType);
    // Deletes the digest's file once no row of any repository names it. Hold registryMu.
    void removeUnreferenced(const Context& ctx, std::string_view digest);
    void putManifest(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                     const std::string& image, const std::string& reference, bool byDigest);
    Result<std::string> storeManifest(const Context& ctx, const db::Repo& repo,
                                      const std::string& image, std::string_view body,
                                      std::string mediaType, std::string_view tag);
    Result<void> writeBlob(std::string_view digest, std::string_view bytes);
    void deleteManifest(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                        const std::string& image, const std::string& reference, bool byDigest);
    // Drops what the change left unused in the image; logs a failure. Hold registryMu.
    void dropUnused(const Context& ctx, int64_t repoID, const std::string& image,
                    std::vector<std::string> manifests, std::vector<std::string> blobs);
    Result<void> tryDropUnused(const Context& ctx, int64_t repoID, const std::string& image,
                               std::vector<std::string> manifests, std::vector<std::string> blobs);
    // Every digest the image's stored manifests name. Hold registryMu.
    Result<std::set<std::string>> imageRefs(const Context& ctx, int64_t repoID,
                                            std::string_view image);
    Result<manifestRefs> readManifestRefs(std::string_view digest);
    // Once at start-up: drops blob links no manifest uses and files no row names.
    Result<void> SweepRegistry(const Context& ctx);
    // Deletes one image (an empty path is the image named after the repository) or, with
    // none, every image of the repository, and the files nothing else names.
    Result<void> purgeImages(http::Request& r, int64_t repoID,
                             std::optional<std::string_view> image);

    // Images pages and the import of CI-built images (images.cpp).
    void imageList(http::ResponseWriter& w, http::Request& r);
    void deleteImage(http::ResponseWriter& w, http::Request& r);
    void deleteAllImages(http::ResponseWriter& w, http::Request& r);
    // Reads an image archive (a tar of a `dir:` layout) once, commits the blobs its manifest
    // names and stores the manifest under each tag; the digest stored, empty without tags.
    Result<std::string> ImportImage(const Context& ctx, const std::string& repoName,
                                    const std::string& imagePath,
                                    const std::vector<std::string>& tags, ci::Source& archive);

private:
    // bodyBound's work; false once the request is answered.
    bool boundBody(http::ResponseWriter& w, http::Request& r, int64_t bytes);
    std::optional<db::Repo> foundRepo(http::ResponseWriter& w,
                                      Result<std::optional<db::Repo>> lookup) const;
    // A route handler that calls one of this object's handler methods.
    http::Handler handler(void (Server::*method)(http::ResponseWriter&, http::Request&));
};

}  // namespace vq::web
