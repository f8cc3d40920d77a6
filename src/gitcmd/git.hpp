// The git runner: the one way the service runs `git` against its bare repositories. It fixes
// every git process's environment, validates names, refs and paths from outside before they
// reach a command line, keeps one mutex per repository for the operations that change it,
// and turns git's failures into error values callers can test with vq::Is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/admission.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "gitcmd/fetch.hpp"
#include "gitcmd/hold.hpp"
#include "gitcmd/patch_meta.hpp"
#include "gitcmd/ref_lists.hpp"
#include "util/cache.hpp"

namespace vq::gitcmd {

extern const Error ErrInvalidRepoName;      // "invalid repository name"
extern const Error ErrInvalidRef;           // "invalid ref"
extern const Error ErrNotFound;             // "not found"
extern const Error ErrAlreadyExists;        // "already exists"
extern const Error ErrRefNotResolved;       // "ref does not resolve"
extern const Error ErrRefChanged;           // "ref changed concurrently"
extern const Error ErrPatchDoesNotApply;    // "patch does not apply"
extern const Error ErrOutputTooLarge;       // "output too large"
extern const Error ErrRepoNotEmpty;         // "repository is not empty"
extern const Error ErrUnknownObjectFormat;  // "unknown object format"
extern const Error ErrTagExists;            // "a tag of that name exists"
extern const Error ErrBranchExists;         // "a branch of that name exists"
// A git stopped by its bounds: a read past its deadline or its data limit, or a diff whose git
// died of a signal; the message says which.
extern const Error ErrTooCostly;  // "too costly"
// Whether a page's read failed by its cost: git stopped by its bounds (ErrTooCostly) or output
// past the caller's cap (ErrOutputTooLarge). Pages keep such an answer for kTooCostlyLife under
// what they asked, so a view after it starts no git: trying again costs a whole read deadline
// of git for what will most likely fail again, and a few minutes bound that to a small share of
// a core per key while a load that has passed is soon tried anew.
bool TooCostly(const Error& err);
inline constexpr std::chrono::minutes kTooCostlyLife{5};

// A file edit whose base no longer matches the branch: the payload of the error
// "file changed on the branch (tip TIP)", found through any wrapping with As<StaleError>.
struct StaleError {
    std::string Tip;
};
Error NewStaleError(std::string tip);

// The accepted hash formats, in the order they are offered.
extern const std::vector<std::string> ObjectFormats;

// git's one-letter signature verdict as "good", "bad", "unverified" or "none".
using SigStatus = std::string;

struct Commit {
    std::string Hash;
    std::string Subject;
    std::string Author;
    std::string Date;
    gitcmd::SigStatus SigStatus;
};

struct CommitMeta {
    std::string Hash;
    std::string Subject;
    std::string Body;
    std::string Author;
    std::string Email;
    std::string Date;
    std::string Committer;
    std::string CommitterEmail;
    std::string CommitterDate;
    std::vector<std::string> Parents;
    gitcmd::SigStatus SigStatus;
};

struct TreeEntry {
    std::string Mode;
    std::string Type;
    std::string Hash;
    std::string Size;  // decimal where known; LsTree leaves it empty (BlobSizes)
    std::string Name;
};

// A directory as git stores it: for each entry "<mode> <name>" and a NUL, then its id in
// IDBytes raw bytes, in git's order of names.
struct RawTree {
    std::string Bytes;
    size_t IDBytes = 0;
};

struct RawTreeEntry {
    std::string_view Mode;
    std::string_view Name;
    std::string_view ID;  // raw bytes
};

// The entry of `tree` that starts at `at`, moving `at` past it; none at the end, nor where the
// bytes are not an entry's.
std::optional<RawTreeEntry> NextTreeEntry(const RawTree& tree, size_t& at);
// What an entry of this mode is: "tree", "commit" (a submodule) or "blob".
std::string_view TreeEntryType(std::string_view mode);

struct BranchInfo {
    std::string Name;
    std::string ShortHash;
    std::string Subject;
    std::string AuthorName;
    std::string Date;
};

struct TagInfo {
    std::string Name;
    std::string ShortHash;
    std::string Subject;
    std::string TaggerName;
    std::string Date;
    bool IsAnnotated = false;
    // A branch has the same name: links and forms must name the tag as refs/tags/NAME.
    bool AlsoBranch = false;
};

// A commit's patch as the commit page shows it.
struct CommitPatch {
    std::string Text;
    // Made with renamed files as removed and added: finding the pairs took too long.
    bool NoRenames = false;
};

struct ObjectInfo {
    std::string id;
    std::string type;
    int64_t size = 0;
};

// One file change made in the browser: a new file (empty OldPath), an edit in place, or a
// rename with new content. The author is also written as committer.
struct FileChange {
    std::string OldPath;
    std::string Path;
    std::string Content;
    std::string Message;
    std::string AuthorName;
    std::string AuthorEmail;
};

// The verdict on a patch: Status "clean" or "conflict", and what git said.
struct ApplyResult {
    std::string Status;
    std::string Output;
};

// A check result with what it was made against: the patch's version token and the
// repository's reference generation (RefGeneration) read before git looked at HEAD. It holds
// only while both are still current.
struct PatchCheck {
    ApplyResult Result;
    std::string Version;
    uint64_t Generation = 0;
};

// Check results by patch id, kept by the patch pages.
using PatchCache = util::Cache<int64_t, PatchCheck>;
// At most 100 results, each kept one hour.
PatchCache NewPatchCache();

// Where branches and tags live; names on pages and in forms are written without them.
inline constexpr std::string_view BranchPrefix = "refs/heads/";
inline constexpr std::string_view TagPrefix = "refs/tags/";
// The most branch or tag names one reference list holds.
inline constexpr size_t kMaxRefNames = 1000;

// The names ResolveCommit tries for a ref, in order: a name beginning "refs/" or a full object
// id as given; otherwise the branch, then the tag of that name, then git's own reading (short
// ids, "main~4").
std::vector<std::string> RevCandidates(const std::string& ref);
// The ref a link or form uses for a branch, or for a tag (also a branch of the same name or
// not), so that ResolveCommit reads it back as that very branch or tag.
std::string BranchRev(std::string_view name);
std::string TagRev(std::string_view name, bool alsoBranch);

// How old a lock must be at start-up to be taken for one a killed git left.
inline constexpr std::chrono::seconds kStartupLockAge{60};

// A lock file as a sweep found it: the same path holding another file, or this file written
// again, is another git's lock.
struct FoundLock {
    std::string entry;  // the repository's directory name ("a.git")
    std::string lock;   // relative to it ("refs/heads/x.lock")
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    std::chrono::system_clock::time_point modified;
    bool operator==(const FoundLock&) const = default;
};

// The longest part of a ref name between two "/" that git can store: a loose ref's lock file
// "PART.lock" must still fit in a 255-byte file name.
inline constexpr size_t MaxRefPartBytes = 250;
// Whether a new branch or tag may take the name beside the form's own rule: every part fits
// MaxRefPartBytes and the name is not "HEAD", which every command would read as HEAD itself.
bool StorableRefName(std::string_view name);

bool ValidRepoName(std::string_view name);
// The longest name a new repository may take: its directory's working neighbour
// "<name>.git.reinit" (a change of hash format) must still fit in a 255-byte file name.
inline constexpr size_t MaxRepoNameBytes = 244;
bool ValidRef(std::string_view ref);
// A branch or tag name as git stores it below refs/heads/ or refs/tags/: a valid ref with none
// of the forms git refuses in a ref name, so no revision syntax ("~", "^", ":", "@{", "..")
// either. Such a name can only mean the ref of that name, never a revision git computes.
bool PlainRefName(std::string_view name);
// The one rule for a ref that comes from a request (a URL, a query, a link): a branch or tag
// name (PlainRefName, "refs/heads/..." and a full or abbreviated commit id among them), or "@",
// git's own name for HEAD, each optionally followed by "~" and "^" steps with or without a
// number. Every step moves to an ancestor, so git finds such a ref in at most one walk of the
// history; the rest of git's revision syntax (message searches, reflog entries, ranges, peeling)
// is refused before git runs.
bool ValidRequestRef(std::string_view ref);
// A path git can be asked to read: not empty, not starting with "-" or "/", no NUL, no ".."
// segment. A line feed passes: git takes such a path as an argument or NUL-separated, never in
// a line of its input.
bool ValidReadPath(std::string_view path);
// A path the server may write: a readable one without a line feed.
bool ValidPath(std::string_view path);
// A valid path that names its entry one way only: no empty or "." segment.
bool PlainPath(std::string_view path);
// The same for reading.
bool PlainReadPath(std::string_view path);
// Whether the text is a whole object id as git writes it (40 or 64 lower-case hex digits).
bool IsFullObjectID(std::string_view text);

// The text split at every line feed with empty pieces dropped.
std::vector<std::string> splitLines(std::string_view text);
// The i-th part, or "" when there are fewer.
std::string field(const std::vector<std::string>& parts, size_t i);
// Records of `count` fields, each field ended by a NUL byte and each record by an optional line
// feed: what a format of fields each followed by "%x00" (or "%00" for ref lists) prints. No
// field of a commit, tag or ref name can hold a NUL, which no other byte guarantees. A short
// last record keeps the fields it has.
std::vector<std::vector<std::string>> nulRecords(std::string_view text, size_t count);
// A failure git reports for a ref it cannot resolve (or a repository without commits) as
// "%q: %w" around ErrRefNotResolved; any other error unchanged.
Error asBadRef(std::string_view ref, const Error& err);
SigStatus parseSigStatus(std::string_view letter);

// What one git run gave: its standard output (collected so far, when it failed) and the
// error, empty on success. A failure's `errText` is git's own standard error, or the process
// error alone when git wrote none: text fit to show a user, with no command line or path.
struct Output {
    std::string out;
    Error err;
    std::string errText;
    bool late = false;    // stopped by its deadline, not by its caller
    bool silent = false;  // stopped for printing nothing within its limits' firstOutput
};

// What one git run may cost besides its output: past `deadline` it is killed, and it may hold no
// more than `maxData` (proc's maxDataBytes); with `firstOutput`, it is killed when it has printed
// nothing that long after its start. Zero means no bound. A run stopped by any of them fails
// with ErrTooCostly, its message saying which.
struct RunLimits {
    std::chrono::milliseconds deadline{0};
    int64_t maxData = 0;
    std::chrono::milliseconds firstOutput{0};
};

// The bounds of every git a page or a download reads with. Each such read answers in a fraction
// of a second; the deadline leaves a loaded machine tenfold room. The data limit holds git's
// cache of delta bases (96 MiB) and a file of MAX_RENDER_BYTES rebuilt through its deltas with
// both sides of its diff; to look up a file's attributes git also holds the path of every
// directory above it, so a file fifteen thousand directories deep takes more.
inline constexpr std::chrono::seconds kReadDeadline{10};
inline constexpr int64_t kReadDataBytes = int64_t(256) << 20;
inline constexpr RunLimits ReadLimits{kReadDeadline, kReadDataBytes};
// A read of a whole blob of up to `size` bytes: rebuilding one through its deltas holds a few
// copies of it (a 30 MB file four deltas deep took 150 MB).
RunLimits BlobReadLimits(int64_t size);
// The memory budget of fetches a test build was given (VQ_FETCH_BUDGET, bytes), or 0.
int64_t TestFetchBudget();
// The data limit of an upload-pack that builds no pack: a reference advertisement or listing,
// which holds the references and little else; a fetch's is its FetchRoom charge's.
int64_t UploadPackDataBytes();

class Git {
public:
    explicit Git(const config::Config& cfg);
    // Ends the background checks and waits for them.
    ~Git();
    Git(const Git&) = delete;
    Git& operator=(const Git&) = delete;

