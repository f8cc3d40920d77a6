#include <cstring>
#include <set>
#include <span>
#include <thread>

#include "base/admission.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "gitcmd/git.hpp"
#include "gitcmd/internal.hpp"
#include "proc/process.hpp"

namespace vq::gitcmd {

namespace {

int64_t RefLimit(int64_t limit) {
    return limit > 0 ? limit : 1000;
}

// How long a commit's patch may look for renames before it is made without them. A move of
// 1,000 packed files, each edited, finds its pairs in 0.5-0.9 s on a machine at load 17-23;
// 300 empty files deleted beside 300 new ones took git 4-17 s, re-reading the empty blob for
// each of the 90,000 pairs. What is left of the read deadline makes the patch without them.
constexpr std::chrono::milliseconds kRenameBudget{1500};

// A page's unknown signature verdicts are checked by at most this many gits at once, each
// given this many commits or more.
constexpr size_t kVerifyGits = 4;
constexpr size_t kVerifiedPerGit = 5;

// Patches of different commits made at once, each up to its data limit: views of one commit
// already share one run, but visitors may ask for many commits together.
Admission& diffSlots() {
    static Admission slots(SlotRule(4));
    return slots;
}

// The fewest bytes git's patch can take for a commit's changes, from their `diff-tree
// --name-status -z --no-renames` list: each change's "diff --git a/P b/P" line, a new file's
// mode line and a deleted file's, and an index line of ids of four or more digits (a mode
// change alone prints two mode lines instead). A rename found later joins a deleted file and
// an added one in a block of at least 62 bytes besides their names twice, 52 less than the two.
int64_t PatchFloor(std::string_view changes) {
    int64_t floor = 0;
    int64_t added = 0;
    int64_t deleted = 0;
    while (!changes.empty()) {
        const size_t statusEnd = changes.find('\0');
        const size_t pathEnd = changes.find('\0', statusEnd + 1);
        if (statusEnd == std::string_view::npos || pathEnd == std::string_view::npos) break;
        const auto name = static_cast<int64_t>(pathEnd - statusEnd - 1);
        floor += 17 + 2 * name;
        if (changes.front() == 'A') {
            floor += 21 + 17;  // "new file mode 100644", "index 0000..e69d"
            ++added;
        } else if (changes.front() == 'D') {
            floor += 25 + 17;  // "deleted file mode 100644", "index e69d..0000"
            ++deleted;
        } else {
            floor += 17;
        }
        changes.remove_prefix(pathEnd + 1);
    }
    return floor - 52 * std::min(added, deleted);
}

}  // namespace

std::vector<std::string> Git::verifyArgs() const {
    return {"-c", "gpg.format=ssh", "-c",
            "gpg.ssh.allowedSignersFile=" + cfg_.AllowedSignersPath()};
}

Result<std::vector<Commit>> Git::Log(const Context& ctx, const std::string& repo, std::string ref,
                                     int64_t count, int64_t skip) {
    return Log(ctx, repo, std::move(ref), count, skip, count);
}

Result<std::vector<Commit>> Git::Log(const Context& ctx, const std::string& repo, std::string ref,
                                     int64_t count, int64_t skip, int64_t verified) {
    return logPage(ctx, repo, std::move(ref), count, skip, verified, Verify::split);
}

Result<std::vector<Commit>> Git::logPage(const Context& ctx, const std::string& repo,
                                         std::string ref, int64_t count, int64_t skip,
                                         int64_t verified, Verify verify) {
    auto path = TRY(repoDir(repo));
    if (ref.empty()) ref = "HEAD";
    if (!ValidRequestRef(ref)) return Fail(QuotedError(ref, ErrInvalidRef));
    const bool fixed = IsFullObjectID(ref);
    const std::string key = fmt::format("{}\n{}\n{}\n{}", repo, ref, count, skip);
    // The list first and the signatures apart: each signed commit costs git two ssh-keygen
    // runs to check, so a verdict once learnt is never asked for again.
    auto read = [&]() -> Result<std::vector<Commit>> {
        auto output = text(ctx, {"-C", path, "log", "--format=%H%x00%s%x00%an%x00%ai%x00",
                                 fmt::format("--max-count={}", count),
                                 fmt::format("--skip={}", skip), "--end-of-options", ref, "--"});
        if (output.err) return Fail(Wrap(asBadRef(ref, output.err), "log " + ref));
        std::vector<Commit> commits;
        for (const auto& parts : nulRecords(output.out, 4)) {
            commits.push_back(
                {field(parts, 0), field(parts, 1), field(parts, 2), field(parts, 3), ""});
        }
        return commits;
    };
    // A page of a fixed commit never changes; one of a moving ref is read each time.
    std::vector<Commit> commits = fixed ? *TRY(logPages_.GetOrLoad(ctx, key, read)) : TRY(read());
    const size_t checked = static_cast<size_t>(std::clamp<int64_t>(verified, 0, commits.size()));
    TRY(fillVerdicts(ctx, repo, path, std::span(commits).first(checked), verify));
    return commits;
}

void Git::PrefetchLog(const std::string& repo, const std::string& ref, int64_t count,
                      int64_t skip, int64_t verified) {
    Prefetches::Page page{ref, count, skip, verified};
    // A repository's check running takes the newest page asked for after it.
    auto queued = [&] {
        auto running = prefetch_.running.find(repo);
        if (running == prefetch_.running.end()) return false;
        running->second = page;
        return true;
    };
    {
        std::lock_guard lock(prefetch_.mu);
        if (queued()) return;
    }
    // Only with a slot to spare, which it holds throughout: the pages being viewed come first.
    auto slot = verifySlots_.TryEnter(ClientOf(Context::Background()));
    if (!slot) return;
    {
        std::lock_guard lock(prefetch_.mu);
        if (queued()) return;
        prefetch_.running.emplace(repo, std::nullopt);
    }
    auto check = [this, repo, page, slot = std::move(*slot)]() mutable {
        const Context& ctx = prefetch_.stopping.first;
        for (;;) {
            (void)logPage(ctx, repo, page.ref, page.count, page.skip, page.verified,
                          Verify::held);
            std::lock_guard lock(prefetch_.mu);
            auto& next = prefetch_.running[repo];
            if (next && !ctx.Done()) {
                page = std::move(*next);
                next.reset();
                continue;
            }
            // Ended in the same hold of the lock as the look for a next page, so a page asked
            // for meanwhile is either taken up here or finds no check running and starts its
            // own (ended apart, one asked for between the two was lost). The slot goes back
            // while the runner still waits for this check.
            slot.Release();
            prefetch_.running.erase(repo);
            prefetch_.idle.notify_all();
            return;
        }
    };
    if (!StartDetached(std::move(check))) {
        std::lock_guard lock(prefetch_.mu);
        prefetch_.running.erase(repo);
        prefetch_.idle.notify_all();
    }
}

Git::~Git() {
    prefetch_.stopping.second();
    std::unique_lock lock(prefetch_.mu);
    prefetch_.idle.wait(lock, [this] { return prefetch_.running.empty(); });
}

Result<void> Git::fillVerdicts(const Context& ctx, const std::string& repo, const std::string& path,
                               std::span<Commit> commits, Verify verify) {
    auto fill = [&] {
        std::vector<std::string> unknown;
        for (auto& commit : commits) {
            if (auto verdict = verdicts_.Get(repo + "\n" + commit.Hash)) {
                commit.SigStatus = *verdict;
            } else {
                unknown.push_back(commit.Hash);
            }
        }
        return unknown;
    };
    const auto unknown = fill();
    if (unknown.empty()) return {};
    // Clients opening one page together, or following the Older link while its verdicts are
    // checked in the background, share one check.
    auto checked = verdictChecks_.GetOrLoad(ctx, repo + "\n" + Join(unknown, " "),
                                            [&]() -> Result<bool> {
                                                TRY(checkVerdicts(ctx, repo, path, unknown, verify));
                                                return true;
                                            });
    // A check too costly for now leaves its commits unchecked on this page, kept nowhere.
    if (!checked && (!TooCostly(checked.error()) || ctx.Done())) return Fail(checked.error());
    fill();
    return {};
}

Result<void> Git::checkVerdicts(const Context& ctx, const std::string& repo,
                                const std::string& path, const std::vector<std::string>& unknown,
                                Verify verify) {
    // Each check runs git's verifier twice a signature, a tenth of a second: a page's are
    // split over a few gits at once, each in a slot of its own. A check in a slot it holds
    // runs the same parts one after another: a page's twenty in one git passed the read
    // deadline on a loaded machine, and that outcome, kept, left the page unchecked.
    const size_t parts = (unknown.size() + kVerifiedPerGit - 1) / kVerifiedPerGit;
    const size_t gits = verify == Verify::held ? parts : std::min(kVerifyGits, parts);
    // Part i holds every gits-th commit from the i-th.
    auto part = [&](size_t i) {
        std::vector<std::string> hashes;
        for (size_t at = i; at < unknown.size(); at += gits) hashes.push_back(unknown[at]);
        return hashes;
    };
    std::vector<Output> outputs(gits);
    auto check = [&](size_t i) {
        std::optional<Admission::Holding> slot;
        if (verify == Verify::split) {
            auto entered = verifySlots_.Enter(ctx);
            if (!entered) {
                outputs[i].err = entered.error();
                return;
            }
            slot = std::move(*entered);
        }
        auto args = verifyArgs();
        args.insert(args.end(), {"-C", path, "log", "--no-walk=unsorted",
                                 "--format=%H%x00%G?%x00", "--end-of-options"});
        for (auto& hash : part(i)) args.push_back(std::move(hash));
        args.push_back("--");
        outputs[i] = text(ctx, args);
    };
    std::vector<std::thread> helpers;
    std::vector<size_t> refused;  // parts checked here after the first: held, or no thread
    for (size_t i = 1; i < gits; ++i) {
        if (verify == Verify::held) {
            refused.push_back(i);
            continue;
        }
        auto helper = StartThread([&check, i] { check(i); });
        if (helper) {
            helpers.push_back(std::move(*helper));
        } else {
            refused.push_back(i);
        }
    }
    check(0);
    for (size_t i : refused) check(i);
    for (auto& helper : helpers) helper.join();

    // What the parts that ended learnt is kept whatever the others gave.
    Error failed;
    for (size_t i = 0; i < gits; ++i) {
        const Output& output = outputs[i];
        if (output.err) {
            if (!failed || TooCostly(failed)) failed = Wrap(output.err, "log signatures");
            continue;
        }
        std::map<std::string, SigStatus> found;
        for (const auto& parts : nulRecords(output.out, 2)) {
            found[field(parts, 0)] = parseSigStatus(field(parts, 1));
        }
        for (const auto& hash : part(i)) {
            auto it = found.find(hash);
            verdicts_.Set(repo + "\n" + hash, it == found.end() ? parseSigStatus("") : it->second);
        }
    }
    if (failed) return Fail(failed);
    return {};
}

std::optional<RawTreeEntry> NextTreeEntry(const RawTree& tree, size_t& at) {
    // Pointers, not views' checked substrings: a listing reads 100,000 entries at a time.
    const char* const begin = tree.Bytes.data();
    const char* const end = begin + tree.Bytes.size();
    const char* const mode = begin + std::min(at, tree.Bytes.size());
    const char* space = mode;
    while (space < end && *space >= '0' && *space <= '7') ++space;
    if (space == mode || space == end || *space != ' ') return std::nullopt;
    const char* const name = space + 1;
    const auto* nul = static_cast<const char*>(std::memchr(name, '\0', end - name));
    if (nul == nullptr || nul == name || tree.IDBytes == 0 ||
        static_cast<size_t>(end - nul - 1) < tree.IDBytes) {
        return std::nullopt;
    }
    at = static_cast<size_t>(nul + 1 - begin) + tree.IDBytes;
    return RawTreeEntry{{mode, static_cast<size_t>(space - mode)},
                        {name, static_cast<size_t>(nul - name)},
                        {nul + 1, tree.IDBytes}};
}

std::string_view TreeEntryType(std::string_view mode) {
    if (mode == "40000" || mode == "040000") return "tree";
    if (mode == "160000") return "commit";
    return "blob";
}

Result<RawTree> Git::Tree(const Context& ctx, const std::string& repo, const std::string& ref,
                          const std::string& dir) {
    auto path = TRY(repoDir(repo));
    if (!ValidRequestRef(ref)) return Fail(QuotedError(ref, ErrInvalidRef));
    if (!dir.empty() && !ValidReadPath(dir)) return Fail(QuotedError(dir, ErrInvalidRef));
    // The tree object as git stores it: git reads it and writes it out, where ls-tree takes
    // 0.1 s to print 100,000 entries in text twice as long (and --long reads every blob for
    // its size: 5 s for 100,000 loose files). The slash after the path finds only a
    // directory. What names none, and a path that a line cannot hold or that reads in more
    // than one way, are left to ls-tree, which tells a ref that names nothing from a path that
    // lists nothing.
    if (dir.empty() || (PlainReadPath(dir) && dir.find('\n') == std::string::npos)) {
        const std::string object = dir.empty() ? ref + "^{tree}" : ref + ":" + dir + "/";
        auto output = read(ctx, {"-C", path, "cat-file", "--batch"}, object + "\n");
        if (output.err) return Fail(Wrap(output.err, "cat-file " + ref));
        const size_t newline = output.out.find('\n');
        const auto header = Fields(std::string_view(output.out).substr(0, newline));
        if (header.size() == 3 && header[1] == "tree") {
            RawTree tree{std::move(output.out), header[0].size() / 2};
            const auto size = ParseInt64(header[2]).value_or(-1);
            if (size < 0 || static_cast<size_t>(size) != tree.Bytes.size() - newline - 2) {
                return Fail("cat-file {}: a tree of {} bytes, not {}", Quote(object),
                            tree.Bytes.size() - newline - 2, header[2]);
            }
            tree.Bytes.erase(0, newline + 1);
            tree.Bytes.pop_back();
            return tree;
        }
    }
    std::vector<std::string> args = {"-C", path, "ls-tree", "-z", "--end-of-options", ref};
    std::string prefix;
    if (!dir.empty()) {
        prefix = dir + "/";
        args.insert(args.end(), {"--", prefix});
    }
    auto output = read(ctx, args);
    if (output.err) return Fail(Wrap(asBadRef(ref, output.err), "ls-tree " + ref));
    RawTree tree;
    for (const auto& record : Split(output.out, '\0')) {
        auto tab = record.find('\t');
        if (tab == std::string::npos) continue;
        auto parts = Fields(std::string_view(record).substr(0, tab));
        std::string_view name = std::string_view(record).substr(tab + 1);
        // git also names what only matches the directory loosely: a submodule itself for
        // "sub/", and "src/main.c" for "./src/". Neither lies in the directory.
        if (!prefix.empty()) {
            if (!HasPrefix(name, prefix)) continue;
            name.remove_prefix(prefix.size());
        }
        const std::string id = field(parts, 2);
        tree.IDBytes = id.size() / 2;
        tree.Bytes += field(parts, 0);
        tree.Bytes += ' ';
        tree.Bytes += name;
        tree.Bytes += '\0';
        for (size_t i = 0; i + 1 < id.size(); i += 2) {
            tree.Bytes += static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16));
        }
    }
    return tree;
}

