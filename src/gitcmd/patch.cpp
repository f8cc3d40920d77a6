#include "base/crashpoint.hpp"
#include "gitcmd/git.hpp"
#include "gitcmd/internal.hpp"
#include "gitcmd/patch_binary.hpp"
#include "proc/process.hpp"

namespace vq::gitcmd {

namespace {

// The data limit of the git that applies or checks a patch. Beyond the hunks, which
// MaxBinaryPatchBytes bounds, git holds each file a patch names, and a patch may name one
// large file of the repository thousands of times ("copy from" headers of a few dozen bytes
// each); the limit turns that into git's failure instead of the machine's. It leaves room for
// the preimage and result of a text file of tens of megabytes with its line tables, or for
// the largest binary hunks with their results.
constexpr int64_t kApplyDataBytes = int64_t(192) << 20;

}  // namespace

PatchCache NewPatchCache() {
    return PatchCache(100, std::chrono::hours(1));
}

Result<ApplyResult> Git::CheckPatch(const Context& ctx, const std::string& repo,
                                    const std::string& patch) {
    auto dir = TRY(repoDir(repo));
    ApplyResult result{"conflict", ""};
    // A patch that could never be applied is a conflict, told without git ever reading it.
    if (auto sized = CheckBinaryPatchSize(patch); !sized) {
        result.Output = sized.error().Message();
        return result;
    }
    // No lock: the check reads HEAD's tree once and never changes the repository.
    TRY(withTempDir("patch", [&](const std::string& tmp) -> Result<void> {
        TRY(readTree(ctx, dir, tmp, "HEAD"));
        auto output = idx(ctx, dir, tmp, patch, {"apply", "--check", "--cached"}, kApplyDataBytes);
        if (output.err) {
            result.Output = std::move(output.errText);
            return {};
        }
        result = {"clean", std::move(output.out)};
        return {};
    }));
    return result;
}

Result<std::string> Git::ApplyPatch(const Context& ctx, const std::string& repo,
                                    const std::string& patch, const std::string& authorName,
                                    const std::string& authorEmail,
                                    const std::string& committerName,
                                    const std::string& committerEmail,
                                    const std::function<Result<void>(const std::string&)>& made) {
    std::string commit;
    if (auto sized = CheckBinaryPatchSize(patch); !sized) {
        return Fail(Error::Wrapped(
            fmt::format("{}: {}", ErrPatchDoesNotApply.Message(), sized.error().Message()),
            ErrPatchDoesNotApply));
    }
    TRY(writeOp(repo, [&](const std::string& dir) -> Result<void> {
        auto head = line(ctx, {"-C", dir, "rev-parse", "HEAD"});
        if (head.err) return Fail(head.err);
        TRY(withTempDir("patch", [&](const std::string& tmp) -> Result<void> {
            TRY(readTree(ctx, dir, tmp, head.out));
            auto applied = idx(ctx, dir, tmp, patch, {"apply", "--cached"}, kApplyDataBytes);
            if (applied.err) {
                return Fail(Error::Wrapped(
                    fmt::format("{}: {}", ErrPatchDoesNotApply.Message(), applied.err.Message()),
                    ErrPatchDoesNotApply));
            }
            std::string tree = TRY(writeTree(ctx, dir, tmp));
            commit = TRY(commitTree(ctx, dir, tree, head.out, PatchCommitMessage(patch), authorName,
                                    authorEmail, committerName, committerEmail));
            return {};
        }));
        auto branch = line(ctx, {"-C", dir, "symbolic-ref", "HEAD"});
        if (branch.err) return Fail(branch.err);
        if (made) TRY(made(commit));
        CrashPoint("merge-commit");
        return updateRef(ctx, dir, branch.out, commit, head.out);
    }));
    return commit;
}

Result<bool> Git::HeadContains(const Context& ctx, const std::string& repo,
                               const std::string& commit) {
    auto dir = TRY(repoDir(repo));
    if (!IsFullObjectID(commit)) return Fail(QuotedError(commit, ErrInvalidRef));
    auto output = run(ctx, {"-C", dir, "merge-base", "--is-ancestor", commit, "HEAD"});
    if (!output.err) return true;
    // Status 1 is git's "not an ancestor".
    auto status = output.err.As<proc::ExitStatus>();
    if (status && status->code == 1 && !ctx.Done()) return false;
    return Fail(output.err);
}

}  // namespace vq::gitcmd