    // The environment of every git process: this process's own, then the fixed settings.
    const std::vector<std::string>& Env() const { return env_; }
    // Env and, when `value` is a well-formed protocol request, "GIT_PROTOCOL=" + value.
    std::vector<std::string> EnvWithProtocol(std::string_view value) const;

    // The bare directory of a repository; does not validate the name.
    std::string RepoPath(std::string_view name) const;

    // Set-up, hash format and references.
    Result<void> Init(const Context& ctx, const std::string& repo, std::string branch,
                      const std::string& format);
    Result<std::string> ObjectFormat(const Context& ctx, const std::string& repo);
    Result<void> SetObjectFormat(const Context& ctx, const std::string& repo,
                                 const std::string& format);
    Result<void> EnsureBare(const Context& ctx, const std::string& repo);
    Result<std::vector<std::string>> Branches(const Context& ctx, const std::string& repo);
    Result<std::vector<std::string>> Tags(const Context& ctx, const std::string& repo);
    // The tags of Tags as links and forms name them (TagRev): refs/tags/NAME for a tag that
    // shares a branch's name, whichever branches the capped branch list holds.
    Result<std::vector<std::string>> TagRevs(const Context& ctx, const std::string& repo);
    // Bumps the repository's reference generation, which retires its cached reference lists and
    // resolved ids. Every path that moves a reference or replaces a repository calls it.
    void InvalidateRefCache(const std::string& repo);
    // A counter that changes whenever InvalidateRefCache runs for the repository, so a result
    // computed against its references can tell whether they may have moved since.
    uint64_t RefGeneration(const std::string& repo);
    // The commit `ref` names, read by the one rule of RevCandidates and peeled to a commit;
    // cached until the repository's references move or 30 seconds pass. Every page, archive
    // and run that takes a ref from a link or a form reads it here.
    Result<std::string> ResolveCommit(const Context& ctx, const std::string& repo,
                                      const std::string& ref);
    // Whether refs/heads/NAME itself exists, whatever the capped branch list holds: a name with
    // revision syntax is no branch, whatever git would make of it.
    bool IsBranch(const Context& ctx, const std::string& repo, const std::string& name);
    // The branch HEAD names when it exists, else "main", "master" or the first branch; in a
    // repository without branches, the one HEAD names when it is a plain name, else "main".
    std::string DefaultBranch(const Context& ctx, const std::string& repo);
    // The branch HEAD names, whether it exists or not; "" when HEAD names no branch.
    Result<std::string> HeadBranch(const Context& ctx, const std::string& repo);
    Result<std::string> ResolveRef(const Context& ctx, const std::string& repo,
                                   const std::string& ref);
    bool HasCommits(const Context& ctx, const std::string& repo);
    Result<void> SetHead(const Context& ctx, const std::string& repo, const std::string& branch);