Result<std::vector<TreeEntry>> Git::LsTree(const Context& ctx, const std::string& repo,
                                           const std::string& ref, const std::string& dir) {
    const RawTree tree = TRY(Tree(ctx, repo, ref, dir));
    std::vector<TreeEntry> entries;
    for (size_t at = 0; auto entry = NextTreeEntry(tree, at);) {
        entries.push_back({std::string(entry->Mode), std::string(TreeEntryType(entry->Mode)),
                           HexEncode(entry->ID), "", std::string(entry->Name)});
    }
    return entries;
}

Result<std::string> Git::Show(const Context& ctx, const std::string& repo, const std::string& ref,
                              const std::string& file) {
    auto path = TRY(repoDir(repo));
    if (!ValidRequestRef(ref)) return Fail(QuotedError(ref, ErrInvalidRef));
    if (!ValidReadPath(file)) return Fail(QuotedError(file, ErrNotFound));
    // Only files up to MAX_RENDER_BYTES are read whole for a page; with no such limit, neither
    // is git's data.
    const RunLimits limits = cfg_.MaxRenderBytes > 0 ? BlobReadLimits(cfg_.MaxRenderBytes)
                                                     : RunLimits{.deadline = kReadDeadline};
    auto output = read(ctx, {"-C", path, "show", "--end-of-options", ref + ":" + file},
                       std::nullopt, 0, limits);
    if (output.err) {
        return Fail(Error::Wrapped(fmt::format("show {}:{}: {}", ref, file, ErrNotFound.Message()),
                                   ErrNotFound));
    }
    return std::move(output.out);
}

