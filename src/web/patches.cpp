#include "web/views/patches.hpp"

#include <chrono>
#include <expected>

#include "base/crashpoint.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "db/db.hpp"
#include "gitcmd/patch_binary.hpp"
#include "highlight/diff.hpp"
#include "http/respond.hpp"
#include "util/format.hpp"
#include "web/helpers.hpp"
#include "web/items.hpp"
#include "web/limits.hpp"
#include "web/server.hpp"
#include "web/session.hpp"

namespace vq::web {

namespace {

constexpr int64_t kPatchesPerPage = 20;
// File parts beyond this stay in a temporary file while the form is read.
constexpr int64_t kUploadMemory = 1 << 20;
constexpr auto kCheckTimeout = std::chrono::seconds(60);
// A check that could not run is tried again soon, not after the hour a verdict is kept.
constexpr auto kCheckErrorTTL = std::chrono::seconds(60);

std::string patchPath(const db::Repo& repo, int64_t number) {
    return "/" + repo.Name + "/patches/" + std::to_string(number);
}

// Whether some line starts the way a diff's lines do.
bool looksLikePatch(std::string_view text) {
    static constexpr std::string_view markers[] = {"diff --git ", "--- ", "+++ ", "@@ ", "Index: "};
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        for (auto marker : markers) {
            if (line.starts_with(marker)) return true;
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return false;
}

// What the mail header lacks for a commit, as the user is told; empty when it is complete.
std::string checkPatchHeaders(const gitcmd::PatchMeta& meta) {
    if (meta.Subject.empty()) {
        return "Patch is missing a Subject header. Make sure to upload a patch created with git "
               "format-patch.";
    }
    if (meta.AuthorName.empty() || meta.AuthorEmail.empty()) {
        return "Patch is missing a From header with name and email.";
    }
    if (meta.Date.empty()) return "Patch is missing a Date header.";
    return "";
}

// What git would refuse, or record otherwise than written, when the patch is merged; empty
// when nothing. Refused at upload, so that no patch shows a merge that can only fail.
std::string checkMergeableHeaders(const gitcmd::PatchMeta& meta) {
    if (!gitcmd::RecordableName(meta.AuthorName) ||
        meta.AuthorEmail.find('\0') != std::string::npos) {
        return "Patch From header has a name or email that git cannot record.";
    }
    if (meta.Subject.find('\0') != std::string::npos || meta.Body.find('\0') != std::string::npos) {
        return "Patch message contains a NUL byte, which git cannot record.";
    }
    return "";
}

// The longest path a clone can check out (PATH_MAX): git applies and stores a longer one, and
// holds every directory's path so far to diff it.
constexpr size_t kMaxPatchPathBytes = 4096;

// The bytes of the longest path the patch's file headers name as git reads them: the "diff
// --git", "---" and "+++" lines and the rename and copy lines, outside the hunks, whose lines
// the counts of their headers tell.
size_t longestPatchPath(std::string_view text) {
    static constexpr std::string_view named[] = {"rename from ", "rename to ",  "copy from ",
                                                 "copy to ",     "rename old ", "rename new "};
    size_t longest = 0;
    int64_t oldLeft = 0;
    int64_t newLeft = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = std::min(text.find('\n', pos), text.size());
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (oldLeft > 0 || newLeft > 0) {
            const char first = line.empty() ? ' ' : line[0];
            if (first == '\\') continue;
            if (first == ' ' || first == '-' || first == '+') {
                if (first != '+') --oldLeft;
                if (first != '-') --newLeft;
                continue;
            }
            oldLeft = newLeft = 0;  // the hunk ends short, and the line is read as a header
        }
        if (line.starts_with("@@ ")) {
            if (auto range = highlight::parseHunkHeader(line)) {
                oldLeft = range->oldCount;
                newLeft = range->newCount;
                continue;
            }
        }
        size_t length = 0;
        if (line.starts_with("diff --git ")) {
            length = highlight::diffGitNewPath(line).size();
        } else if (line.starts_with("--- ") || line.starts_with("+++ ")) {
            if (line.substr(4) != "/dev/null") {
                length =
                    highlight::trimDiffPath(line, line.substr(0, 4), line[0] == '-' ? "a/" : "b/")
                        .size();
            }
        } else {
            for (auto prefix : named) {
                if (line.starts_with(prefix)) {
                    length = highlight::unquotePath(line.substr(prefix.size())).size();
                }
            }
        }
        longest = std::max(longest, length);
    }
    return longest;
}

// The uploaded patch file's text, or the message for the user.
std::expected<std::string, std::string> readPatchUpload(http::Request& r, int64_t maxBytes) {
    const auto& files = r.Files("patch_file");
    if (files.empty() || files.front().size == 0) {
        return std::unexpected("Patch file is required");
    }
    const http::FormFile& file = files.front();
    if (file.size > maxBytes) return std::unexpected("Patch file is too large");
    auto text = file.ReadAll();
    if (!text) return std::unexpected("Patch file is required");
    if (TrimSpace(*text).empty()) return std::unexpected("Patch file is empty");
    if (!looksLikePatch(*text)) {
        return std::unexpected("File does not appear to be a valid patch file");
    }
    if (auto sized = gitcmd::CheckBinaryPatchSize(*text); !sized) {
        return std::unexpected(sized.error().Message());
    }
    if (longestPatchPath(*text) > kMaxPatchPathBytes) {
        return std::unexpected("Patch has a path longer than " +
                               std::to_string(kMaxPatchPathBytes) +
                               " bytes, which no clone can check out.");
    }
    return std::move(*text);
}

// The user's message for a form that could not be read: a body over the request limit is a
// file too large, anything else a missing file.
std::string uploadParseMessage(const http::Request& r, const Error& err) {
    if (r.BodyLimitHit() || Is(err, http::ErrBodyTooLarge)) return "Patch file is too large";
    return "Patch file is required";
}

}  // namespace

void Server::patchRoutes(http::Router& group) {
    group.Get("/{repo}/patches", handler(&Server::patchList));
    group.Get("/{repo}/patches/{number}", handler(&Server::patchDetail));
    group.Group([&](http::Router& signedIn) {
        signedIn.Use(requireAuth);
        signedIn.Get("/{repo}/patches/new", handler(&Server::newPatch));
        const int64_t file = Cfg.MaxUserUploadBytes;
        auto item = signedIn.With(bodyBound(formBytes({Cfg.MaxTitleBytes, Cfg.MaxTextBodyBytes})));
        auto comment = signedIn.With(bodyBound(formBytes({Cfg.MaxTextBodyBytes})));
        signedIn.With(bodyBound(formBytes({Cfg.MaxTitleBytes, Cfg.MaxTextBodyBytes}) + file))
            .Post("/{repo}/patches", handler(&Server::createPatch));
        signedIn.With(bodyBound(formBytes({}) + file))
            .Post("/{repo}/patches/{number}/upload", handler(&Server::uploadPatchFile));
        comment.Post("/{repo}/patches/{number}/comments", handler(&Server::addPatchComment));
        comment.Post("/{repo}/patches/{number}/comments/{id}/edit",
                     handler(&Server::editPatchComment));
        signedIn.Post("/{repo}/patches/{number}/react", handler(&Server::reactPatch));
        item.Post("/{repo}/patches/{number}/edit", handler(&Server::editPatch));
        signedIn.Post("/{repo}/patches/{number}/delete", handler(&Server::deletePatch));
    });
    group.Group([&](http::Router& admin) {
        admin.Use(requireAdmin);
        admin.Post("/{repo}/patches/{number}/merge", handler(&Server::mergePatch));
        admin.Post("/{repo}/patches/{number}/close", handler(&Server::closePatch));
    });
    // The label posts check the viewer themselves (401 rather than a sign-in redirect).
    group.Post("/{repo}/patches/{number}/labels/add", handler(&Server::addPatchLabel));
    group.Post("/{repo}/patches/{number}/labels/remove", handler(&Server::removePatchLabel));
}

void Server::patchList(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const Context& ctx = r.Context();
    const ListQueries<db::Patch> queries{
        [&](const auto& labelIDs) { return DB.PatchCounts(ctx, repo->ID, labelIDs); },
        [&](std::string_view status, const auto& labelIDs, int limit, int offset) {
            return DB.ListPatches(ctx, repo->ID, status, labelIDs, limit, offset);
        },
        [&](const auto& ids) { return DB.PatchLabelsByPatch(ctx, ids); }};
    auto list =
        readListPage(r, DB, *repo, "patches", {"merged", "closed"}, queries, kPatchesPerPage);
    if (!list) return itemStoreError(w, list.error());
    Render(w, 200, [&](html::Builder& b) {
        views::PatchList(b, Cfg, User(r), *repo, list->items, list->status, list->counts,
                         list->page.Page, list->page.Pages, list->pattern, list->labels,
                         list->selected, list->labelsByItem);
    });
}

void Server::newPatch(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    auto labels = DB.ListLabels(r.Context(), repo->ID);
    if (!labels) return itemStoreError(w, labels.error());
    Render(w, 200, [&](html::Builder& b) {
        views::NewPatch(b, Cfg, User(r), *repo, "", repo->PatchTemplate.value_or(""), *labels);
    });
}

void Server::createPatch(http::ResponseWriter& w, http::Request& r) {
    if (limited(w, r, newPatchLimiter, LimitBy::user)) return;
    if (limited(w, r, uploadLimiter, LimitBy::user)) return;
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const auto* user = User(r);
    // The form comes back with the message and what was typed in it; only the file is chosen
    // anew. A field past its limit, or a body that did not parse, comes back empty.
    auto again = [&](std::string_view message) {
        auto labels = DB.ListLabels(r.Context(), repo->ID);
        if (!labels) return itemStoreError(w, labels.error());
        auto field = [&](const char* name, int64_t limit) {
            std::string value = r.FormValue(name);
            if (static_cast<int64_t>(value.size()) > limit) value.clear();
            return value;
        };
        const std::string title = field("title", Cfg.MaxTitleBytes);
        const std::string description = field("description", Cfg.MaxTextBodyBytes);
        const auto checked = postedLabelIDs(r);
        Render(w, 200, [&](html::Builder& b) {
            views::NewPatch(b, Cfg, user, *repo, message, description, *labels, title, checked);
        });
    };
    if (auto parsed = parseUploadForm(r, kUploadMemory); !parsed) {
        if (serverBodyFailure(w, parsed.error())) return;
        return again(uploadParseMessage(r, parsed.error()));
    }
    const auto title = formText(w, r, "title", TextShape::line, Cfg.MaxTitleBytes);
    if (!title) return;
    const auto description =
        formText(w, r, "description", TextShape::trimmedLines, Cfg.MaxTextBodyBytes);
    if (!description) return;
    if (title->empty()) return again("Title is required");
    auto content = readPatchUpload(r, Cfg.MaxUserUploadBytes);
    if (!content) return again(content.error());
    CrashPoint("patch-upload");
    const gitcmd::PatchMeta meta = gitcmd::ExtractPatchMeta(*content);
    if (auto message = checkPatchHeaders(meta); !message.empty()) return again(message);
    if (auto message = checkMergeableHeaders(meta); !message.empty()) return again(message);

    std::vector<int64_t> labelIDs;
    if (user->IsAdmin || repo->AllowUserLabels) labelIDs = postedLabelIDs(r);
    const std::string version = db::newVersion();
    auto created =
        DB.CreatePatch(r.Context(), repo->ID, user->ID, *title, *description, *content,
                       meta.AuthorName, meta.AuthorEmail, version, db::NowISO(), labelIDs);
    if (!created) return itemStoreError(w, created.error());
    runPatchCheck(r, repo->Name, created->ID, version, *content);
    redirectTo(w, r, patchPath(*repo, created->Number));
}

void Server::uploadPatchFile(http::ResponseWriter& w, http::Request& r) {
    if (limited(w, r, newPatchLimiter, LimitBy::user)) return;
    if (limited(w, r, uploadLimiter, LimitBy::user)) return;
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const int64_t number = issueNumber(r);
    auto ref = patchRef(w, r, repo->ID, number);
    if (!ref) return;
    const auto* user = User(r);
    if (!user->IsAdmin && !(ref->AuthorID && *ref->AuthorID == user->ID)) {
        return http::Error(w, "Forbidden", 403);
    }
    if (ref->Status != "open") return http::Error(w, "Patch is not open", 400);
    if (auto parsed = parseUploadForm(r, kUploadMemory); !parsed) {
        if (serverBodyFailure(w, parsed.error())) return;
        return http::Error(w, uploadParseMessage(r, parsed.error()), 400);
    }
    auto content = readPatchUpload(r, Cfg.MaxUserUploadBytes);
    if (!content) return http::Error(w, content.error(), 400);
    CrashPoint("patch-upload");
    const gitcmd::PatchMeta meta = gitcmd::ExtractPatchMeta(*content);
    if (!checkPatchHeaders(meta).empty()) {
        return http::Error(w, "Patch is missing required headers (Subject, From, Date)", 400);
    }
    if (auto message = checkMergeableHeaders(meta); !message.empty()) {
        return http::Error(w, message, 400);
    }
    const std::string version = db::newVersion();
    auto replaced = DB.ReplacePatchContent(r.Context(), ref->ID, *content, meta.AuthorName,
                                           meta.AuthorEmail, version, db::NowISO());
    if (!replaced) return itemStoreError(w, replaced.error());
    if (!*replaced) return http::Error(w, "Patch is not open", 409);
    Patches.Delete(ref->ID);
    runPatchCheck(r, repo->Name, ref->ID, version, *content);
    redirectTo(w, r, patchPath(*repo, number));
}

void Server::patchDetail(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    auto found = DB.PatchByNumber(r.Context(), repo->ID, issueNumber(r));
    if (!found) return itemStoreError(w, found.error());
    if (!*found) return http::Error(w, "Not found", 404);
    const db::Patch& patch = **found;
    const auto* user = User(r);
    const int64_t viewerID = user ? user->ID : 0;

    std::optional<gitcmd::ApplyResult> apply;
    if (auto cached = currentPatchCheck(repo->Name, patch.ID, patch.Version)) {
        if (cached->Result.Status != "error") apply = std::move(cached->Result);
    } else if (patch.Status == "open") {
        apply = runPatchCheck(r, repo->Name, patch.ID, patch.Version, patch.PatchContent);
    }
    // Fails only when the client has gone.
    const auto files = HL.PrepareDiff(r.Context(), patch.PatchContent,
                                      "patch:" + std::to_string(patch.ID) + ":" + patch.Version);
    if (!files) return serverError(w, "Internal Server Error", files.error());

    const Context& ctx = r.Context();
    auto patchLabels = DB.PatchLabels(ctx, patch.ID);
    if (!patchLabels) return itemStoreError(w, patchLabels.error());
    auto repoLabels = DB.ListLabels(ctx, repo->ID);
    if (!repoLabels) return itemStoreError(w, repoLabels.error());
    const ThreadQueries<db::PatchComment> queries{
        [&](db::CommentsFrom from, int64_t anchor) {
            return DB.PatchCommentWindow(ctx, patch.ID, from, anchor, kThreadComments,
                                         kThreadBytes);
        },
        [&](const auto& ids) { return DB.PatchReactionsOf(ctx, patch.ID, ids); }};
    markdown::PageBudget budget;
    auto description = patch.Description.empty()
                           ? Result<html::TrustedHTML>()
                           : MD.Render(ctx, patch.Description, {}, {}, &budget);
    auto thread = description ? readThreadPage(r, MD, patchPath(*repo, patch.Number), viewerID,
                                               queries, budget)
                              : Fail(description.error());
    if (ctx.Done()) return;
    if (!thread) return itemStoreError(w, thread.error());
    const std::string tab = queryValue(r, "tab") == "changes" ? "changes" : "conversation";
    const gitcmd::PatchMeta headers = gitcmd::ExtractPatchMeta(patch.PatchContent);
    Render(w, 200, [&](html::Builder& b) {
        views::PatchDetail(b, Cfg, user, *repo, patch, *description, apply, tab, **files, headers,
                           thread->comments, thread->itemReactions, thread->commentReactions,
                           *patchLabels, *repoLabels, thread->window,
                           util::ParsePage(queryValue(r, "page")));
    });
}

void Server::mergePatch(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const int64_t number = issueNumber(r);
    auto ref = patchRef(w, r, repo->ID, number);
    if (!ref) return;
    if (!readForm(w, r)) return;
    const auto& form = r.PostForm();
    const auto posted = form.find("version");
    if (posted == form.end() || posted->second.empty() || posted->second.front() != ref->Version) {
        return http::Error(w,
                           "The patch file was updated after you loaded this page. Please review "
                           "the new version before merging.",
                           409);
    }
    const gitcmd::PatchMeta meta = gitcmd::ExtractPatchMeta(ref->PatchContent);
    // Stored before uploads were checked for it.
    if (auto message = checkMergeableHeaders(meta); !message.empty()) {
        return http::Error(w, message, 400);
    }
    auto claimed = DB.ClaimPatchMerge(r.Context(), ref->ID, ref->Version, db::NowISO());
    if (!claimed) return itemStoreError(w, claimed.error());
    if (!*claimed) return http::Error(w, "Patch is not open", 400);
    CrashPoint("merge-claim");

    // The apply and its undo run to their end even when the client goes away: a claim left
    // behind would show a merged patch that never reached the branch.
    const Context ctx = WithoutCancel(r.Context());
    // The commit is noted before the branch moves to it: a process stopped before the end is
    // recorded leaves start-up to tell a merge that reached the branch from one that did not.
    auto merged = Git.ApplyPatch(
        ctx, repo->Name, ref->PatchContent, meta.AuthorName, meta.AuthorEmail, Cfg.CommitterName,
        Cfg.CommitterEmail,
        [&](const std::string& commit) { return DB.NotePatchMergeCommit(ctx, ref->ID, commit); });
    // Whatever happened, the check cached before no longer describes the branch.
    Patches.Delete(ref->ID);
    if (merged) {
        Git.InvalidateRefCache(repo->Name);
        CrashPoint("merge-applied");
        // The merge stands either way: start-up records it if this cannot.
        if (auto recorded = DB.RecordPatchMerge(ctx, ref->ID); !recorded) {
            Log("record merge of patch {}: {}", ref->ID, recorded.error());
        }
        return redirectTo(w, r, patchPath(*repo, number));
    }
    if (auto reopened = DB.ReopenPatch(ctx, ref->ID, db::NowISO()); !reopened) {
        // The patch still reads "merged", so a conflict answer would misreport what is stored.
        return serverError(
            w, "Internal Server Error",
            Wrap(reopened.error(), fmt::format("reopen patch {} after failed apply", ref->ID)));
    }
    if (Is(merged.error(), gitcmd::ErrPatchDoesNotApply)) {
        return http::Error(w, "Patch does not apply", 409);
    }
    serverError(w, "Internal Server Error",
                Wrap(merged.error(), fmt::format("merge patch {}", ref->ID)));
}

Result<void> Server::SettlePatchMerges(const Context& ctx) {
    const auto merges = TRY(DB.UnfinishedMerges(ctx));
    for (const auto& merge : merges) {
        bool landed = false;
        if (!merge.Commit.empty()) {
            auto contains = Git.HeadContains(ctx, merge.RepoName, merge.Commit);
            if (!contains) Log("settle merge of patch {}: {}", merge.PatchID, contains.error());
            landed = contains.value_or(false);
        }
        if (landed) {
            TRY(DB.RecordPatchMerge(ctx, merge.PatchID));
            Log("Recorded the merge of patch {}", merge.PatchID);
        } else {
            TRY(DB.ReopenPatch(ctx, merge.PatchID, db::NowISO()));
            Log("Reopened patch {}: its merge never reached the branch", merge.PatchID);
        }
    }
    return {};
}

void Server::editPatch(http::ResponseWriter& w, http::Request& r) {
    if (limited(w, r, commentLimiter, LimitBy::user)) return;
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const int64_t number = issueNumber(r);
    auto ref = patchRef(w, r, repo->ID, number);
    if (!ref) return;
    if (!views::CanEdit(User(r), ref->AuthorID, ref->Status)) {
        return http::Error(w, "Forbidden", 403);
    }
    if (!readForm(w, r)) return;
    const auto title = formText(w, r, "title", TextShape::line, Cfg.MaxTitleBytes);
    if (!title) return;
    const auto description =
        formText(w, r, "edit_description", TextShape::lines, Cfg.MaxTextBodyBytes);
    if (!description) return;
    if (title->empty()) return http::Error(w, "Title is required", 422);
    if (auto failed = DB.UpdatePatch(r.Context(), ref->ID, *title, *description, db::NowISO());
        !failed) {
        return itemStoreError(w, failed.error());
    }
    redirectTo(w, r, patchPath(*repo, number));
}

void Server::closePatch(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const int64_t number = issueNumber(r);
    auto ref = patchRef(w, r, repo->ID, number);
    if (!ref) return;
    auto toggled = DB.TogglePatchClosed(r.Context(), ref->ID, db::NowISO());
    if (!toggled) return itemStoreError(w, toggled.error());
    if (!*toggled) return http::Error(w, "Patch is merged", 400);
    redirectTo(w, r, patchPath(*repo, number));
}

void Server::deletePatch(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    auto ref = patchRef(w, r, repo->ID, issueNumber(r));
    if (!ref) return;
    if (!views::CanEdit(User(r), ref->AuthorID, ref->Status)) {
        return http::Error(w, "Forbidden", 403);
    }
    Patches.Delete(ref->ID);
    if (auto failed = DB.DeletePatch(r.Context(), ref->ID); !failed)
        return itemStoreError(w, failed.error());
    redirectTo(w, r, "/" + repo->Name + "/patches");
}

std::optional<gitcmd::ApplyResult> Server::runPatchCheck(http::Request& r, const std::string& repo,
                                                         int64_t patchID,
                                                         const std::string& version,
                                                         const std::string& text) {
    // Read before git looks at HEAD: a reference that moves during the check makes the entry
    // stale rather than leaving a verdict on an older head marked current.
    const uint64_t generation = Git.RefGeneration(repo);
    const auto current = [&](const gitcmd::PatchCheck& held) {
        return held.Version == version && held.Generation == generation;
    };
    // One check per patch at a time: views that find it running wait for its verdict (as long
    // as their clients stay) rather than start git again.
    auto checked = Patches.GetOrLoad(
        r.Context(), patchID,
        [&]() -> Result<gitcmd::PatchCheck> {
            // One client runs one check at a time: an account when signed in, however many
            // addresses it comes from, charged with the network it comes from too.
            const auto* user = User(r);
            ClientKey holder = clientKey(Cfg, r);
            if (user != nullptr) holder.client = "u" + std::to_string(user->ID);
            const auto slot = TRY(PatchCheckSlots.Enter(r.Context(), holder));
            auto [ctx, cancel] = WithTimeout(WithoutCancel(r.Context()), kCheckTimeout);
            auto result = Git.CheckPatch(ctx, repo, text);
            cancel();
            if (!result) {
                // Stored here, with its short life, for the views waiting on this check too.
                Patches.SetTTL(patchID, {{"error", ""}, version, generation}, kCheckErrorTTL);
                return Fail(result.error());
            }
            return gitcmd::PatchCheck{*result, version, generation};
        },
        current);
    if (!checked || (*checked)->Result.Status == "error") return std::nullopt;
    return (*checked)->Result;
}

std::optional<gitcmd::PatchCheck> Server::currentPatchCheck(const std::string& repo,
                                                            int64_t patchID,
                                                            const std::string& version) {
    auto entry = Patches.Get(patchID);
    if (!entry || entry->Version != version || entry->Generation != Git.RefGeneration(repo)) {
        return std::nullopt;
    }
    return *entry;
}

}  // namespace vq::web