    // The holds that keep a repository's directory where its uses found it (hold.hpp): a
    // rename or deletion holds it exclusively around MoveRepo and RemoveRepo.
    RepoHolds& Holds() const { return holds_; }

    // Whole repositories. The directory moves under the repository's lock, so no write of the
    // runner sees it half way, and `commit` (the caller's record of the change) runs under the
    // same lock: the name on disk and the record change together or not at all.
    // Moves the directory of `from` to `to` and then runs `commit`; when that fails the
    // directory moves back and its error is returned. Both names' locks are held, taken in byte
    // order. ErrAlreadyExists when anything is at the new path. A record of the move stays in
    // the holding place until `commit` has ended, for start-up to settle (UnfinishedRenames).
    Result<void> MoveRepo(const std::string& from, const std::string& to,
                          const std::function<Result<void>()>& commit);
    // Runs `record` (the caller's record of the new repository), then makes the bare
    // repository with Init; when that fails, runs `unrecord` and returns Init's error. A note of
    // the creation stays in the holding place until the directory is in place or the record is
    // taken back, for start-up to settle (UnfinishedCreations).
    Result<void> CreateRepo(const Context& ctx, const std::string& repo, const std::string& branch,
                            const std::string& format, const std::function<Result<void>()>& record,
                            const std::function<Result<void>()>& unrecord);
    // Moves the directory into the holding place in one rename, under a name that holds `id`,
    // runs `commit`, then removes it there (a failed removal is logged; start-up empties the
    // holding place). A failing `commit` moves the directory back; a failed move leaves it
    // whole. A process that stops after the move leaves the id to UnfinishedRemovals.
    Result<void> RemoveRepo(const std::string& repo, int64_t id,
                            const std::function<Result<void>()>& commit);
    // Removes whatever the holding place still holds; start-up calls it once, after it has
    // settled the renames and deletions a stopped process left.
    void EmptyTrash();
    struct UnfinishedRename {
        std::string from, to;
        std::string record;
    };
    // The renames whose `commit` never ended.
    std::vector<UnfinishedRename> UnfinishedRenames() const;
    // For a rename whose new name was never recorded: the directory goes back to the old name.
    void UndoRename(const UnfinishedRename& rename);
    // For a rename whose new name was recorded: only its record goes.
    void FinishRename(const UnfinishedRename& rename);
    // The ids of the repositories whose directory left for the holding place while the
    // process stopped before their deletion was recorded.
    std::vector<int64_t> UnfinishedRemovals() const;
    // The names of the repositories whose creation was recorded while the process stopped
    // before their directory was in place; its record is to be taken back.
    std::vector<std::string> UnfinishedCreations() const;