Result<CommitPatch> Git::Diff(const Context& ctx, const std::string& repo,
                              const std::string& commit, int64_t maxBytes) {
    auto path = TRY(repoDir(repo));
    if (!ValidRequestRef(commit)) return Fail(QuotedError(commit, ErrInvalidRef));
    const auto slot = TRY(diffSlots().Enter(ctx));
    // git that dies of a signal of its own has run out of something it cannot be given here:
    // a path of sixteen thousand directories overflows its stack.
    auto failed = [&](const Output& output) {
        const auto* status = output.err.As<proc::ExitStatus>();
        if (status && status->signal != 0 && !ctx.Done() && !Is(output.err, ErrTooCostly)) {
            return Error::Wrapped(
                fmt::format("git diff-tree: {}: {}", output.err.Unwrap(), ErrTooCostly.Message()),
                ErrTooCostly);
        }
        return output.err;
    };
    const auto start = std::chrono::steady_clock::now();
    auto left = [&] {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        return std::max(kReadDeadline - spent, std::chrono::milliseconds(1));
    };
    // A patch past the limit is known from the list of changed paths, which git makes from the
    // trees alone, before it reads each file to print a patch it would be stopped in: 200,001
    // new empty files list in a fraction of a second and print 10 MiB of patch in 8-10 s. A
    // list over half the limit needs no counting, as each path's patch takes twice its line.
    if (maxBytes > 0) {
        auto changes = read(
            ctx,
            {"-C", path, "diff-tree", "--no-commit-id", "-r", "--name-status", "-z", "--no-renames",
             "--root", "--diff-merges=first-parent", "--end-of-options", commit, "--"},
            std::nullopt, std::max<int64_t>(maxBytes / 2, 1),
            {.deadline = kReadDeadline, .maxData = kReadDataBytes});
        if (changes.err) return Fail(failed(changes));
        if (PatchFloor(changes.out) > maxBytes) {
            return Fail(Error::Wrapped(
                fmt::format("git diff-tree: {}", ErrOutputTooLarge.Message()), ErrOutputTooLarge));
        }
    }
    // A merge's patch is the one against its first parent: without that choice diff-tree
    // prints nothing for two parents.
    auto patch = [&](std::string_view renames, RunLimits limits) {
        return read(ctx,
                    {"-C", path, "diff-tree", "--no-commit-id", "-r", "-p", std::string(renames),
                     "--root", "--diff-merges=first-parent", "--end-of-options", commit, "--"},
                    std::nullopt, maxBytes, limits);
    };
    // git prints nothing before its search for renames ends: a git silent past the budget is
    // still searching, and the patch is made without renames in what is left of the deadline.
    // Once it prints, the search is done and the patch it is making has the rest of it.
    auto output =
        patch("-M", {.deadline = left(), .maxData = kReadDataBytes, .firstOutput = kRenameBudget});
    CommitPatch made;
    if (output.silent) {
        made.NoRenames = true;
        output = patch("--no-renames", {.deadline = left(), .maxData = kReadDataBytes});
    }
    if (!output.err) {
        made.Text = std::move(output.out);
        return made;
    }
    return Fail(failed(output));
}

