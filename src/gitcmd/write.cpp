/*
 * Changes repositories by running git commands: it commits single-file edits and creates, deletes
 * and renames branches and tags. Each public operation checks its names first, then does its work
 * inside writeOp, which holds the repository's lock and drops the cached references afterwards. A
 * file change fills a temporary index from the branch tip, alters it, writes a tree and a signed
 * commit, and moves the branch as the last step. Branch updates and all deletions hand git the
 * value read earlier, so a reference that moved in between comes back as ErrRefChanged instead of
 * being overwritten.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/crashpoint.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "gitcmd/git.hpp"
#include "gitcmd/internal.hpp"

namespace vq::gitcmd {

namespace {

// "what %q: %w".
Error Labeled(std::string_view what, std::string_view value, const Error& err) {
    return Error::Wrapped(fmt::format("{} {}: {}", what, Quote(value), err.Message()), err);
}

// Wraps ErrInvalidRef, so a caller that tests for that error handles a bad path just as it handles
// a bad branch name.
Error BadFilePath() {
    return Error::Wrapped(fmt::format("{}: file path", ErrInvalidRef.Message()), ErrInvalidRef);
}

// git cuts a commit message at its first NUL byte.
Result<void> CheckMessage(std::string_view message) {
    if (message.find('\0') == std::string_view::npos) return {};
    return Fail(
        Error::Wrapped(fmt::format("{}: commit message holds a NUL byte", ErrInvalidRef.Message()),
                       ErrInvalidRef));
}

// The form in which ls-tree prints a mode, such as "100644" or "040000". An empty string fails the
// length test.
bool IsOctalMode(std::string_view mode) {
    if (mode.size() != 6) return false;
    for (char c : mode) {
        if (c < '0' || c > '7') return false;
    }
    return true;
}

bool Contains(std::string_view text, std::string_view piece) {
    return text.find(piece) != std::string_view::npos;
}

// Whether git's refusal says the reference moved or is being moved by someone else.
bool isRefRaceError(const Error& err) {
    // These are pieces of git's untranslated messages, so the match depends on git writing
    // English. A refusal worded differently stays an ordinary error in RefMoved.
    const auto& text = err.Message();
    return Contains(text, "but expected") || Contains(text, "cannot lock ref") ||
           Contains(text, "reference already exists");
}

// The outcome of an update-ref: a refusal because the reference moved is ErrRefChanged.
Result<void> RefMoved(const std::string& ref, const Output& output) {
    if (!output.err) return {};
    if (isRefRaceError(output.err)) return Fail(QuotedError(ref, ErrRefChanged));
    return Fail(output.err);
}

std::vector<std::string> identEnv(const std::string& authorName, const std::string& authorEmail,
                                  const std::string& committerName,
                                  const std::string& committerEmail) {
    return {"GIT_AUTHOR_NAME=" + authorName, "GIT_AUTHOR_EMAIL=" + authorEmail,
            "GIT_COMMITTER_NAME=" + committerName, "GIT_COMMITTER_EMAIL=" + committerEmail};
}

std::string TempRoot() {
    const char* dir = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset; otherwise the path built from it would start
    // at the file system's root.
    return dir && *dir ? dir : "/tmp";
}

// A new private directory "vq-WORD-DIGITS" in the system's temporary directory.
Result<std::string> MakeTempDir(std::string_view word) {
    std::string root = TempRoot();
    // mkdir itself is the test for a free name: it fails with EEXIST when the name is taken, and
    // the loop draws another number. Any other error ends the loop at once, and so does EEXIST
    // when attempt has reached 10000.
    for (int attempt = 0;; ++attempt) {
        uint32_t number = 0;
        FillRandom(&number, sizeof number);
        std::string path = fmt::format("{}/vq-{}-{}", root, word, number);
        if (::mkdir(path.c_str(), 0700) == 0) return path;
        if (errno != EEXIST || attempt >= 10000) return Fail(PathError("mkdir", path, errno));
    }
}

}  // namespace

// Lends body a fresh directory and removes it with its contents once body returns, on success and
// on failure alike. Nothing that outlives the call may refer to the path.
Result<void> Git::withTempDir(std::string_view word, const DirFunc& body) const {
    auto dir = TRY(MakeTempDir(word));
    CrashPoint("scratch-dir");
    auto result = body(dir);
    std::error_code ignored;
    // With an error_code, remove_all reports failure there instead of throwing, so a clean-up that
    // fails does not replace body's result.
    std::filesystem::remove_all(dir, ignored);
    return result;
}

// Runs body under the repository's lock, so what body reads about a reference still holds against
// other writers that come through here. A push handled by git itself does not take this lock,
// which is why the updates also pass the expected old value. The cache is dropped before the guard
// is released, so the next writer does not start from old entries.
Result<void> Git::writeOp(const std::string& repo, const DirFunc& body) {
    auto dir = TRY(repoDir(repo));
    std::lock_guard guard(lock(repo));
    auto done = body(dir);
    // Even a failed write may have moved a reference before it stopped.
    InvalidateRefCache(repo);
    return done;
}

// Runs a git command against an index file inside tmp, leaving the repository's own index alone.
// Calls that share a tmp share that index, which is how readTree, update-index and writeTree build
// on each other. The work tree is tmp as well, so no checked-out files come into play.
Output Git::idx(const Context& ctx, const std::string& dir, const std::string& tmp,
                std::optional<std::string_view> input, const std::vector<std::string>& args,
                int64_t maxData) const {
    std::vector<std::string> all = {"--work-tree=" + tmp, "-C", dir};
    all.insert(all.end(), args.begin(), args.end());
    return run(ctx, all, {"GIT_INDEX_FILE=" + JoinPath({tmp, "index"})}, input, 0,
               {.maxData = maxData});
}

// Loads the whole tree of treeish into the temporary index. Without this step the index is empty,
// and writeTree would produce a tree that holds just the paths added since.
Result<void> Git::readTree(const Context& ctx, const std::string& dir, const std::string& tmp,
                           const std::string& treeish) const {
    return Check(idx(ctx, dir, tmp, std::nullopt, {"read-tree", "--end-of-options", treeish}));
}

// Stores the temporary index as tree objects and gives the id of the top one, without the line
// feed git prints after it.
Result<std::string> Git::writeTree(const Context& ctx, const std::string& dir,
                                   const std::string& tmp) const {
    auto output = idx(ctx, dir, tmp, std::nullopt, {"write-tree"});
    if (output.err) return Fail(output.err);
    return std::string(TrimSpace(output.out));
}

// Takes the first field of a listing such as "100755 blob ID<TAB>run.sh", here "100755". A path
// that is not there and a git command that fails both give an empty string, so the caller cannot
// tell them apart.
std::string Git::treeFileMode(const Context& ctx, const std::string& dir,
                              const std::string& treeish, const std::string& path) const {
    auto output = run(ctx, {"-C", dir, "ls-tree", "--end-of-options", treeish, "--", path});
    if (output.err) return "";
    auto mode = field(Fields(output.out), 0);
    return IsOctalMode(mode) ? mode : "";
}

// Keeps a branch and a tag from sharing a name, which would make the short name ambiguous to git.
// It looks on the other side from kind: for a new branch "v1" it searches the tags and fails with
// ErrTagExists.
Result<void> Git::refuseShadow(const Context& ctx, const std::string& dir, const std::string& name,
                               std::string_view kind) const {
    const bool branch = kind == "branch";
    const std::string other = TRY(exactRef(ctx, dir, branch ? TagPrefix : BranchPrefix, name));
    if (other.empty()) return {};
    return Fail(Labeled(branch ? "tag" : "branch", name, branch ? ErrTagExists : ErrBranchExists));
}

// Writes the content as a blob and returns its id. No reference leads to the blob yet, so if a
// later step fails it is just an unused object that git can prune.
Result<std::string> Git::hashObject(const Context& ctx, const std::string& dir,
                                    const std::string& content) const {
    auto output = run(ctx, {"-C", dir, "hash-object", "-w", "--stdin"}, {}, content);
    if (output.err) return Fail(output.err);
    return std::string(TrimSpace(output.out));
}

// These are options of git itself, not of a subcommand, so they must stand before "commit-tree" or
// "tag" in the argument list. Callers therefore start from this list and append the rest.
std::vector<std::string> Git::signArgs() const {
    return {"-c", "gpg.format=ssh", "-c", "user.signingKey=" + cfg_.SSHHostKeyPath};
}

// Creates a signed commit object and returns its id without moving any reference; updateRef has to
// follow for the commit to show on a branch. An empty parent makes a root commit.
Result<std::string> Git::commitTree(const Context& ctx, const std::string& dir,
                                    const std::string& tree, const std::string& parent,
                                    const std::string& message, const std::string& authorName,
                                    const std::string& authorEmail,
                                    const std::string& committerName,
                                    const std::string& committerEmail) const {
    auto args = signArgs();
    args.insert(args.end(), {"-C", dir, "commit-tree", "-S", tree});
    if (!parent.empty()) args.insert(args.end(), {"-p", parent});
    // On standard input rather than as "-m": one argument may hold no more than 128 KiB. "-m"
    // would end the message with a line feed; the input then must too.
    std::string input = message;
    // "Fix" is sent as "Fix\n", "Fix\n" goes unchanged, and an empty message stays empty.
    if (!input.empty() && input.back() != '\n') input += '\n';
    auto output =
        run(ctx, args, identEnv(authorName, authorEmail, committerName, committerEmail), input);
    if (output.err) return Fail(Wrap(output.err, "commit-tree"));
    return std::string(TrimSpace(output.out));
}

// git moves ref to newId only if it still holds oldId. An empty oldId, as EditFile passes for a
// branch it is about to make, demands that the reference not exist yet.
Result<void> Git::updateRef(const Context& ctx, const std::string& dir, const std::string& ref,
                            const std::string& newId, const std::string& oldId) const {
    return RefMoved(ref, run(ctx, {"-C", dir, "update-ref", ref, newId, oldId}));
}

// Deletions pass the value the caller read too, so a push that lands between the read and
// the deletion is reported instead of being thrown away.
Result<void> Git::deleteRef(const Context& ctx, const std::string& dir, const std::string& ref,
                            const std::string& oldId) const {
    return RefMoved(ref, run(ctx, {"-C", dir, "update-ref", "-d", ref, oldId}));
}

// Checks that a new path can be added to the tip: nothing may exist at the path, and each
// directory on the way must be a directory or be absent. For "docs/api/x.md", a file named "docs"
// at the tip is refused, while a missing "docs" is fine.
Result<void> Git::checkPlace(const Context& ctx, const std::string& dir, const std::string& tip,
                             const FileChange& change) const {
    // A branch that does not exist yet holds nothing to collide with.
    if (tip.empty()) return {};
    // The directories the path goes through.
    std::set<std::string> directories;
    // Collects each prefix that ends before a slash: "docs/api/x.md" gives "docs" and "docs/api",
    // and "x.md" gives none.
    for (size_t slash = change.Path.find('/'); slash != std::string::npos;
         slash = change.Path.find('/', slash + 1)) {
        directories.insert(change.Path.substr(0, slash));
    }
    // The path and its directories in one git process; "-t" lists a directory even where a
    // longer path takes the listing into it, which then lists what it holds too.
    std::vector<std::string> args = {"--literal-pathspecs", "-C", dir,  "ls-tree",  "-t", "-z",
                                     "--end-of-options",    tip,  "--", change.Path};
    args.insert(args.end(), directories.begin(), directories.end());
    auto output = run(ctx, args);
    if (output.err) return Fail(output.err);
    // "MODE TYPE ID<TAB>PATH", each entry ended by a NUL byte.
    for (const std::string& entry : Split(output.out, '\0')) {
        // "-z" also turns off git's quoting of unusual characters, so the part after the tab can
        // be compared with the path byte for byte. A piece without a tab, such as an empty one
        // after the last NUL, is passed over.
        const auto tab = entry.find('\t');
        if (tab == std::string::npos) continue;
        const std::string path = entry.substr(tab + 1);
        // This comes before the type is looked at, so a directory at the wanted path is refused
        // just as a file is.
        if (path == change.Path) return Fail(Labeled("path", change.Path, ErrAlreadyExists));
        // The file being moved goes in the same commit, so its path may become a directory.
        if (!directories.contains(path) || path == change.OldPath) continue;
        // The second field is the type. A symbolic link is listed as "blob" and a submodule as
        // "commit", so neither can serve as a directory.
        if (field(Fields(entry.substr(0, tab)), 1) == "tree") continue;
        return Fail(Error::Wrapped(
            fmt::format("{}: {} is not a directory", ErrInvalidRef.Message(), Quote(path)),
            ErrInvalidRef));
    }
    return {};
}

// Lets a save based on an older commit go ahead when the file itself is the same at base and tip,
// so commits that touched other files do not block it. Equal object ids mean equal content. A file
// missing at either end counts as changed, and the error carries the tip.
Result<void> Git::checkUnchanged(const Context& ctx, const std::string& dir,
                                 const std::string& base, const std::string& tip,
                                 const std::string& path) const {
    auto atBase = TRY(objectInfo(ctx, dir, base, path));
    auto atTip = TRY(objectInfo(ctx, dir, tip, path));
    if (atBase && !atBase->id.empty() && atTip && atBase->id == atTip->id) return {};
    return Fail(NewStaleError(tip));
}

// Writes one file as one commit and returns the commit's id. An empty OldPath means a new file, an
// OldPath equal to Path an edit in place, and a different one a move. An empty base skips the test
// for changes made since the caller read the file.
Result<std::string> Git::EditFile(const Context& ctx, const std::string& repo,
                                  const std::string& branch, const std::string& base,
                                  const FileChange& change) {
    if (!ValidRef(branch) || (!base.empty() && !ValidRef(base))) {
        return Fail(QuotedError(branch, ErrInvalidRef));
    }
    if (!ValidPath(change.Path) || (!change.OldPath.empty() && !ValidPath(change.OldPath))) {
        return Fail(BadFilePath());
    }
    TRY(CheckMessage(change.Message));
    std::string commit;
    TRY(writeOp(repo, [&](const std::string& dir) -> Result<void> {
        const std::string ref = std::string(BranchPrefix) + branch;
        // Read under the lock, and used from here on as the tree to start from, the commit's
        // parent and the expected old value. Reading it again further down could mix two states of
        // the branch.
        std::string tip = TRY(exactRef(ctx, dir, BranchPrefix, branch));
        // An edit or a move needs a file that exists, so only a new file may start a branch.
        if (tip.empty() && !change.OldPath.empty()) {
            return Fail(Labeled("branch", branch, ErrNotFound));
        }
        // The save makes the branch.
        if (tip.empty() && !PlainRefName(branch)) return Fail(QuotedError(branch, ErrInvalidRef));
        // Applies only when the branch is being made; one that already shares its name with a tag
        // can still be edited.
        if (tip.empty()) TRY(refuseShadow(ctx, dir, branch, "branch"));
        // A new file has no earlier version to compare, so base plays no part there; checkPlace
        // finds a collision at the tip instead.
        if (!base.empty() && base != tip && !change.OldPath.empty()) {
            TRY(checkUnchanged(ctx, dir, base, tip, change.OldPath));
        }
        // The mode the old path has at the tip; empty when it is not there (a file deleted
        // meanwhile is written anew).
        std::string kept;
        if (!change.OldPath.empty()) {
            kept = treeFileMode(ctx, dir, tip, change.OldPath);
            // A directory or a submodule: update-index would take the new blob as the entry.
            if (kept == "040000" || kept == "160000") {
                return Fail(Labeled("file", change.OldPath, ErrNotFound));
            }
        }
        // A path the tip does not hold is a new file, whose directories may be files there.
        if (change.OldPath != change.Path || kept.empty()) TRY(checkPlace(ctx, dir, tip, change));
        // The index is built from scratch for each edit, and the branch moves in the last line of
        // the body. A failure before that leaves the branch where it was.
        return withTempDir("edit", [&](const std::string& tmp) -> Result<void> {
            if (!tip.empty()) TRY(readTree(ctx, dir, tmp, tip));
            // Keeping the mode lets an executable stay "100755" after an edit or a move. A new
            // file gets "100644".
            std::string mode = kept.empty() ? "100644" : kept;
            // The old path must leave the index before the new one enters. When "notes" moves to
            // "notes/a.md", git would otherwise refuse the new entry, because "notes" cannot be
            // both a file and a directory.
            if (!change.OldPath.empty() && change.OldPath != change.Path) {
                TRY(Check(idx(ctx, dir, tmp, std::nullopt,
                              {"update-index", "--force-remove", "--", change.OldPath})));
            }
            std::string blob = TRY(hashObject(ctx, dir, change.Content));
            // The argument reads "100644,ID,docs/x.md". git takes everything after the second
            // comma as the path, so a path may contain commas itself.
            TRY(Check(idx(
                ctx, dir, tmp, std::nullopt,
                {"update-index", "--add", "--cacheinfo", mode + "," + blob + "," + change.Path})));
            std::string tree = TRY(writeTree(ctx, dir, tmp));
            commit = TRY(commitTree(ctx, dir, tree, tip, change.Message, change.AuthorName,
                                    change.AuthorEmail, change.AuthorName, change.AuthorEmail));
            // If a push has moved the branch since tip was read, this fails with ErrRefChanged and
            // the new commit stays unreferenced.
            return updateRef(ctx, dir, ref, commit, tip);
        });
    }));
    // Reached only when writeOp succeeded, so the id returned is one the branch was moved to.
    return commit;
}

// Follows the same course as EditFile, but the branch and the file must both exist. git stores no
// empty directories, so deleting the last file of a directory makes the directory vanish from the
// tree too.
Result<std::string> Git::DeleteFile(const Context& ctx, const std::string& repo,
                                    const std::string& branch, const std::string& base,
                                    const std::string& path, const std::string& message,
                                    const std::string& authorName, const std::string& authorEmail) {
    if (!ValidRef(branch) || (!base.empty() && !ValidRef(base))) {
        return Fail(QuotedError(branch, ErrInvalidRef));
    }
    if (!ValidPath(path)) return Fail(BadFilePath());
    TRY(CheckMessage(message));
    std::string commit;
    TRY(writeOp(repo, [&](const std::string& dir) -> Result<void> {
        const std::string ref = std::string(BranchPrefix) + branch;
        std::string tip = TRY(exactRef(ctx, dir, BranchPrefix, branch));
        if (tip.empty()) return Fail(Labeled("branch", branch, ErrNotFound));
        auto info = TRY(objectInfo(ctx, dir, tip, path));
        // Without the type test, a directory or a submodule would be taken for a file. Symbolic
        // links are blobs and can be deleted here.
        if (!info || info->type != "blob") return Fail(Labeled("file", path, ErrNotFound));
        if (!base.empty() && base != tip) TRY(checkUnchanged(ctx, dir, base, tip, path));
        return withTempDir("del", [&](const std::string& tmp) -> Result<void> {
            TRY(readTree(ctx, dir, tmp, tip));
            TRY(Check(
                idx(ctx, dir, tmp, std::nullopt, {"update-index", "--force-remove", "--", path})));
            std::string tree = TRY(writeTree(ctx, dir, tmp));
            commit = TRY(commitTree(ctx, dir, tree, tip, message, authorName, authorEmail,
                                    authorName, authorEmail));
            return updateRef(ctx, dir, ref, commit, tip);
        });
    }));
    return commit;
}

// Points a new branch at the commit that from resolves to. The name is held to PlainRefName, the
// rule this code applies to names it creates.
Result<void> Git::CreateBranch(const Context& ctx, const std::string& repo, const std::string& name,
                               const std::string& from) {
    if (!PlainRefName(name)) return Fail(QuotedError(name, ErrInvalidRef));
    // Any revision a link may name (a branch, a tag, a commit id, "main~1"), read by the one
    // rule of ResolveCommit.
    if (!ValidRequestRef(from)) return Fail(QuotedError(from, ErrInvalidRef));
    return writeOp(repo, [&](const std::string& dir) -> Result<void> {
        std::string id = TRY(ResolveCommit(ctx, repo, from));
        // This gives the clear error in the usual case. A branch pushed after this test is caught
        // by updateRef, whose empty old value demands that the reference be absent.
        if (!TRY(exactRef(ctx, dir, BranchPrefix, name)).empty()) {
            return Fail(Labeled("branch", name, ErrAlreadyExists));
        }
        TRY(refuseShadow(ctx, dir, name, "branch"));
        auto result = updateRef(ctx, dir, "refs/heads/" + name, id, "");
        InvalidateRefCache(repo);
        return result;
    });
}

// Accepts a name that passes ValidRef, without the PlainRefName test for new names, so a branch
// made by other means can be removed too.
Result<void> Git::DeleteBranch(const Context& ctx, const std::string& repo,
                               const std::string& name) {
    if (!ValidRef(name)) return Fail(QuotedError(name, ErrInvalidRef));
    return writeOp(repo, [&](const std::string& dir) -> Result<void> {
        const std::string ref = std::string(BranchPrefix) + name;
        const std::string id = TRY(exactRef(ctx, dir, BranchPrefix, name));
        if (id.empty()) return Fail(Labeled("branch", name, ErrNotFound));
        auto result = deleteRef(ctx, dir, ref, id);
        InvalidateRefCache(repo);
        return result;
    });
}

// Creates the new reference, calls moved, then deletes the old reference. The callback runs with
// the repository's lock held and while both branches exist; if it fails, the new branch is taken
// back and its error is returned.
Result<void> Git::RenameBranch(const Context& ctx, const std::string& repo,
                               const std::string& oldName, const std::string& newName,
                               const std::function<Result<void>()>& moved) {
    if (!ValidRef(oldName) || !PlainRefName(newName)) return Fail(ErrInvalidRef);
    return writeOp(repo, [&](const std::string& dir) -> Result<void> {
        const std::string oldRef = std::string(BranchPrefix) + oldName;
        const std::string id = TRY(exactRef(ctx, dir, BranchPrefix, oldName));
        if (id.empty()) return Fail(Labeled("branch", oldName, ErrNotFound));
        // Renaming a branch to its own name ends here too, since that name is found to exist.
        if (!TRY(exactRef(ctx, dir, BranchPrefix, newName)).empty()) {
            return Fail(Labeled("branch", newName, ErrAlreadyExists));
        }
        TRY(refuseShadow(ctx, dir, newName, "branch"));
        // The new name comes first, so a failure in between leaves both branches, never none.
        const std::string newRef = "refs/heads/" + newName;
        if (auto created = updateRef(ctx, dir, newRef, id, ""); !created) {
            InvalidateRefCache(repo);
            return created;
        }
        // An empty moved counts as success, so a caller with nothing to record can leave it out.
        if (auto recorded = moved ? moved() : Result<void>{}; !recorded) {
            // Removes the new branch only if it still holds id, so commits pushed to it meanwhile
            // are kept. A failure here is logged, because the caller needs the callback's error
            // more.
            if (auto undone = deleteRef(ctx, dir, newRef, id); !undone) {
                vq::Log("[git] rename {} in {}: remove {}: {}", Quote(oldName), repo,
                        Quote(newName), undone.error());
            }
            InvalidateRefCache(repo);
            return recorded;
        }
        // If the old branch gained a commit since id was read, git refuses the deletion. The
        // caller then gets ErrRefChanged and both branches remain.
        auto result = deleteRef(ctx, dir, oldRef, id);
        InvalidateRefCache(repo);
        return result;
    });
}

// Makes a lightweight tag when message is empty, and an annotated, signed one otherwise.
Result<void> Git::CreateTag(const Context& ctx, const std::string& repo, const std::string& name,
                            const std::string& target, const std::string& message,
                            const std::string& taggerName, const std::string& taggerEmail) {
    if (!PlainRefName(name)) return Fail(QuotedError(name, ErrInvalidRef));
    // As a new branch's source: any revision a link may name.
    if (!ValidRequestRef(target)) return Fail(QuotedError(target, ErrInvalidRef));
    // git would store it, and every reader of the tag would cut the message there.
    if (message.find('\0') != std::string::npos) return Fail("tag message holds a NUL byte");
    return writeOp(repo, [&](const std::string& dir) -> Result<void> {
        // The name is turned into an id first, so the tag stays on the commit found here even if
        // target is a branch that moves on.
        const std::string commit = TRY(ResolveCommit(ctx, repo, target));
        TRY(refuseShadow(ctx, dir, name, "tag"));
        Output output;
        // A lightweight tag is a plain reference with no object of its own, so taggerName and
        // taggerEmail go unused.
        if (message.empty()) {
            output = run(ctx, {"-C", dir, "tag", "--end-of-options", name, commit});
        } else {
            // On standard input, as a commit's message is, and kept as written: git's default
            // clean-up would drop every line that begins with "#", a Markdown heading among
            // them. The signature follows the message, so it must end its last line.
            auto args = signArgs();
            args.insert(args.end(), {"-C", dir, "tag", "-s", "--cleanup=verbatim", "-F", "-",
                                     "--end-of-options", name, commit});
            std::string input = message;
            // The message is not empty in this branch, so back() has a character to read.
            if (input.back() != '\n') input += '\n';
            output =
                run(ctx, args, identEnv(taggerName, taggerEmail, taggerName, taggerEmail), input);
        }
        if (!output.err) {
            InvalidateRefCache(repo);
            return {};
        }
        // No lookup for a tag of this name comes first, unlike for branches; git's own refusal is
        // recognised by its text and turned into ErrAlreadyExists.
        if (Contains(output.err.Message(), "already exists")) {
            return Fail(Labeled("tag", name, ErrAlreadyExists));
        }
        return Fail(asBadRef(target, output.err));
    });
}

// update-ref compares id with what the reference itself stores. For an annotated tag that is the
// tag object, not the commit it points to.
Result<void> Git::DeleteTag(const Context& ctx, const std::string& repo, const std::string& name) {
    if (!ValidRef(name)) return Fail(QuotedError(name, ErrInvalidRef));
    return writeOp(repo, [&](const std::string& dir) -> Result<void> {
        const std::string ref = std::string(TagPrefix) + name;
        const std::string id = TRY(exactRef(ctx, dir, TagPrefix, name));
        if (id.empty()) return Fail(Labeled("tag", name, ErrNotFound));
        auto result = deleteRef(ctx, dir, ref, id);
        InvalidateRefCache(repo);
        return result;
    });
}

}  // namespace vq::gitcmd