    // History, trees and blobs. Log and CommitMeta keep what a full commit id fixes for good:
    // asked with one, a repeated call starts no git process.
    // At most `count` commits from `ref` after the first `skip`, newest first, each with its
    // signature verdict.
    Result<std::vector<Commit>> Log(const Context& ctx, const std::string& repo, std::string ref,
                                    int64_t count, int64_t skip);
    // As Log, with verdicts for the first `verified` commits only; the others' stay empty, and
    // so do those of a check too costly to make now (it is tried again on the next call).
    Result<std::vector<Commit>> Log(const Context& ctx, const std::string& repo, std::string ref,
                                    int64_t count, int64_t skip, int64_t verified);
    // Starts, in the background, the checks of the verdicts that Log with the same arguments
    // needs, so its call finds them known: at most one such check a repository at once (one
    // asked for meanwhile follows it, the newest only), and none unless a verifier's slot is
    // free.
    void PrefetchLog(const std::string& repo, const std::string& ref, int64_t count, int64_t skip,
                     int64_t verified);
    // The entries directly inside `dir` (the root when empty) at `ref`, without sizes; none
    // where `dir` names no directory. ErrRefNotResolved for a ref that names nothing.
    Result<RawTree> Tree(const Context& ctx, const std::string& repo, const std::string& ref,
                         const std::string& dir);
    // Tree's entries one by one, ids in hex.
    Result<std::vector<TreeEntry>> LsTree(const Context& ctx, const std::string& repo,
                                          const std::string& ref, const std::string& dir);
    Result<std::string> Show(const Context& ctx, const std::string& repo, const std::string& ref,
                             const std::string& file);
    // The commit's patch against its first parent, with renames when finding them is cheap
    // enough. ErrOutputTooLarge when it passes `maxBytes` (above 0); ErrTooCostly when git
    // cannot make it within ReadLimits or dies of a signal trying.
    Result<CommitPatch> Diff(const Context& ctx, const std::string& repo, const std::string& commit,
                             int64_t maxBytes);
    Result<std::map<std::string, int64_t>> BlobSizes(const Context& ctx, const std::string& repo,
                                                     const std::vector<std::string>& ids);
    Result<int64_t> FileSize(const Context& ctx, const std::string& repo, const std::string& ref,
                             const std::string& file);
    // The rows of the branch and tag lists, newest first; cached as Branches and Tags are, and
    // shared with every other caller.
    Result<RefLists<BranchInfo>::Shared> BranchesWithInfo(const Context& ctx,
                                                          const std::string& repo, int64_t limit);
    Result<RefLists<TagInfo>::Shared> TagsWithInfo(const Context& ctx, const std::string& repo,
                                                   int64_t limit);
    Result<gitcmd::CommitMeta> CommitMeta(const Context& ctx, const std::string& repo,
                                          const std::string& ref);