Result<std::map<std::string, int64_t>> Git::BlobSizes(const Context& ctx, const std::string& repo,
                                                      const std::vector<std::string>& ids) {
    auto path = TRY(repoDir(repo));
    std::string input;
    for (const auto& id : ids) {
        if (!ValidRequestRef(id)) return Fail(QuotedError(id, ErrInvalidRef));
        input += id;
        input += '\n';
    }
    auto output = read(ctx, {"-C", path, "cat-file", "--batch-check"}, input);
    if (output.err) return Fail(Wrap(output.err, "cat-file"));
    std::string_view out = output.out;
    if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
    std::map<std::string, int64_t> sizes;
    auto lines = Split(out, '\n');
    for (size_t i = 0; i < lines.size() && i < ids.size(); ++i) {
        auto parts = Fields(lines[i]);
        if (parts.size() != 3) continue;
        if (auto size = ParseInt64(parts[2])) sizes[ids[i]] = *size;
    }
    return sizes;
}

Result<std::optional<ObjectInfo>> Git::objectInfo(const Context& ctx, const std::string& path,
                                                  const std::string& ref,
                                                  const std::string& file) const {
    if (ref.empty()) return std::nullopt;
    std::string object = ref + ":" + file;
    // A line of the batch cannot hold a line feed: such a path is resolved as an argument, and
    // the batch asked about the object it names.
    if (file.find('\n') != std::string::npos) {
        auto found =
            line(ctx, {"-C", path, "rev-parse", "--verify", "--quiet", "--end-of-options", object});
        if (found.err) {
            if (ctx.Done() || Is(found.err, ErrTooCostly)) return Fail(found.err);
            return std::nullopt;
        }
        object = std::move(found.out);
    }
    auto output = read(
        ctx, {"-C", path, "cat-file", "--batch-check=%(objectname) %(objecttype) %(objectsize)"},
        object + "\n");
    if (output.err) return Fail(output.err);
    std::string_view trimmed = TrimSpace(output.out);
    if (HasSuffix(trimmed, " missing")) return std::nullopt;
    auto parts = Fields(trimmed);
    if (parts.size() != 3) return Fail("cat-file: unexpected output {}", Quote(trimmed));
    auto size = ParseInt64(parts[2]);
    if (!size) return Fail("cat-file: invalid object size {}", Quote(parts[2]));
    return ObjectInfo{parts[0], parts[1], *size};
}

