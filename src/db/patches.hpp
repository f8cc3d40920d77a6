// Uploaded patch files with their comments, reactions and label links; the merge claim and the
// close toggle test and change the status in one statement.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/issues.hpp"

namespace vq::db {

struct Patch {
    int64_t ID = 0;
    int64_t RepoID = 0;
    std::optional<int64_t> AuthorID;  // the uploading account; absent once it is deleted
    int64_t Number = 0;
    std::string Title;
    std::string Description;
    std::string PatchContent;
    std::string Status;  // "open", "merged" or "closed"
    std::string AuthorName;
    std::string AuthorEmail;
    std::string CreatedAt;
    std::string UpdatedAt;
    std::optional<std::string> EditedAt;
    std::string Version;
    std::optional<std::string> AuthorUsername;
    std::optional<int64_t> AuthorAvatarVersion;
};

struct PatchRef {
    int64_t ID = 0;
    std::optional<int64_t> AuthorID;
    std::string Status;
    std::string Version;
    std::string PatchContent;
};

struct PatchComment {
    int64_t ID = 0;
    int64_t PatchID = 0;
    std::optional<int64_t> AuthorID;
    std::string Body;
    std::string CreatedAt;
    std::optional<std::string> EditedAt;
    std::optional<std::string> AuthorUsername;
    std::optional<int64_t> AuthorAvatarVersion;
};

// A merge whose claim was made and whose end was never recorded: `Commit` is the commit the
// merge made, empty when it stopped before making one.
struct UnfinishedMerge {
    int64_t PatchID = 0;
    std::string RepoName;
    std::string Commit;
};

struct CreatedPatch {
    int64_t Number = 0;
    int64_t ID = 0;
};

// A new version token for a patch's content: 32 lower-case hexadecimal digits of 16 random
// bytes. A merge names the token it showed, so content replaced meanwhile is never merged unseen.
std::string newVersion();

class PatchQueries {
public:
    Result<std::map<std::string, int64_t>> PatchCounts(const Context& ctx, int64_t repoID,
                                                       const std::vector<int64_t>& labelIDs);
    Result<std::vector<Patch>> ListPatches(const Context& ctx, int64_t repoID,
                                           std::string_view status,
                                           const std::vector<int64_t>& labelIDs, int limit,
                                           int offset);
    Result<std::optional<Patch>> PatchByNumber(const Context& ctx, int64_t repoID, int64_t number);
    Result<std::optional<PatchRef>> PatchRefByNumber(const Context& ctx, int64_t repoID,
                                                     int64_t number);
    // Takes the repository's next patch number and inserts the patch with its labels, all or
    // nothing; gives the number and the row id.
    Result<CreatedPatch> CreatePatch(const Context& ctx, int64_t repoID,
                                     std::optional<int64_t> authorID, std::string_view title,
                                     std::string_view description, std::string_view content,
                                     std::string_view authorName, std::string_view authorEmail,
                                     std::string_view version, std::string_view now,
                                     const std::vector<int64_t>& labelIDs);
    // Marks an open patch with this version merged; true only for the one caller that did.
    // The claim stays noted, for start-up to settle, until RecordPatchMerge or ReopenPatch.
    Result<bool> ClaimPatchMerge(const Context& ctx, int64_t patchID, std::string_view version,
                                 std::string_view now);
    // Notes the commit a claimed merge made, before the branch moves to it.
    Result<void> NotePatchMergeCommit(const Context& ctx, int64_t patchID, std::string_view commit);
    // Ends a claimed merge whose commit is on the branch.
    Result<void> RecordPatchMerge(const Context& ctx, int64_t patchID);
    // Opens the patch again, ending its claim.
    Result<void> ReopenPatch(const Context& ctx, int64_t patchID, std::string_view now);
    Result<std::vector<UnfinishedMerge>> UnfinishedMerges(const Context& ctx);
    // Opens a closed patch or closes an open one; a merged patch stays merged (false).
    Result<bool> TogglePatchClosed(const Context& ctx, int64_t patchID, std::string_view now);
    // Replaces the content of an open patch; false for a merged or closed one.
    Result<bool> ReplacePatchContent(const Context& ctx, int64_t patchID, std::string_view content,
                                     std::string_view authorName, std::string_view authorEmail,
                                     std::string_view version, std::string_view now);
    Result<void> UpdatePatch(const Context& ctx, int64_t patchID, std::string_view title,
                             std::string_view description, std::string_view now);
    Result<void> DeletePatch(const Context& ctx, int64_t patchID);

    Result<std::vector<PatchComment>> ListPatchComments(const Context& ctx, int64_t patchID);
    // As IssueCommentWindow, for a patch's comments.
    Result<CommentWindow<PatchComment>> PatchCommentWindow(const Context& ctx, int64_t patchID,
                                                           CommentsFrom from, int64_t anchor,
                                                           int maxComments, int64_t maxBytes);
    // The new comment's id.
    Result<int64_t> AddPatchComment(const Context& ctx, int64_t patchID,
                                    std::optional<int64_t> authorID, std::string_view body,
                                    std::string_view now);
    Result<void> UpdatePatchComment(const Context& ctx, int64_t commentID, std::string_view body,
                                    std::string_view now);
    Result<std::optional<CommentAuth>> PatchCommentAuth(const Context& ctx, int64_t commentID,
                                                        int64_t repoID);

    Result<std::vector<Reaction>> ListPatchReactions(const Context& ctx, int64_t patchID);
    // The reactions on the patch itself and on the listed comments.
    Result<std::vector<Reaction>> PatchReactionsOf(const Context& ctx, int64_t patchID,
                                                   const std::vector<int64_t>& commentIDs);
    Result<void> TogglePatchReaction(const Context& ctx, int64_t patchID,
                                     std::optional<int64_t> commentID, int64_t userID,
                                     std::string_view emoji);

    Result<std::vector<Label>> PatchLabels(const Context& ctx, int64_t patchID);
    Result<std::map<int64_t, std::vector<Label>>> PatchLabelsByPatch(
        const Context& ctx, const std::vector<int64_t>& patchIDs);
    Result<void> AddPatchLabel(const Context& ctx, int64_t patchID, int64_t labelID);
    Result<void> RemovePatchLabel(const Context& ctx, int64_t patchID, int64_t labelID);
};

Result<Patch> scanPatch(const RowScanner& row);

}  // namespace vq::db