    // Writes the zip, tar.gz and tar.zst archives of `ref` as DIR/STEM-REF.{zip,...}.
    Result<void> Archive(const Context& ctx, const std::string& repo, const std::string& ref,
                         const std::string& stem, const std::string& dir);

    // Commits and references without a work tree. Every commit and annotated tag is signed
    // with the SSH host key, and every move of a branch passes the value it must still have,
    // so a push that lands meanwhile makes the write fail with ErrRefChanged.
    Result<std::string> EditFile(const Context& ctx, const std::string& repo,
                                 const std::string& branch, const std::string& base,
                                 const FileChange& change);
    Result<std::string> DeleteFile(const Context& ctx, const std::string& repo,
                                   const std::string& branch, const std::string& base,
                                   const std::string& path, const std::string& message,
                                   const std::string& authorName, const std::string& authorEmail);
    Result<void> CreateBranch(const Context& ctx, const std::string& repo, const std::string& name,
                              const std::string& from);
    Result<void> DeleteBranch(const Context& ctx, const std::string& repo, const std::string& name);
    // `moved`, when given, runs once the new branch exists and before the old one goes, so what
    // it records names a branch that exists whenever the rename stops; its failure removes the
    // new branch again and is returned.
    Result<void> RenameBranch(const Context& ctx, const std::string& repo,
                              const std::string& oldName, const std::string& newName,
                              const std::function<Result<void>()>& moved = {});
    // An empty message makes a lightweight, unsigned tag.
    Result<void> CreateTag(const Context& ctx, const std::string& repo, const std::string& name,
                           const std::string& target, const std::string& message,
                           const std::string& taggerName, const std::string& taggerEmail);
    Result<void> DeleteTag(const Context& ctx, const std::string& repo, const std::string& name);