Result<int64_t> Git::FileSize(const Context& ctx, const std::string& repo, const std::string& ref,
                              const std::string& file) {
    auto path = TRY(repoDir(repo));
    if (!ValidRequestRef(ref) || !ValidReadPath(file)) return Fail(ErrInvalidRef);
    auto info = objectInfo(ctx, path, ref, file);
    if (!info || !*info || (*info)->type != "blob") {
        return Fail(Error::Wrapped(fmt::format("{}:{}: {}", ref, file, ErrNotFound.Message()),
                                   ErrNotFound));
    }
    return (*info)->size;
}

Result<RefLists<BranchInfo>::Shared> Git::BranchesWithInfo(const Context& ctx,
                                                           const std::string& repo, int64_t limit) {
    auto path = TRY(repoDir(repo));
    // Every row reads its commit: with a thousand branches that is a third of a second.
    const std::string key = fmt::format("{}\n{}", repo, RefLimit(limit));
    auto read = [this, path, limit](const Context& ctx) -> Result<std::vector<BranchInfo>> {
        auto output = text(ctx, {"-C", path, "for-each-ref", "--sort=-creatordate",
                                 fmt::format("--count={}", RefLimit(limit)),
                                 "--format=%(refname)%00%(objectname:short)%00"
                                 "%(contents:subject)%00%(authorname)%00"
                                 "%(authordate:iso8601)%00",
                                 "refs/heads/"});
        if (output.err) return Fail(Wrap(output.err, "branchesWithInfo"));
        std::vector<BranchInfo> branches;
        for (const auto& parts : nulRecords(output.out, 5)) {
            branches.push_back({StripPrefix(field(parts, 0), BranchPrefix), field(parts, 1),
                                field(parts, 2), field(parts, 3), field(parts, 4)});
        }
        return branches;
    };
    return branchRows_.Get(ctx, key, RefGeneration(repo), std::move(read));
}

