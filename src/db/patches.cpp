/*
 * Stores and reads patches in SQLite, along with their comments, reactions and label links.
 * Columns are matched to struct fields by position, so a query and its scan function have to
 * change together. Work that patches share with issues goes to common routines, which get the
 * patch table and column names as fixed texts. A merge moves through ClaimPatchMerge,
 * NotePatchMergeCommit and then RecordPatchMerge or ReopenPatch, with its progress kept in the
 * merge_claim column; UnfinishedMerges lists the rows where that column is still set. Several
 * updates put the status or version test in their WHERE clause and report through the affected row
 * count whether it held.
 */
#include "db/patches.hpp"

#include <fmt/format.h>

#include "base/random.hpp"
#include "db/db.hpp"

namespace vq::db {

namespace {

// Holds the select list and the FROM clause together, so callers add only WHERE and what follows.
// The left join keeps a patch whose author_id is null; its username and avatar version are then
// null too. The sixteen columns are in the order scanPatch reads them.
constexpr std::string_view kPatchColumns =
    "patches.id, patches.repo_id, patches.author_id, patches.number, patches.title, "
    "patches.description, patches.patch_content, patches.status, patches.author_name, "
    "patches.author_email, patches.created_at, patches.updated_at, patches.edited_at, "
    "patches.version, users.username, users.avatar_version "
    "FROM patches LEFT JOIN users ON users.id = patches.author_id";
// The list shows no patch text nor description: reading up to twenty files of megabytes for a
// page of titles would be most of its cost, so both come back empty.
constexpr std::string_view kPatchListColumns =
    "patches.id, patches.repo_id, patches.author_id, patches.number, patches.title, "
    "'', '', patches.status, patches.author_name, "
    "patches.author_email, patches.created_at, patches.updated_at, patches.edited_at, "
    "patches.version, users.username, users.avatar_version "
    "FROM patches LEFT JOIN users ON users.id = patches.author_id";

// Reads the five columns in the order PatchRefByNumber selects them.
Result<PatchRef> scanPatchRef(const RowScanner& row) {
    PatchRef ref;
    TRY(row.Scan(ref.ID, ref.AuthorID, ref.Status, ref.Version, ref.PatchContent));
    return ref;
}

// Serves both ListPatchComments and PatchCommentWindow, so both queries must yield these eight
// columns in this order. The name and avatar come last and are absent when no user row matches the
// author.
Result<PatchComment> scanPatchComment(const RowScanner& row) {
    PatchComment c;
    TRY(row.Scan(c.ID, c.PatchID, c.AuthorID, c.Body, c.CreatedAt, c.EditedAt, c.AuthorUsername,
                 c.AuthorAvatarVersion));
    return c;
}

}  // namespace

// The text is random, not a counter: two versions can be compared for equality, but not for which
// is newer.
std::string newVersion() {
    return RandomHex(16);
}

// Reads rows of both column lists above. In a row from the list query, the sixth and seventh
// columns are constant empty texts, so Description and PatchContent being empty there says nothing
// about the stored patch.
Result<Patch> scanPatch(const RowScanner& row) {
    Patch p;
    TRY(row.Scan(p.ID, p.RepoID, p.AuthorID, p.Number, p.Title, p.Description, p.PatchContent,
                 p.Status, p.AuthorName, p.AuthorEmail, p.CreatedAt, p.UpdatedAt, p.EditedAt,
                 p.Version, p.AuthorUsername, p.AuthorAvatarVersion));
    return p;
}

Result<std::map<std::string, int64_t>> PatchQueries::PatchCounts(
    const Context& ctx, int64_t repoID, const std::vector<int64_t>& labelIDs) {
    return countByStatus(ctx, Self(this), "patches", "patch_labels", "patch_id", repoID, labelIDs);
}

Result<std::vector<Patch>> PatchQueries::ListPatches(const Context& ctx, int64_t repoID,
                                                     std::string_view status,
                                                     const std::vector<int64_t>& labelIDs,
                                                     int limit, int offset) {
    // Kept in a named local because the arguments made by labelFilter refer to this text, which
    // must live until the query has run. With no labels it is empty and no label condition is
    // added.
    const std::string labels = labelIDs.empty() ? "" : idListJSON(labelIDs);
    auto [filter, args] =
        labelFilter("patch_labels", "patch_id", "patches", labels, {repoID, status});
    // The placeholders are filled by position: repository, status, the label list if there is one,
    // then limit and offset. These two must therefore be appended after labelFilter has added its
    // own. With limit 20 and offset 40, the forty highest-numbered matches are skipped and the
    // next twenty returned.
    args.insert(args.end(), {limit, offset});
    return Self(this).QueryAll(
        ctx,
        fmt::format("SELECT {} WHERE patches.repo_id = ? AND patches.status = ?{} "
                    "ORDER BY patches.number DESC LIMIT ? OFFSET ?",
                    kPatchListColumns, filter),
        args, scanPatch);
}

Result<std::optional<Patch>> PatchQueries::PatchByNumber(const Context& ctx, int64_t repoID,
                                                         int64_t number) {
    return Self(this).QueryOne(
        ctx,
        fmt::format("SELECT {} WHERE patches.repo_id = ? AND patches.number = ?", kPatchColumns),
        {repoID, number}, scanPatch);
}

// Fetches what is needed to act on a patch, including its version and content, without the users
// join. Version and content come from the same row read, so they belong together when the version
// is later given to ClaimPatchMerge.
Result<std::optional<PatchRef>> PatchQueries::PatchRefByNumber(const Context& ctx, int64_t repoID,
                                                               int64_t number) {
    return Self(this).QueryOne(ctx,
                               "SELECT id, author_id, status, version, patch_content FROM patches "
                               "WHERE repo_id = ? AND number = ?",
                               {repoID, number}, scanPatchRef);
}

// Number, patch row and label links are written in one transaction, so a failure before the commit
// leaves no patch without its labels. Labels of another repository are skipped and repeated ones
// are linked once, by attachLabels.
Result<CreatedPatch> PatchQueries::CreatePatch(
    const Context& ctx, int64_t repoID, std::optional<int64_t> authorID, std::string_view title,
    std::string_view description, std::string_view content, std::string_view authorName,
    std::string_view authorEmail, std::string_view version, std::string_view now,
    const std::vector<int64_t>& labelIDs) {
    auto tx = TRY(Self(this).Begin(ctx));
    int64_t number = TRY(nextNumber(ctx, tx, "patch_seq", repoID));
    // The status is a literal, so eleven arguments fill the twelve columns; `now` is given twice,
    // for created_at and updated_at.
    auto inserted = TRY(tx.Exec(
        ctx,
        "INSERT INTO patches (repo_id, author_id, number, title, description, patch_content, "
        "status, author_name, author_email, created_at, updated_at, version) "
        "VALUES (?, ?, ?, ?, ?, ?, 'open', ?, ?, ?, ?, ?)",
        {repoID, authorID, number, title, description, content, authorName, authorEmail, now, now,
         version}));
    TRY(attachLabels(ctx, tx, "patch_labels", "patch_id", inserted.LastInsertId, repoID, labelIDs));
    TRY(tx.Commit());
    // The number counts within the repository, while the second value is the row id that the other
    // methods take as patchID. Both are integers, so a swap would not be caught by the compiler.
    return CreatedPatch{number, inserted.LastInsertId};
}

// Returns false, with nothing changed, when the patch is not open, its version differs from the
// given one, or it does not exist. The empty merge_claim is not NULL, so from here on
// UnfinishedMerges reports the patch. For example, if two callers hold the same version, the first
// changes one row and gets true; the second finds the status 'merged', changes none and gets
// false.
Result<bool> PatchQueries::ClaimPatchMerge(const Context& ctx, int64_t patchID,
                                           std::string_view version, std::string_view now) {
    // Test and change in one statement: of two concurrent merges only one changes the row.
    auto r = TRY(Self(this).Exec(ctx,
                                 "UPDATE patches SET status = 'merged', updated_at = ?, "
                                 "merge_claim = '' WHERE id = ? AND status = 'open' AND "
                                 "version = ?",
                                 {now, patchID, version}));
    return r.RowsAffected > 0;
}

// Replaces the claim's empty text with the commit, so that a merge interrupted after this point is
// listed with its commit. The status is left as ClaimPatchMerge set it.
Result<void> PatchQueries::NotePatchMergeCommit(const Context& ctx, int64_t patchID,
                                                std::string_view commit) {
    TRY(Self(this).Exec(ctx, "UPDATE patches SET merge_claim = ? WHERE id = ?", {commit, patchID}));
    return {};
}

// Ends the claim: with merge_claim NULL the patch drops out of UnfinishedMerges and stays merged.
Result<void> PatchQueries::RecordPatchMerge(const Context& ctx, int64_t patchID) {
    TRY(Self(this).Exec(ctx, "UPDATE patches SET merge_claim = NULL WHERE id = ?", {patchID}));
    return {};
}

// Undoes a claim by setting the status and clearing merge_claim in one statement, so the patch is
// never open with a claim left over. It does not test the current status, so the caller decides
// when reopening is right.
Result<void> PatchQueries::ReopenPatch(const Context& ctx, int64_t patchID, std::string_view now) {
    TRY(Self(this).Exec(
        ctx, "UPDATE patches SET status = 'open', updated_at = ?, merge_claim = NULL WHERE id = ?",
        {now, patchID}));
    return {};
}

// An empty Commit means the merge was claimed but no commit was noted; otherwise it holds the text
// from NotePatchMergeCommit. The repository's name comes along from the join.
Result<std::vector<UnfinishedMerge>> PatchQueries::UnfinishedMerges(const Context& ctx) {
    return Self(this).QueryAll(
        ctx,
        "SELECT patches.id, repositories.name, patches.merge_claim FROM patches "
        "JOIN repositories ON repositories.id = patches.repo_id "
        "WHERE patches.merge_claim IS NOT NULL ORDER BY patches.id",
        {}, [](const RowScanner& row) -> Result<UnfinishedMerge> {
            UnfinishedMerge merge;
            TRY(row.Scan(merge.PatchID, merge.RepoName, merge.Commit));
            return merge;
        });
}

// An open patch becomes closed and a closed one open. A merged patch is excluded by the WHERE
// clause, since the ELSE branch would otherwise reopen it; the result is then false, as for an
// unknown id.
Result<bool> PatchQueries::TogglePatchClosed(const Context& ctx, int64_t patchID,
                                             std::string_view now) {
    auto r = TRY(Self(this).Exec(ctx,
                                 "UPDATE patches SET status = CASE WHEN status = 'open' THEN "
                                 "'closed' ELSE 'open' END, updated_at = ? "
                                 "WHERE id = ? AND status != 'merged'",
                                 {now, patchID}));
    return r.RowsAffected > 0;
}

// Content and version change in one statement, so a ClaimPatchMerge still holding the earlier
// version matches no row and cannot merge text its caller has not seen. Returns false if the patch
// is no longer open.
Result<bool> PatchQueries::ReplacePatchContent(const Context& ctx, int64_t patchID,
                                               std::string_view content,
                                               std::string_view authorName,
                                               std::string_view authorEmail,
                                               std::string_view version, std::string_view now) {
    auto r = TRY(Self(this).Exec(ctx,
                                 "UPDATE patches SET patch_content = ?, author_name = ?, "
                                 "author_email = ?, version = ?, updated_at = ? "
                                 "WHERE id = ? AND status = 'open'",
                                 {content, authorName, authorEmail, version, now, patchID}));
    return r.RowsAffected > 0;
}

// Changes only the texts shown around the patch. The version stays, so an edited title does not
// invalidate a merge about to be claimed.
Result<void> PatchQueries::UpdatePatch(const Context& ctx, int64_t patchID, std::string_view title,
                                       std::string_view description, std::string_view now) {
    TRY(Self(this).Exec(ctx,
                        "UPDATE patches SET title = ?, description = ?, edited_at = ?, "
                        "updated_at = ? WHERE id = ?",
                        {title, description, now, now, patchID}));
    return {};
}

Result<void> PatchQueries::DeletePatch(const Context& ctx, int64_t patchID) {
    TRY(Self(this).Exec(ctx, "DELETE FROM patches WHERE id = ?", {patchID}));
    return {};
}

Result<std::vector<PatchComment>> PatchQueries::ListPatchComments(const Context& ctx,
                                                                  int64_t patchID) {
    return Self(this).QueryAll(
        ctx,
        "SELECT patch_comments.id, patch_comments.patch_id, patch_comments.author_id, "
        "patch_comments.body, patch_comments.created_at, patch_comments.edited_at, "
        "users.username, users.avatar_version FROM patch_comments "
        "LEFT JOIN users ON users.id = patch_comments.author_id "
        "WHERE patch_comments.patch_id = ? ORDER BY patch_comments.created_at ASC",
        {patchID}, scanPatchComment);
}

// The byte limit is measured on each comment's Body, which commentWindow reads after
// scanPatchComment has filled it.
Result<CommentWindow<PatchComment>> PatchQueries::PatchCommentWindow(
    const Context& ctx, int64_t patchID, CommentsFrom from, int64_t anchor, int maxComments,
    int64_t maxBytes) {
    return commentWindow<PatchComment>(ctx, Self(this), "patch_comments", "patch_id", patchID, from,
                                       anchor, maxComments, maxBytes, scanPatchComment);
}

// The comment and the patch's new updated_at are committed together, so neither is stored without
// the other. Returns the comment's id.
Result<int64_t> PatchQueries::AddPatchComment(const Context& ctx, int64_t patchID,
                                              std::optional<int64_t> authorID,
                                              std::string_view body, std::string_view now) {
    auto tx = TRY(Self(this).Begin(ctx));
    const auto inserted =
        TRY(tx.Exec(ctx,
                    "INSERT INTO patch_comments (patch_id, author_id, body, created_at) "
                    "VALUES (?, ?, ?, ?)",
                    {patchID, authorID, body, now}));
    TRY(tx.Exec(ctx, "UPDATE patches SET updated_at = ? WHERE id = ?", {now, patchID}));
    TRY(tx.Commit());
    return inserted.LastInsertId;
}

// Marks the comment as edited but, unlike adding one, leaves the patch's updated_at alone.
Result<void> PatchQueries::UpdatePatchComment(const Context& ctx, int64_t commentID,
                                              std::string_view body, std::string_view now) {
    TRY(Self(this).Exec(ctx, "UPDATE patch_comments SET body = ?, edited_at = ? WHERE id = ?",
                        {body, now, commentID}));
    return {};
}

// The join to patches ties the comment to the repository: a comment id from another repository
// gives no row, just like an unknown id. The status returned is the patch's.
Result<std::optional<CommentAuth>> PatchQueries::PatchCommentAuth(const Context& ctx,
                                                                  int64_t commentID,
                                                                  int64_t repoID) {
    return Self(this).QueryOne(
        ctx,
        "SELECT patch_comments.author_id, patches.status FROM patch_comments "
        "JOIN patches ON patches.id = patch_comments.patch_id "
        "WHERE patch_comments.id = ? AND patches.repo_id = ?",
        {commentID, repoID}, scanCommentAuth);
}

// Reactions on the patch itself and on its comments come back in one list, told apart by whether
// comment_id is null.
Result<std::vector<Reaction>> PatchQueries::ListPatchReactions(const Context& ctx,
                                                               int64_t patchID) {
    auto rows = TRY(Self(this).Query(
        ctx,
        "SELECT id, comment_id, user_id, emoji FROM patch_reactions WHERE patch_id = ? "
        "ORDER BY id",
        {patchID}));
    return scanReactions(rows);
}

Result<std::vector<Reaction>> PatchQueries::PatchReactionsOf(
    const Context& ctx, int64_t patchID, const std::vector<int64_t>& commentIDs) {
    return reactionsOf(ctx, Self(this), "patch_reactions", "patch_id", patchID, commentIDs);
}

Result<void> PatchQueries::TogglePatchReaction(const Context& ctx, int64_t patchID,
                                               std::optional<int64_t> commentID, int64_t userID,
                                               std::string_view emoji) {
    return toggleReaction(ctx, Self(this), "patch_reactions", "patch_comments", "patch_id", patchID,
                          commentID, userID, emoji);
}

Result<std::vector<Label>> PatchQueries::PatchLabels(const Context& ctx, int64_t patchID) {
    return labelsOf(ctx, Self(this), "patch_labels", "patch_id", patchID);
}

Result<std::map<int64_t, std::vector<Label>>> PatchQueries::PatchLabelsByPatch(
    const Context& ctx, const std::vector<int64_t>& patchIDs) {
    return labelsByParent(ctx, Self(this), "patch_labels", "patch_id", patchIDs);
}

// Linking a label that is already linked hits the conflict clause and succeeds without a second
// row.
Result<void> PatchQueries::AddPatchLabel(const Context& ctx, int64_t patchID, int64_t labelID) {
    TRY(Self(this).Exec(
        ctx, "INSERT INTO patch_labels (patch_id, label_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
        {patchID, labelID}));
    return {};
}

// Removing a link that does not exist deletes no row and still succeeds.
Result<void> PatchQueries::RemovePatchLabel(const Context& ctx, int64_t patchID, int64_t labelID) {
    TRY(Self(this).Exec(ctx, "DELETE FROM patch_labels WHERE patch_id = ? AND label_id = ?",
                        {patchID, labelID}));
    return {};
}

}  // namespace vq::db