    // Patches in format-patch's mailbox form. A patch that does not apply is a "conflict"
    // result, not an error.
    Result<ApplyResult> CheckPatch(const Context& ctx, const std::string& repo,
                                   const std::string& patch);
    // One signed commit on the branch HEAD names; the new commit's id. `made`, when given, is
    // told the commit before the branch moves to it; its failure leaves the branch alone.
    Result<std::string> ApplyPatch(
        const Context& ctx, const std::string& repo, const std::string& patch,
        const std::string& authorName, const std::string& authorEmail,
        const std::string& committerName, const std::string& committerEmail,
        const std::function<Result<void>(const std::string& commit)>& made = {});
    // Whether the branch HEAD names holds the commit (a full object id).
    Result<bool> HeadContains(const Context& ctx, const std::string& repo,
                              const std::string& commit);

    // Start-up: signing set-up, repairs of the repositories directory, core.bare everywhere;
    // the names of the repositories on disk, without directories that hold no repository. It
    // removes what git left of pushes and writes it was killed in, so it runs only while no
    // git of this data directory can: before serving, once the processes a stopped server left
    // have ended.
    // `started` is the time of the start, which lock ages count from.
    Result<std::vector<std::string>> SyncStartup(
        const Context& ctx,
        std::chrono::system_clock::time_point started = std::chrono::system_clock::now());
    Result<void> EnsureSigningSetup();
    // Removes the lock files git leaves when it is killed (HEAD.lock, config.lock, index.lock,
    // packed-refs.lock, every *.lock below refs/ and logs/) last changed before `before`, from
    // every repository directory, logging each: while one is left, every update of what it
    // guards fails. Start-up passes its own start less kStartupLockAge; the hourly cleanup a
    // time far beyond any git command of the server. The locks it leaves, as found.
    std::vector<FoundLock> ClearStaleLocks(std::chrono::system_clock::time_point before);
    // Removes the locks start-up left for being too young that are kStartupLockAge old at
    // `now` and still the files it found, logging each as start-up would have: a killed
    // server started again at once finds its own git's locks young, and each would block its
    // ref until the hourly cleanup. A lock changed or replaced since is a live git's and is let
    // be. When the next of those left turns old enough, if any is.
    std::optional<std::chrono::system_clock::time_point> ClearAgedStartupLocks(
        std::chrono::system_clock::time_point now);
    void ConvertNonBareRepos();
    Result<std::vector<std::string>> ListDiskRepoNames();

