#include "web/views/commits.hpp"

#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "http/respond.hpp"
#include "util/format.hpp"
#include "web/helpers.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/views/repos_shell.hpp"

namespace vq::web {

namespace {

constexpr int64_t kCommitsPerPage = 20;

}  // namespace

void Server::allowedSigners(http::ResponseWriter& w, http::Request&) {
    std::ifstream file(Cfg.AllowedSignersPath(), std::ios::binary);
    std::ostringstream content;
    if (!file || !(content << file.rdbuf())) return http::Error(w, "Not found", 404);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(content.view());
}

void Server::commitDetail(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const std::string commit = refParam(r, "sha");
    const Context& ctx = r.Context();

    // Everything below reads the one commit the ref named when the page began, so a branch
    // moving meanwhile cannot pair one commit's details with another's diff.
    auto id = Git.ResolveCommit(ctx, repo->Name, commit);
    if (!id) return http::Error(w, "Commit not found", 404);
    auto meta = Git.CommitMeta(ctx, repo->Name, *id);
    if (!meta) return http::Error(w, "Commit not found", 404);

    auto render = [&](const highlight::RenderedDiff& files, views::DiffNotice notice,
                      size_t size = 0) {
        Render(
            w, 200,
            [&](html::Builder& b) {
                views::CommitDetail(b, Cfg, User(r), *repo, commit, *meta, files, notice,
                                    util::ParsePage(queryValue(r, "page")));
            },
            size);
    };
    const std::string key = "commit:" + repo->Name + ":" + meta->Hash;
    auto diff = HL.Diffs().GetOrLoad(ctx, key, [&]() -> Result<highlight::CachedDiff> {
        auto patch = TRY(Git.Diff(ctx, repo->Name, meta->Hash, Cfg.MaxRenderBytes));
        auto files =
            TRY(HL.PrepareDiff(ctx, patch.Text, "", [&](const std::vector<std::string>& ids) {
                return Git.BlobSizes(ctx, repo->Name, ids);
            }));
        return highlight::CachedDiff{files, highlight::diffSize(*files), patch.NoRenames};
    });
    if (!diff) {
        if (Is(diff.error(), gitcmd::ErrOutputTooLarge)) {
            return render({}, views::DiffNotice::tooLarge);
        }
        // The commit exists: a patch git could not make costs the page its diff, not its card.
        if (Is(diff.error(), gitcmd::ErrTooCostly)) return render({}, views::DiffNotice::tooCostly);
        return http::Error(w, "Commit not found", gitStatusCode(diff.error()));
    }
    render(*(*diff)->files, (*diff)->noRenames ? views::DiffNotice::noRenames : views::DiffNotice::none,
           static_cast<size_t>((*diff)->size));
}

void Server::commitLog(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const std::string ref = refParam(r, "ref");
    const std::string after(TrimSpace(queryValue(r, "after")));
    const std::string prev(TrimSpace(queryValue(r, "prev")));
    const Context& ctx = r.Context();

    // The start resolved to its id first: a page from an id is the same for good, so the
    // runner keeps it.
    const std::string& start = after.empty() ? ref : after;
    auto id = Git.ResolveCommit(ctx, repo->Name, start);
    // One commit more than a page tells whether an older page exists; only those shown are
    // checked for their signatures.
    auto log = id ? Git.Log(ctx, repo->Name, *id, kCommitsPerPage + 1, after.empty() ? 0 : 1,
                            kCommitsPerPage)
                  : Result<std::vector<gitcmd::Commit>>(Fail(id.error()));
    std::vector<gitcmd::Commit> commits;
    if (log) {
        commits = std::move(*log);
    } else if (!Is(log.error(), gitcmd::ErrRefNotResolved) &&
               !Is(log.error(), gitcmd::ErrInvalidRef)) {
        return http::Error(w, "Not found", gitStatusCode(log.error()));
    }

    const std::string base = "/" + repo->Name + "/commits/" + views::EscapeRef(ref);
    std::string older;
    std::string olderStart;
    if (static_cast<int64_t>(commits.size()) > kCommitsPerPage) {
        olderStart = commits[kCommitsPerPage - 1].Hash;
        older = base + "?after=" + olderStart + "&prev=" + after;
        commits.resize(kCommitsPerPage);
    }
    std::string newer;
    if (!after.empty()) newer = prev.empty() ? base : base + "?after=" + prev;

    auto branches = selectableBranches(ctx, *repo, ref);
    auto tags = Git.TagRevs(ctx, repo->Name);
    Render(w, 200, [&](html::Builder& b) {
        views::CommitLog(b, Cfg, User(r), *repo, ref, commits, branches,
                         tags ? *tags : std::vector<std::string>{}, older, newer);
    });
    // The Older link's page, as that page will ask for it, so following it finds its
    // signatures checked.
    if (!olderStart.empty()) {
        Git.PrefetchLog(repo->Name, olderStart, kCommitsPerPage + 1, 1, kCommitsPerPage);
    }
}

}  // namespace vq::web