Result<RefLists<TagInfo>::Shared> Git::TagsWithInfo(const Context& ctx, const std::string& repo,
                                                    int64_t limit) {
    auto path = TRY(repoDir(repo));
    const std::string key = fmt::format("{}\n{}", repo, RefLimit(limit));
    auto read = [this, path, limit](const Context& ctx) -> Result<std::vector<TagInfo>> {
        auto output = text(ctx, {"-C", path, "for-each-ref", "--sort=-creatordate",
                                 fmt::format("--count={}", RefLimit(limit)),
                                 "--format=%(refname)%00%(*objectname:short)%00"
                                 "%(objectname:short)%00%(contents:subject)%00%(taggername)"
                                 "%00%(creatordate:iso8601)%00",
                                 "refs/tags/"});
        if (output.err) return Fail(Wrap(output.err, "tagsWithInfo"));
        std::vector<TagInfo> tags;
        for (const auto& parts : nulRecords(output.out, 6)) {
            std::string peeled(TrimSpace(field(parts, 1)));
            std::string own(TrimSpace(field(parts, 2)));
            TagInfo tag;
            tag.Name = StripPrefix(field(parts, 0), TagPrefix);
            tag.IsAnnotated = !peeled.empty();
            tag.ShortHash = tag.IsAnnotated ? peeled : own;
            tag.Subject = field(parts, 3);
            tag.TaggerName = field(parts, 4);
            tag.Date = field(parts, 5);
            tags.push_back(std::move(tag));
        }
        std::vector<std::string> names;
        for (const auto& tag : tags) names.push_back(tag.Name);
        const auto branches = TRY(branchesNamed(ctx, path, names));
        for (auto& tag : tags) tag.AlsoBranch = branches.contains(tag.Name);
        return tags;
    };
    return tagRows_.Get(ctx, key, RefGeneration(repo), std::move(read));
}