    // The building blocks of the engine's operations; outside this module only tests use them,
    // but for the lock, which the settling of HEAD after a push takes too.
    Result<std::string> repoDir(std::string_view name) const;
    std::mutex& lock(const std::string& name);
    // One git command. With `max` above 0, output beyond it kills git and fails the run with
    // ErrOutputTooLarge; `limits` bound its time and data.
    Output run(const Context& ctx, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv = {},
               std::optional<std::string_view> input = std::nullopt, int64_t max = 0,
               RunLimits limits = {}) const;
    // A command that only reads: run within ReadLimits unless given others. text and line are
    // reads too.
    Output read(const Context& ctx, const std::vector<std::string>& args,
                std::optional<std::string_view> input = std::nullopt, int64_t max = 0,
                RunLimits limits = ReadLimits) const;
    Output text(const Context& ctx, const std::vector<std::string>& args) const;
    Output line(const Context& ctx, const std::vector<std::string>& args) const;
    Result<std::optional<ObjectInfo>> objectInfo(const Context& ctx, const std::string& path,
                                                 const std::string& ref,
                                                 const std::string& file) const;
    Admission& archiveSlots() { return archiveSlots_; }
    // What fetches (upload-pack over HTTP and SSH together) and large downloads hold while
    // their git runs and their answer waits for its client, charged to their clients: a fetch
    // of a large repository is the dearest thing a client can ask for.
    gitcmd::FetchRoom& FetchRoom() const { return fetchRoom_; }
    // Removes a directory tree with everything under it; tests swap it to make removals fail.
    std::function<Result<void>(const std::string& path)> removeTree = removeAll;
    static Result<void> removeAll(const std::string& path);
    // DATA_DIR/trash: beside the repositories directory, so a move into it is one rename, and
    // outside it, so start-up never takes what it holds for a repository.
    std::string trashDir() const;
    // A new empty directory inside trashDir, its name starting with `prefix`.
    Result<std::string> trashSlot(std::string_view prefix = "") const;

private:
    using DirFunc = std::function<Result<void>(const std::string& dir)>;

    Result<void> withTempDir(std::string_view word, const DirFunc& body) const;
    Result<void> writeOp(const std::string& repo, const DirFunc& body);
    Output idx(const Context& ctx, const std::string& dir, const std::string& tmp,
               std::optional<std::string_view> input, const std::vector<std::string>& args,
               int64_t maxData = 0) const;
    Result<void> readTree(const Context& ctx, const std::string& dir, const std::string& tmp,
                          const std::string& treeish) const;
    Result<std::string> writeTree(const Context& ctx, const std::string& dir,
                                  const std::string& tmp) const;
    std::string treeFileMode(const Context& ctx, const std::string& dir, const std::string& treeish,
                             const std::string& path) const;
    // Under the repository's lock: refuses a new branch whose name is a tag's, or a new tag
    // whose name is a branch's, since one of them would shadow the other.
    Result<void> refuseShadow(const Context& ctx, const std::string& dir, const std::string& name,
                              std::string_view kind) const;
    // The object id the ref PREFIX + NAME holds, that very ref and no other git would find for
    // the name; empty when there is none, and for a name that is not a PlainRefName.
    Result<std::string> exactRef(const Context& ctx, const std::string& dir,
                                 std::string_view prefix, const std::string& name) const;
    Result<std::string> hashObject(const Context& ctx, const std::string& dir,
                                   const std::string& content) const;
    std::vector<std::string> signArgs() const;
    Result<std::string> commitTree(const Context& ctx, const std::string& dir,
                                   const std::string& tree, const std::string& parent,
                                   const std::string& message, const std::string& authorName,
                                   const std::string& authorEmail, const std::string& committerName,
                                   const std::string& committerEmail) const;
    Result<void> updateRef(const Context& ctx, const std::string& dir, const std::string& ref,
                           const std::string& newId, const std::string& oldId) const;
    Result<void> deleteRef(const Context& ctx, const std::string& dir, const std::string& ref,
                           const std::string& oldId) const;
    // Refuses a new file where the tree at `tip` has something at its path (ErrAlreadyExists)
    // or a file or submodule where one of its directories would go (ErrInvalidRef).
    Result<void> checkPlace(const Context& ctx, const std::string& dir, const std::string& tip,
                            const FileChange& change) const;
    Result<void> checkUnchanged(const Context& ctx, const std::string& dir, const std::string& base,
                                const std::string& tip, const std::string& path) const;
    Result<void> convertNonBareRepo(const std::string& name, const std::string& path) const;
    void recoverBareTmp(const std::string& name) const;
    // Removes the quarantines of the repository's unfinished pushes: git removes its own on
    // every way out but a kill.
    void removeQuarantines(const std::string& name);

