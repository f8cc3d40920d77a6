/*
 * Creates bare repositories and answers questions about their references by running git and
 * reading its output. Name lists and resolved commit ids are cached against a generation counter
 * kept per repository: a reader takes the counter before its git process starts, and whoever
 * changes references raises it once the change is made, so an answer read too early is not served
 * as current. Init, SetObjectFormat and EnsureBare hold the repository's lock while they work.
 * DefaultBranch rests on IsBranch, which asks the cached list first and git only when the list
 * cannot settle it.
 */
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/crashpoint.hpp"
#include "base/log.hpp"
#include "gitcmd/git.hpp"
#include "gitcmd/internal.hpp"

namespace vq::gitcmd {

namespace {

bool Contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Result<void> Git::initAt(const Context& ctx, const std::string& path, const std::string& branch,
                         const std::string& format) const {
    std::vector<std::string> args = {"init", "--bare", "--initial-branch=" + branch};
    // An empty format adds no option, which leaves the choice to git's own default.
    if (!format.empty()) args.push_back("--object-format=" + format);
    args.push_back(path);
    return Check(run(ctx, args));
}

Result<void> Git::Init(const Context& ctx, const std::string& repo, std::string branch,
                       const std::string& format) {
    auto path = TRY(repoDir(repo));
    if (branch.empty()) branch = "main";
    if (!PlainRefName(branch)) return Fail(QuotedError(branch, ErrInvalidRef));
    if (!format.empty() && !Contains(ObjectFormats, format)) {
        return Fail(QuotedError(format, ErrUnknownObjectFormat));
    }
    std::lock_guard guard(lock(repo));
    // Made aside and moved in whole: git makes the directory before it refuses a branch name,
    // and a failure must leave nothing that a later start would take for a repository.
    const std::string slot = TRY(trashSlot());
    // The slot has to be on the same filesystem as the final path, because rename cannot move a
    // directory across filesystems.
    const std::string fresh = JoinPath({slot, BasePath(path)});
    auto made = initAt(ctx, fresh, branch, format);
    CrashPoint("repo-init");
    // Renaming onto a directory that has entries fails, so a repository already at this path is
    // kept and the caller gets the error.
    if (made && ::rename(fresh.c_str(), path.c_str()) != 0) {
        made = Fail(PathError("rename", fresh, errno));
    }
    // The slot goes after success and failure alike. A failed removal is only logged, since it
    // does not change whether the repository was made.
    if (auto removed = removeTree(slot); !removed) {
        vq::Log("[git] init {}: {}", repo, removed.error());
    }
    // The name may have belonged to an earlier repository, whose cached lists must not be served
    // for this one.
    InvalidateRefCache(repo);
    return made;
}

Result<std::string> Git::ObjectFormat(const Context& ctx, const std::string& repo) {
    auto path = TRY(repoDir(repo));
    auto output = line(ctx, {"-C", path, "rev-parse", "--show-object-format"});
    if (output.err) return Fail(output.err);
    return output.out;
}

// Replaces a repository that has no references with a fresh one in the given format, its HEAD on
// the same branch. Nothing else is carried over from the old directory.
Result<void> Git::SetObjectFormat(const Context& ctx, const std::string& repo,
                                  const std::string& format) {
    namespace fs = std::filesystem;
    auto path = TRY(repoDir(repo));
    if (!Contains(ObjectFormats, format)) return Fail(QuotedError(format, ErrUnknownObjectFormat));
    std::lock_guard guard(lock(repo));

    // One row is enough to tell that the repository is not empty.
    auto refs = line(ctx, {"-C", path, "for-each-ref", "--count=1", "--format=%(refname)"});
    if (refs.err) return Fail(refs.err);
    if (!refs.out.empty()) return Fail(ErrRepoNotEmpty);
    auto head = line(ctx, {"-C", path, "symbolic-ref", "HEAD"});
    if (head.err) return Fail(head.err);
    if (!HasPrefix(head.out, BranchPrefix))
        return Fail("HEAD names no branch: {}", Quote(head.out));

    std::string fresh = path + ".reinit";
    std::string old = path + ".old";
    std::error_code ignored;
    // Leftovers of an interrupted change would block the renames below. They are cleared only
    // after git has answered from the repository itself: after a stop between the two renames the
    // ".old" directory is the only copy, and the missing path then makes the calls above fail
    // before it is touched.
    fs::remove_all(fresh, ignored);
    fs::remove_all(old, ignored);
    TRY(initAt(ctx, fresh, head.out.substr(BranchPrefix.size()), format));
    std::error_code ec;
    fs::rename(path, old, ec);
    if (ec) {
        fs::remove_all(fresh, ignored);
        return Fail(PathError("rename", path, ec.value()));
    }
    fs::rename(fresh, path, ec);
    if (ec) {
        int failure = ec.value();
        // Puts the old repository back under its name. The error reported is that of the rename
        // that failed first, whatever becomes of this one.
        fs::rename(old, path, ignored);
        return Fail(PathError("rename", fresh, failure));
    }
    // The new repository is in place: a leftover copy is only litter, which the next change
    // of format clears before it starts.
    if (auto removed = removeTree(old); !removed) {
        vq::Log("[git] set object format of {}: {}", repo, removed.error());
    }
    return {};
}

Result<void> Git::EnsureBare(const Context& ctx, const std::string& repo) {
    auto path = TRY(repoDir(repo));
    std::lock_guard guard(lock(repo));
    std::string file = JoinPath({path, "config"});
    // git exits with an error when the key is not set, so an error here means "write it", just as
    // a value other than "true" does.
    auto current = line(ctx, {"config", "--file", file, "--get", "core.bare"});
    if (!current.err && current.out == "true") return {};
    return Check(run(ctx, {"config", "--file", file, "core.bare", "true"}));
}

// Lists the references under the prefix with the prefix cut off, so "refs/heads/dev/x" becomes
// "dev/x", and stops at kMaxRefNames. The key is the repository alone, so each prefix needs a
// cache of its own. The read may outlive this call and holds prefix and what as views: they must
// point at storage that lasts, as the literals passed by Branches and Tags do.
Result<std::vector<std::string>> Git::cachedRefs(const Context& ctx, RefLists<std::string>& cache,
                                                 const std::string& repo, std::string_view prefix,
                                                 std::string_view what) {
    auto path = TRY(repoDir(repo));
    // The generation is taken before git starts. If a push lands during the read, the entry
    // carries the older number and the next caller reads again.
    auto names = TRY(cache.Get(
        ctx, repo, RefGeneration(repo),
        [this, path, prefix, what](const Context& ctx) -> Result<std::vector<std::string>> {
            auto output =
                text(ctx, {"-C", path, "for-each-ref", "--count=" + std::to_string(kMaxRefNames),
                           "--format=%(refname)", std::string(prefix)});
            if (output.err) return Fail(Wrap(output.err, what));
            auto names = splitLines(output.out);
            for (auto& name : names) name.erase(0, prefix.size());
            return names;
        }));
    return *names;
}

Result<std::vector<std::string>> Git::Branches(const Context& ctx, const std::string& repo) {
    return cachedRefs(ctx, branches_, repo, "refs/heads/", "branches");
}

Result<std::vector<std::string>> Git::Tags(const Context& ctx, const std::string& repo) {
    return cachedRefs(ctx, tags_, repo, "refs/tags/", "tags");
}

// Gives each tag in a spelling that RevCandidates resolves to the tag and not to a branch of the
// same name. The inner call to Tags takes its generation after this one, so its list is never
// older than the entry claims.
Result<std::vector<std::string>> Git::TagRevs(const Context& ctx, const std::string& repo) {
    auto path = TRY(repoDir(repo));
    auto read = [this, repo, path](const Context& ctx) -> Result<std::vector<std::string>> {
        auto names = TRY(Tags(ctx, repo));
        const auto branches = TRY(branchesNamed(ctx, path, names));
        for (auto& name : names) {
            name = TagRev(name, branches.contains(name));
        }
        return names;
    };
    auto revs = TRY(tagRevs_.Get(ctx, repo, RefGeneration(repo), std::move(read)));
    return *revs;
}

void Git::InvalidateRefCache(const std::string& repo) {
    std::lock_guard guard(mu_);
    // Call this after the references have changed: raised earlier, a read that still sees the old
    // state would be stored as current.
    ++generations_[repo];
}

uint64_t Git::RefGeneration(const std::string& repo) {
    std::lock_guard guard(mu_);
    // Looking up an unknown repository inserts it with generation 0, so even this read changes the
    // map and needs the mutex.
    return generations_[repo];
}

// The order decides what a short name means: for "v1" the branch, then the tag, then "v1" as git
// reads it. A branch thus wins over a tag, the reverse of git's own rule. A full reference or
// object id has a single reading.
std::vector<std::string> RevCandidates(const std::string& ref) {
    if (HasPrefix(ref, "refs/") || IsFullObjectID(ref)) return {ref};
    return {std::string(BranchPrefix) + ref, std::string(TagPrefix) + ref, ref};
}

// A branch whose own name starts with "refs/" or looks like a full object id would be taken
// literally, so it gets the prefix.
std::string BranchRev(std::string_view name) {
    const std::string rev(name);
    if (RevCandidates(rev).size() == 1) return std::string(BranchPrefix) + rev;
    return rev;
}

// The prefix is also needed when a branch shares the name, since RevCandidates tries the branch
// first.
std::string TagRev(std::string_view name, bool alsoBranch) {
    const std::string rev(name);
    if (alsoBranch || RevCandidates(rev).size() == 1) return std::string(TagPrefix) + rev;
    return rev;
}

Result<std::string> Git::ResolveCommit(const Context& ctx, const std::string& repo,
                                       const std::string& ref) {
    auto path = TRY(repoDir(repo));
    if (!ValidRequestRef(ref)) return Fail(QuotedError(ref, ErrInvalidRef));
    const std::string key = fmt::format("{}\n{}\n{}", repo, RefGeneration(repo), ref);
    // The key holds the generation, so an aged-out id may be handed out while it is read
    // again, never one from before a push.
    auto id = TRY(commitIDs_.GetOrRefresh(
        ctx, key,
        [this, path, ref](const Context& ctx) -> Result<std::string> {
            // Every reading at once, so a cold page still costs one git process; the first that
            // names a commit wins.
            std::string input;
            // The "^{commit}" suffix peels an annotated tag down to its commit, so the id printed
            // is the commit's.
            for (const auto& candidate : RevCandidates(ref)) input += candidate + "^{commit}\n";
            auto output = read(
                ctx, {"-C", path, "cat-file", "--batch-check=%(objectname) %(objecttype)"}, input);
            if (output.err) return Fail(QuotedError(ref, ErrRefNotResolved));
            for (const auto& entry : splitLines(output.out)) {
                auto parts = Fields(entry);
                // cat-file answers in input order, and a candidate that does not exist gives a
                // line ending in "missing", which is passed over here.
                if (parts.size() != 2 || parts[1] != "commit" || !IsFullObjectID(parts[0]))
                    continue;
                return parts[0];
            }
            return Fail(QuotedError(ref, ErrRefNotResolved));
        },
        [](const std::string&) { return true; }));
    return *id;
}

// A failure of any kind counts as "no". When the list could not be read at all, the question still
// goes to git for this one reference.
bool Git::IsBranch(const Context& ctx, const std::string& repo, const std::string& name) {
    if (!PlainRefName(name)) return false;
    auto names = Branches(ctx, repo);
    if (names && std::ranges::find(*names, name) != names->end()) return true;
    // Only a list cut at its cap can leave the branch out.
    if (names && names->size() < kMaxRefNames) return false;
    auto path = repoDir(repo);
    if (!path) return false;
    auto id = exactRef(ctx, *path, BranchPrefix, name);
    return id && !id->empty();
}

// An empty string means the reference does not exist; an error means git itself failed.
Result<std::string> Git::exactRef(const Context& ctx, const std::string& dir,
                                  std::string_view prefix, const std::string& name) const {
    if (!PlainRefName(name)) return std::string();
    const std::string ref = std::string(prefix) + name;
    // A pattern also lists the refs below it ("x" finds "x/y"); the ref itself sorts first.
    auto output = line(
        ctx, {"-C", dir, "for-each-ref", "--count=1", "--format=%(objectname) %(refname)", ref});
    if (output.err) return Fail(output.err);
    const auto parts = Fields(output.out);
    // With only "x/y" present, asking for "x" returns the row of "x/y", whose name differs, so the
    // answer is empty.
    if (parts.size() != 2 || parts[1] != ref) return std::string();
    return parts[0];
}

// The branch need not exist yet. A detached HEAD makes symbolic-ref fail and gives an error, while
// a HEAD that points outside the branches gives an empty name.
Result<std::string> Git::HeadBranch(const Context& ctx, const std::string& repo) {
    auto path = TRY(repoDir(repo));
    auto head = line(ctx, {"-C", path, "symbolic-ref", "HEAD"});
    if (head.err) return Fail(head.err);
    if (!HasPrefix(head.out, BranchPrefix)) return std::string();
    return head.out.substr(BranchPrefix.size());
}

std::string Git::DefaultBranch(const Context& ctx, const std::string& repo) {
    // HEAD may name a branch nobody has pushed, so it counts here only if the branch exists.
    if (auto head = HeadBranch(ctx, repo); head && IsBranch(ctx, repo, *head)) return *head;
    for (const char* name : {"main", "master"}) {
        if (IsBranch(ctx, repo, name)) return name;
    }
    auto branches = Branches(ctx, repo);
    if (!branches) return "main";
    if (!branches->empty()) return branches->front();
    // An empty repository keeps the branch its HEAD names, which the first push of it fills.
    auto head = HeadBranch(ctx, repo);
    return head && PlainRefName(*head) ? *head : "main";
}

Result<std::string> Git::ResolveRef(const Context& ctx, const std::string& repo,
                                    const std::string& ref) {
    auto path = TRY(repoDir(repo));
    if (!ValidRequestRef(ref)) return Fail(QuotedError(ref, ErrInvalidRef));
    // "--end-of-options" keeps a ref that starts with a dash from being read as an option. The
    // result is not peeled: an annotated tag gives the id of the tag object, where ResolveCommit
    // gives the commit.
    auto output = line(ctx, {"-C", path, "rev-parse", "--verify", "--end-of-options", ref});
    if (output.err || output.out.empty()) return Fail(QuotedError(ref, ErrRefNotResolved));
    return output.out;
}

bool Git::HasCommits(const Context& ctx, const std::string& repo) {
    auto path = repoDir(repo);
    if (!path) return false;
    // Only HEAD is looked at: while its branch has no commit, log fails and the answer is false,
    // even if other branches have commits.
    auto output = line(ctx, {"-C", *path, "log", "--oneline", "-1", "--"});
    return !output.err && !output.out.empty();
}

Result<void> Git::SetHead(const Context& ctx, const std::string& repo, const std::string& branch) {
    auto path = TRY(repoDir(repo));
    if (!PlainRefName(branch)) return Fail(QuotedError(branch, ErrInvalidRef));
    // symbolic-ref does not check that the branch exists, so HEAD may be pointed at one that a
    // later push creates.
    auto set = Check(run(ctx, {"-C", path, "symbolic-ref", "HEAD", "refs/heads/" + branch}));
    InvalidateRefCache(repo);
    return set;
}

}  // namespace vq::gitcmd