Result<std::set<std::string>> Git::branchesNamed(const Context& ctx, const std::string& path,
                                                 const std::vector<std::string>& names) const {
    std::set<std::string> found;
    if (names.empty()) return found;
    // A pattern also matches the names below it ("v1" finds "v1/x"), so only exact names count.
    std::vector<std::string> args = {"-C", path, "for-each-ref", "--format=%(refname)"};
    for (const auto& name : names) args.push_back(std::string(BranchPrefix) + name);
    auto output = text(ctx, args);
    if (output.err) return Fail(Wrap(output.err, "branches named"));
    const std::set<std::string> wanted(names.begin(), names.end());
    for (auto& ref : splitLines(output.out)) {
        std::string name = StripPrefix(ref, BranchPrefix);
        if (wanted.contains(name)) found.insert(std::move(name));
    }
    return found;
}

Result<gitcmd::CommitMeta> Git::CommitMeta(const Context& ctx, const std::string& repo,
                                           const std::string& ref) {
    auto path = TRY(repoDir(repo));
    if (!ValidRequestRef(ref)) return Fail(QuotedError(ref, ErrInvalidRef));
    // A commit's metadata never changes: asked for by its id, it is read once for everyone.
    if (IsFullObjectID(ref)) {
        return *TRY(metas_.GetOrLoad(ctx, repo + "\n" + ref,
                                     [&] { return readCommitMeta(ctx, repo, path, ref); }));
    }
    auto meta = TRY(readCommitMeta(ctx, repo, path, ref));
    metas_.Set(repo + "\n" + meta.Hash, meta);
    return meta;
}

Result<gitcmd::CommitMeta> Git::readCommitMeta(const Context& ctx, const std::string& repo,
                                               const std::string& path, const std::string& ref) {
    // Header and message in one read of the commit the ref peels to: a branch moving meanwhile
    // cannot mix two commits, and an annotated tag's own header stays out. Read by log, not
    // show, which diffs the commit even when told to print no patch: a commit git cannot diff
    // still has its details.
    auto args = verifyArgs();
    args.insert(args.end(),
                {"-C", path, "log", "-1", "--no-walk",
                 "--format=%H%x00%an%x00%ae%x00%ai%x00%cn%x00%ce%x00%ci%x00%P%x00%G?%x00%B",
                 "--end-of-options", ref + "^{commit}", "--"});
    auto output = read(ctx, args);
    if (output.err || output.out.empty()) {
        return Fail(Error::Wrapped(fmt::format("commitMeta {}: {}", ref, ErrNotFound.Message()),
                                   ErrNotFound));
    }

    constexpr size_t headerFields = 9;
    std::vector<std::string> parts;
    std::string_view rest = output.out;
    while (parts.size() < headerFields) {
        auto sep = rest.find('\0');
        if (sep == std::string_view::npos) break;
        parts.emplace_back(rest.substr(0, sep));
        rest.remove_prefix(sep + 1);
    }
    if (parts.size() < headerFields) {
        return Fail(Error::Wrapped(fmt::format("commitMeta {}: {}", ref, ErrNotFound.Message()),
                                   ErrNotFound));
    }
    gitcmd::CommitMeta meta;
    meta.Hash = parts[0];
    meta.Author = parts[1];
    meta.Email = parts[2];
    meta.Date = parts[3];
    meta.Committer = parts[4];
    meta.CommitterEmail = parts[5];
    meta.CommitterDate = parts[6];
    meta.Parents = Fields(parts[7]);
    meta.SigStatus = parseSigStatus(parts[8]);

    std::string_view body = rest;
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    auto newline = body.find('\n');
    meta.Subject = std::string(body.substr(0, newline));
    if (newline != std::string_view::npos)
        meta.Body = std::string(TrimSpace(body.substr(newline + 1)));
    verdicts_.Set(repo + "\n" + meta.Hash, meta.SigStatus);
    return meta;
}

}  // namespace vq::gitcmd