    Result<void> initAt(const Context& ctx, const std::string& path, const std::string& branch,
                        const std::string& format) const;
    Result<std::vector<std::string>> cachedRefs(const Context& ctx, RefLists<std::string>& cache,
                                                const std::string& repo, std::string_view prefix,
                                                std::string_view what);
    std::vector<std::string> verifyArgs() const;
    // Which of the names are branches, in one git process.
    Result<std::set<std::string>> branchesNamed(const Context& ctx, const std::string& path,
                                                const std::vector<std::string>& names) const;
    Result<gitcmd::CommitMeta> readCommitMeta(const Context& ctx, const std::string& repo,
                                              const std::string& path, const std::string& ref);
    // How the verdicts a page lacks are checked: over a few gits at once, each entering a
    // verifier's slot, or in one git under a slot the caller holds.
    enum class Verify { split, held };
    Result<std::vector<Commit>> logPage(const Context& ctx, const std::string& repo,
                                        std::string ref, int64_t count, int64_t skip,
                                        int64_t verified, Verify verify);
    // Fills the verdicts of the commits from the cache and asks git for those it lacks.
    Result<void> fillVerdicts(const Context& ctx, const std::string& repo, const std::string& path,
                              std::span<Commit> commits, Verify verify);
    // Checks the verdicts of the commits `unknown` and keeps them; the parts that failed
    // leave theirs unknown, their error returned.
    Result<void> checkVerdicts(const Context& ctx, const std::string& repo, const std::string& path,
                               const std::vector<std::string>& unknown, Verify verify);
    Result<void> archiveZstd(const Context& ctx, const std::string& path, const std::string& ref,
                             const std::string& output) const;

    config::Config cfg_;
    std::vector<std::string> env_;
    std::mutex mu_;
    // The locks start-up found too young to remove, until they are old enough.
    std::mutex startupLocksMu_;
    std::vector<FoundLock> startupLocks_;
    std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;
    // Declared before the caches: a reload they still run while the runner goes may read it.
    std::unordered_map<std::string, uint64_t> generations_;
    // Keyed by repository (and row limit), each list held with the generation it was read at.
    RefLists<std::string> branches_;
    RefLists<std::string> tags_;
    RefLists<std::string> tagRevs_;
    RefLists<BranchInfo> branchRows_;
    RefLists<TagInfo> tagRows_;
    // Resolved commit ids under repository, generation and ref; a bumped generation makes
    // every older entry unreachable at once.
    util::Cache<std::string, std::string> commitIDs_;
    // Keyed by repository and full commit id (and count and skip for a log page). Verdicts
    // hold because the allowed-signers file is written only at start-up.
    util::Cache<std::string, gitcmd::CommitMeta> metas_;
    util::Cache<std::string, std::vector<Commit>> logPages_;
    util::Cache<std::string, gitcmd::SigStatus> verdicts_;
    // The gits checking signature verdicts at once: a page's split in parts and background
    // checks of the pages after those just shown.
    Admission verifySlots_{SlotRule(8)};
    // The checks running, by repository and the commits they check: their callers share them.
    util::Cache<std::string, bool> verdictChecks_{64, 64 << 10, [](bool) { return 1; }};
    // The background checks running, by repository, each with the page to check after its
    // own; ended when the runner goes.
    struct Prefetches {
        struct Page {
            std::string ref;
            int64_t count;
            int64_t skip;
            int64_t verified;
        };
        std::mutex mu;
        std::condition_variable idle;
        std::map<std::string, std::optional<Page>> running;
        std::pair<Context, CancelFunc> stopping = WithCancel(Context::Background());
    };
    Prefetches prefetch_;
    Admission archiveSlots_;
    mutable gitcmd::FetchRoom fetchRoom_;
    mutable RepoHolds holds_;
};

// The runner made once at start-up.
std::unique_ptr<Git> New(const config::Config& cfg);

}  // namespace vq::gitcmd
