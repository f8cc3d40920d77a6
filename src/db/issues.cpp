/*
 * Reads and writes issues with their comments, labels and reactions, and holds routines that do
 * the same work for any tables of that shape. The routines take table and column names as
 * arguments and paste them into the SQL, while values are bound as parameters, so the names must
 * be constants of the code and never input. Most issue methods either run one statement or hand
 * their table names to a routine. Writes that belong together share a transaction whose commit is
 * the last step, so an error on the way returns before anything is committed.
 */
#include "db/issues.hpp"

#include <fmt/format.h>

#include "db/db.hpp"

namespace vq::db {

// What toggleReaction returns when the comment does not exist or belongs to another item.
const Error ErrCommentNotFound("comment not found");

namespace {

// scanIssue reads these by position. The LEFT JOIN keeps issues whose author is absent, with a
// NULL username and avatar version.
constexpr std::string_view kIssueColumns =
    "issues.id, issues.repo_id, issues.author_id, issues.number, issues.title, issues.body, "
    "issues.status, issues.created_at, issues.updated_at, issues.edited_at, users.username, "
    "users.avatar_version FROM issues LEFT JOIN users ON users.id = issues.author_id";
// The list shows no issue text: a page of titles would read twenty bodies of up to
// MAX_TEXT_BODY_BYTES, so the body comes back empty.
constexpr std::string_view kIssueListColumns =
    "issues.id, issues.repo_id, issues.author_id, issues.number, issues.title, '', "
    "issues.status, issues.created_at, issues.updated_at, issues.edited_at, users.username, "
    "users.avatar_version FROM issues LEFT JOIN users ON users.id = issues.author_id";

// Fits the short select of IssueRefByNumber, which reads neither title nor body.
Result<IssueRef> scanIssueRef(const RowScanner& row) {
    IssueRef ref;
    TRY(row.Scan(ref.ID, ref.AuthorID, ref.Status));
    return ref;
}

// Shared by the full list and the comment window, so both select lists must keep this order, the
// parent's id second.
Result<IssueComment> scanIssueComment(const RowScanner& row) {
    IssueComment c;
    TRY(row.Scan(c.ID, c.IssueID, c.AuthorID, c.Body, c.CreatedAt, c.EditedAt, c.AuthorUsername,
                 c.AuthorAvatarVersion));
    return c;
}

}  // namespace

// Shared routines

Result<Issue> scanIssue(const RowScanner& row) {
    // Serves both column lists above: the list's '' literal holds the body's position so that the
    // later columns do not shift.
    Issue i;
    TRY(row.Scan(i.ID, i.RepoID, i.AuthorID, i.Number, i.Title, i.Body, i.Status, i.CreatedAt,
                 i.UpdatedAt, i.EditedAt, i.AuthorUsername, i.AuthorAvatarVersion));
    return i;
}

Result<CommentAuth> scanCommentAuth(const RowScanner& row) {
    CommentAuth auth;
    TRY(row.Scan(auth.AuthorID, auth.Status));
    return auth;
}

// Reads the rows to their end and keeps their order. A NULL comment_id means the reaction is on
// the item itself, not on one of its comments.
Result<std::vector<Reaction>> scanReactions(Rows& rows) {
    std::vector<Reaction> out;
    while (TRY(rows.Next())) {
        Reaction r;
        TRY(rows.Row().Scan(r.ID, r.CommentID, r.UserID, r.Emoji));
        out.push_back(std::move(r));
    }
    return out;
}

// Returns a condition to paste into a WHERE clause, plus the arguments with the label list added.
// An item passes if it has at least one of the labels; EXISTS lets it through once even when
// several match, where a join would repeat it and spoil counts and pages. An empty `labelsJSON`
// means no filter and leaves the arguments as they came.
std::pair<std::string, std::vector<Arg>> labelFilter(std::string_view link, std::string_view column,
                                                     std::string_view parent,
                                                     const std::string& labelsJSON,
                                                     std::vector<Arg> args) {
    if (labelsJSON.empty()) return {std::string(), std::move(args)};
    std::string fragment =
        fmt::format(" AND EXISTS (SELECT 1 FROM {0} WHERE {0}.{1} = {2}.id AND {0}.label_id {3})",
                    link, column, parent, kInIDList);
    // Appended last, so the fragment must stand after every placeholder already in `args` and
    // before those the caller adds later.
    args.emplace_back(labelsJSON);
    return {std::move(fragment), std::move(args)};
}

// Inserts by selecting from `labels`, so an id that does not exist or belongs to another
// repository is silently passed over. Given labels 1 and 2 of this repository and 9 of another,
// two links are made. A link that already exists stays as it is. SQLite also needs the WHERE
// before ON CONFLICT, or it could read the ON as part of a join.
Result<void> attachLabels(const Context& ctx, Tx& tx, std::string_view link,
                          std::string_view column, int64_t parentID, int64_t repoID,
                          const std::vector<int64_t>& labelIDs) {
    if (labelIDs.empty()) return {};
    const std::string ids = idListJSON(labelIDs);
    TRY(tx.Exec(ctx,
                fmt::format("INSERT INTO {} ({}, label_id) SELECT ?, id FROM labels WHERE "
                            "repo_id = ? AND id {} ON CONFLICT DO NOTHING",
                            link, column, kInIDList),
                {parentID, repoID, ids}));
    return {};
}

// Finds the anchor's place, reads comments outward from it, falls back to the newest page, then
// counts what lies beyond both ends. Every row read goes to `take`, which stores it and returns
// its body's bytes. With `around` more rows may be read than shown, so the caller must build the
// page from the indexes in `Shown`, not from all it took. That mode also needs both bounds to be
// at least 1, since the anchor itself must be read.
Result<CommentSelection> readCommentWindow(
    const Context& ctx, Queryer& db, std::string_view table, std::string_view parentColumn,
    int64_t parentID, CommentsFrom from, int64_t anchor, int maxComments, int64_t maxBytes,
    const std::function<Result<int64_t>(const RowScanner&)>& take) {
    // A place in the comments' order: creation time, then id.
    using Place = std::pair<std::string, int64_t>;
    // The id settles ties: comments with the same creation time still have one fixed order, so
    // neighbouring pages neither repeat nor skip one.
    auto readPlace = [](const RowScanner& row) -> Result<Place> {
        Place place;
        TRY(row.Scan(place.first, place.second));
        return place;
    };
    // Stays empty for the newest page, and also when the anchor is gone or belongs to another
    // parent; the newest page then takes its place.
    std::optional<Place> anchorPlace;
    if (from != CommentsFrom::newest) {
        anchorPlace =
            TRY(db.QueryOne(ctx,
                            fmt::format("SELECT created_at, id FROM {} WHERE id = ? AND {} = ?",
                                        table, parentColumn),
                            {anchor, parentID}, readPlace));
    }
    // A row handed to `take`: its place among those taken, in the comments' order, and the
    // bytes of its body.
    struct Taken {
        size_t index = 0;
        Place place;
        int64_t bytes = 0;
    };
    // Runs on across all calls of readSide, so an index is the row's position among everything
    // given to `take`, whichever side it came from.
    size_t taken = 0;
    // The comments on one side of `at` (`side` "<" or ">", with "=" the comment itself on the
    // later side; none: from the newest), nearest first, until `limit` are read or their
    // bodies hold `maxBytes`. Read row by row: the comments past the bounds are never read.
    auto readSide = [&](const std::optional<Place>& at, std::string_view side,
                        int limit) -> Result<std::vector<Taken>> {
        // Nearest first means ascending on the later side and descending on the earlier one.
        // Without a place, "<" therefore starts at the newest comment.
        const bool later = side != "<";
        std::string sql = fmt::format(
            "SELECT {0}.id, {0}.{1}, {0}.author_id, {0}.body, {0}.created_at, {0}.edited_at, "
            "users.username, users.avatar_version FROM {0} "
            "LEFT JOIN users ON users.id = {0}.author_id WHERE {0}.{1} = ?",
            table, parentColumn);
        // A row-value comparison: time first, then id on equal times. For a place with id 7, "<"
        // takes a comment of the same time with id 5 but not one with id 8.
        if (at) sql += fmt::format(" AND ({0}.created_at, {0}.id) {1} (?, ?)", table, side);
        const std::string_view order = later ? "ASC" : "DESC";
        sql += fmt::format(" ORDER BY {0}.created_at {1}, {0}.id {1}", table, order);
        auto rows = at ? TRY(db.Query(ctx, sql, {parentID, at->first, at->second}))
                       : TRY(db.Query(ctx, sql, {parentID}));
        std::vector<Taken> read;
        int64_t bytes = 0;
        // The bounds are tested before Next, so no row is fetched beyond them. The comment that
        // reaches `maxBytes` is still kept: with 100 allowed and bodies of 60, 70 and 10, two are
        // read, 130 bytes in all. A single oversized comment thus still gets its page.
        while (static_cast<int>(read.size()) < limit && bytes < maxBytes && TRY(rows.Next())) {
            const int64_t size = TRY(take(rows.Row()));
            bytes += size;
            // Columns 4 and 0 are created_at and id in the select above and must follow any change
            // to it.
            read.push_back({taken++, Place{rows.Row().Text(4), rows.Row().Int(0)}, size});
        }
        return read;
    };
    // Both nearest first: the earlier ones newest first, the later ones oldest first.
    std::vector<Taken> earlier;
    std::vector<Taken> later;
    if (anchorPlace && from == CommentsFrom::before) {
        earlier = TRY(readSide(anchorPlace, "<", maxComments));
    } else if (anchorPlace && from == CommentsFrom::after) {
        later = TRY(readSide(anchorPlace, ">", maxComments));
    } else if (anchorPlace && from == CommentsFrom::around) {
        // Each side as if it filled the page alone; the page then takes from both in turn.
        earlier = TRY(readSide(anchorPlace, "<", maxComments - 1));
        // With ">=" the anchor is the first row of the later side, which the counting below relies
        // on.
        later = TRY(readSide(anchorPlace, ">=", maxComments));
        // With five places and plenty on both sides, the turns go later, earlier, later, earlier,
        // giving two comments on each side of the anchor. With four places the extra one goes to
        // the later side.
        size_t fromEarlier = 0;
        size_t fromLater = 1;  // the anchor
        int64_t bytes = later.front().bytes;
        // The byte bound works as in readSide: the comment that reaches it is kept and ends the
        // page.
        while (static_cast<int>(fromEarlier + fromLater) < maxComments && bytes < maxBytes) {
            // Ties go to the later side, which the reader goes on to.
            const bool earlierNext = fromEarlier < earlier.size() &&
                                     (fromEarlier < fromLater - 1 || fromLater == later.size());
            // `fromLater - 1` leaves the anchor out of the comparison. Once the later side is used
            // up, the earlier side fills the remaining places, and the other way round.
            if (earlierNext) {
                bytes += earlier[fromEarlier++].bytes;
            } else if (fromLater < later.size()) {
                bytes += later[fromLater++].bytes;
            } else {
                break;
            }
        }
        // Both lists are nearest first, so trimming their ends drops the comments farthest from
        // the anchor. The dropped ones stay with `take` but get no index in `Shown`.
        earlier.resize(fromEarlier);
        later.resize(fromLater);
    }
    // No comment on the anchor's side (past either end of the thread), or no anchor: the
    // newest page, which every link past its end leads to.
    if (earlier.empty() && later.empty()) earlier = TRY(readSide(std::nullopt, "<", maxComments));
    // Both sides are still empty only when the newest page found nothing either, so the selection
    // goes back with nothing shown.
    CommentSelection selection;
    if (earlier.empty() && later.empty()) return selection;
    // The earlier side is turned round so that `Shown` runs from oldest to newest. If comments 4
    // and 3 were read as indexes 0 and 1, and the anchor 5 and comment 6 as 2 and 3, the result is
    // 1, 0, 2, 3.
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it)
        selection.Shown.push_back(it->index);
    for (const auto& row : later) selection.Shown.push_back(row.index);
    // Compares places exactly as readSide does; any other order here would make the counts
    // disagree with the pages.
    auto count = [&](std::string_view side, const Place& place) -> Result<int64_t> {
        auto counted = TRY(db.QueryOne(
            ctx,
            fmt::format("SELECT COUNT(*) FROM {0} WHERE {1} = ? AND (created_at, id) {2} (?, ?)",
                        table, parentColumn, side),
            {parentID, place.first, place.second},
            [](const RowScanner& row) -> Result<int64_t> { return row.Int(0); }));
        return counted.value_or(0);
    };
    // The far end of the earlier side is the oldest shown; without an earlier side it is the near
    // end of the later one. The newest follows by the same rule mirrored, and at least one side
    // has a row by now.
    const Place& oldest = earlier.empty() ? later.front().place : earlier.back().place;
    const Place& newest = later.empty() ? earlier.front().place : later.back().place;
    // Both comparisons are strict, so the shown ends are not counted. With comments 21 to 40 of 50
    // on the page, these are 20 and 10.
    selection.Earlier = TRY(count("<", oldest));
    selection.Later = TRY(count(">", newest));
    return selection;
}

// Gives the reactions on the item itself and on the listed comments, so a page needs none of those
// of comments it does not show. Without comment ids only the first part runs.
Result<std::vector<Reaction>> reactionsOf(const Context& ctx, Queryer& db,
                                          std::string_view reactionTable,
                                          std::string_view parentColumn, int64_t parentID,
                                          const std::vector<int64_t>& commentIDs) {
    // Two parts, so that each looks its reactions up in the table's unique index.
    const std::string select = fmt::format(
        "SELECT id, comment_id, user_id, emoji FROM {} WHERE {} = ?", reactionTable, parentColumn);
    // Each part of the union has its own placeholder for the parent, so the parent's id is bound
    // once here and again before the comment ids.
    std::vector<Arg> args{parentID};
    std::string sql = select + " AND comment_id IS NULL";
    if (!commentIDs.empty()) {
        sql +=
            " UNION ALL " + select + " AND comment_id IN (" + placeholders(commentIDs.size()) + ")";
        args.emplace_back(parentID);
        for (int64_t id : commentIDs) args.emplace_back(id);
    }
    // The ordering applies to the whole union, not just to its second part.
    auto rows = TRY(db.Query(ctx, sql + " ORDER BY id", Args(args)));
    return scanReactions(rows);
}

// Keeps at most one reaction per user on each target. If the user has none, the emoji is added;
// the same emoji again removes it; a different one replaces it. The look-up and the write share a
// transaction because the write depends on what was found.
Result<void> toggleReaction(const Context& ctx, Handle& db, std::string_view reactionTable,
                            std::string_view commentTable, std::string_view parentColumn,
                            int64_t parentID, std::optional<int64_t> commentID, int64_t userID,
                            std::string_view emoji) {
    auto tx = TRY(db.Begin(ctx));
    // Ties the comment to its parent; otherwise a reaction could be stored under one item while
    // pointing at a comment of another.
    if (commentID) {
        auto found = TRY(tx.QueryInt(
            ctx,
            fmt::format("SELECT 1 FROM {} WHERE id = ? AND {} = ?", commentTable, parentColumn),
            {*commentID, parentID}));
        if (!found) return Fail(ErrCommentNotFound);
    }

    struct Existing {
        int64_t ID = 0;
        std::string Emoji;
    };
    auto read = [](const RowScanner& row) -> Result<Existing> {
        Existing e;
        TRY(row.Scan(e.ID, e.Emoji));
        return e;
    };
    // The unique constraint does not cover a NULL comment_id, so this look-up inside the
    // transaction is what keeps one reaction per user on the item's body.
    std::optional<Existing> existing;
    // Two statements are needed because in SQL `comment_id = NULL` is never true; the item's own
    // reaction can only be found with IS NULL.
    if (commentID) {
        existing = TRY(tx.QueryOne(
            ctx,
            fmt::format("SELECT id, emoji FROM {} WHERE {} = ? AND comment_id = ? AND user_id = ?",
                        reactionTable, parentColumn),
            {parentID, *commentID, userID}, read));
    } else {
        existing = TRY(tx.QueryOne(
            ctx,
            fmt::format(
                "SELECT id, emoji FROM {} WHERE {} = ? AND comment_id IS NULL AND user_id = ?",
                reactionTable, parentColumn),
            {parentID, userID}, read));
    }

    // An absent `commentID` is stored as NULL, the form the look-up above searches for. Replacing
    // updates the row in place, so the reaction keeps its id and with it its position in lists
    // ordered by id.
    if (!existing) {
        TRY(tx.Exec(
            ctx,
            fmt::format("INSERT INTO {} ({}, comment_id, user_id, emoji) VALUES (?, ?, ?, ?)",
                        reactionTable, parentColumn),
            {parentID, commentID, userID, emoji}));
    } else if (existing->Emoji == emoji) {
        TRY(tx.Exec(ctx, fmt::format("DELETE FROM {} WHERE id = ?", reactionTable),
                    {existing->ID}));
    } else {
        TRY(tx.Exec(ctx, fmt::format("UPDATE {} SET emoji = ? WHERE id = ?", reactionTable),
                    {emoji, existing->ID}));
    }
    return tx.Commit();
}

// Fetches the labels of a whole page of items in one query instead of one per item. An item
// without labels has no entry in the map, and the order of labels within an item is not fixed by
// the statement.
Result<std::map<int64_t, std::vector<Label>>> labelsByParent(
    const Context& ctx, Queryer& db, std::string_view link, std::string_view column,
    const std::vector<int64_t>& parentIDs) {
    std::map<int64_t, std::vector<Label>> out;
    if (parentIDs.empty()) return out;
    auto rows = TRY(
        db.Query(ctx,
                 fmt::format("SELECT {0}.{1}, {2} FROM {0} JOIN labels ON labels.id = {0}.label_id "
                             "WHERE {0}.{1} IN ({3})",
                             link, column, kLabelColumns, placeholders(parentIDs.size())),
                 int64Args(parentIDs)));
    while (TRY(rows.Next())) {
        int64_t parentID = 0;
        Label l;
        // The parent's id comes first and shifts the label columns by one, so they are scanned
        // here; the fields must follow the order of kLabelColumns.
        TRY(rows.Row().Scan(parentID, l.ID, l.RepoID, l.Name, l.Color, l.CreatedAt));
        out[parentID].push_back(std::move(l));
    }
    return out;
}

Result<std::vector<Label>> labelsOf(const Context& ctx, Queryer& db, std::string_view link,
                                    std::string_view column, int64_t parentID) {
    return db.QueryAll(ctx,
                       fmt::format("SELECT {2} FROM labels JOIN {0} ON {0}.label_id = labels.id "
                                   "WHERE {0}.{1} = ?",
                                   link, column, kLabelColumns),
                       {parentID}, ReadLabel);
}

// Counts under the same label filter as the list, so the numbers fit what the list shows. A status
// that no item has is missing from the map: three open and one closed issue give two entries and
// none for completed.
Result<std::map<std::string, int64_t>> countByStatus(const Context& ctx, Queryer& db,
                                                     std::string_view parent, std::string_view link,
                                                     std::string_view column, int64_t repoID,
                                                     const std::vector<int64_t>& labelIDs) {
    // labelFilter takes empty text, not an empty list, as the sign for no filter.
    const std::string labels = labelIDs.empty() ? "" : idListJSON(labelIDs);
    // The repository's id goes in first because its placeholder stands before the filter's.
    auto [filter, args] = labelFilter(link, column, parent, labels, {repoID});
    auto rows = TRY(db.Query(ctx,
                             fmt::format("SELECT {0}.status, COUNT(*) FROM {0} WHERE {0}.repo_id = "
                                         "?{1} GROUP BY {0}.status",
                                         parent, filter),
                             args));
    std::map<std::string, int64_t> out;
    while (TRY(rows.Next())) {
        std::string status;
        int64_t count = 0;
        TRY(rows.Row().Scan(status, count));
        out[std::move(status)] = count;
    }
    return out;
}

// Raises the counter and reads it in one statement, so no two callers can get the same number; a
// counter at 7 becomes 8 and 8 is returned. It takes a transaction so that the number and the item
// using it are committed together.
Result<int64_t> nextNumber(const Context& ctx, Tx& tx, std::string_view counterColumn,
                           int64_t repoID) {
    // The counter only grows, so a deleted item's number is never given out again.
    auto number = TRY(
        tx.QueryInt(ctx,
                    fmt::format("UPDATE repositories SET {0} = {0} + 1 WHERE id = ? RETURNING {0}",
                                counterColumn),
                    {repoID}));
    // No row was updated, which means the repository does not exist.
    if (!number) return Fail("sql: no rows in result set");
    return *number;
}

// Issues

Result<std::map<std::string, int64_t>> IssueQueries::IssueCounts(
    const Context& ctx, int64_t repoID, const std::vector<int64_t>& labelIDs) {
    return countByStatus(ctx, Self(this), "issues", "issue_labels", "issue_id", repoID, labelIDs);
}

Result<std::vector<Issue>> IssueQueries::ListIssues(const Context& ctx, int64_t repoID,
                                                    std::string_view status,
                                                    const std::vector<int64_t>& labelIDs, int limit,
                                                    int offset) {
    const std::string labels = labelIDs.empty() ? "" : idListJSON(labelIDs);
    auto [filter, args] =
        labelFilter("issue_labels", "issue_id", "issues", labels, {repoID, status});
    // These two follow the label list because LIMIT and OFFSET come after the filter in the
    // statement.
    args.insert(args.end(), {limit, offset});
    return Self(this).QueryAll(
        ctx,
        fmt::format("SELECT {} WHERE issues.repo_id = ? AND issues.status = ?{} "
                    "ORDER BY issues.number DESC LIMIT ? OFFSET ?",
                    kIssueListColumns, filter),
        args, scanIssue);
}

// Numbers are counted per repository, so a number names an issue only together with the
// repository's id.
Result<std::optional<Issue>> IssueQueries::IssueByNumber(const Context& ctx, int64_t repoID,
                                                         int64_t number) {
    return Self(this).QueryOne(
        ctx, fmt::format("SELECT {} WHERE issues.repo_id = ? AND issues.number = ?", kIssueColumns),
        {repoID, number}, scanIssue);
}

Result<std::optional<IssueRef>> IssueQueries::IssueRefByNumber(const Context& ctx, int64_t repoID,
                                                               int64_t number) {
    return Self(this).QueryOne(
        ctx, "SELECT id, author_id, status FROM issues WHERE repo_id = ? AND number = ?",
        {repoID, number}, scanIssueRef);
}

// Returns the number within the repository, not the row's id. Both times start as `now`, and
// edited_at is left out because nothing has been edited yet.
Result<int64_t> IssueQueries::CreateIssue(const Context& ctx, int64_t repoID,
                                          std::optional<int64_t> authorID, std::string_view title,
                                          std::string_view body, std::string_view now,
                                          const std::vector<int64_t>& labelIDs) {
    auto tx = TRY(Self(this).Begin(ctx));
    int64_t number = TRY(nextNumber(ctx, tx, "issue_seq", repoID));
    auto inserted =
        TRY(tx.Exec(ctx,
                    "INSERT INTO issues (repo_id, author_id, number, title, body, "
                    "status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, 'open', ?, ?)",
                    {repoID, authorID, number, title, body, now, now}));
    // Needs the new row's id, so it can only follow the insert; it is in the same transaction, so
    // no issue is committed without its labels.
    TRY(attachLabels(ctx, tx, "issue_labels", "issue_id", inserted.LastInsertId, repoID, labelIDs));
    TRY(tx.Commit());
    return number;
}

// The only issue write here that sets edited_at; changes of status and new comments move
// updated_at alone.
Result<void> IssueQueries::UpdateIssue(const Context& ctx, int64_t issueID, std::string_view title,
                                       std::string_view body, std::string_view now) {
    TRY(Self(this).Exec(
        ctx, "UPDATE issues SET title = ?, body = ?, edited_at = ?, updated_at = ? WHERE id = ?",
        {title, body, now, now, issueID}));
    return {};
}

// Applies whatever the status was, so a closed issue becomes completed too.
Result<void> IssueQueries::CompleteIssue(const Context& ctx, int64_t issueID,
                                         std::string_view now) {
    TRY(Self(this).Exec(ctx, "UPDATE issues SET status = 'completed', updated_at = ? WHERE id = ?",
                        {now, issueID}));
    return {};
}

// Decides from the stored status within the statement, with no separate read that could be out of
// date. Only an open issue gets closed; a closed or completed one is opened again.
Result<void> IssueQueries::ToggleIssueClosed(const Context& ctx, int64_t issueID,
                                             std::string_view now) {
    TRY(Self(this).Exec(ctx,
                        "UPDATE issues SET status = CASE WHEN status = 'open' THEN 'closed' ELSE "
                        "'open' END, updated_at = ? WHERE id = ?",
                        {now, issueID}));
    return {};
}

Result<void> IssueQueries::DeleteIssue(const Context& ctx, int64_t issueID) {
    TRY(Self(this).Exec(ctx, "DELETE FROM issues WHERE id = ?", {issueID}));
    return {};
}

// Loads the whole thread with every body; IssueCommentWindow is the bounded way to read it.
Result<std::vector<IssueComment>> IssueQueries::ListIssueComments(const Context& ctx,
                                                                  int64_t issueID) {
    return Self(this).QueryAll(
        ctx,
        "SELECT issue_comments.id, issue_comments.issue_id, issue_comments.author_id, "
        "issue_comments.body, issue_comments.created_at, issue_comments.edited_at, "
        "users.username, users.avatar_version FROM issue_comments "
        "LEFT JOIN users ON users.id = issue_comments.author_id "
        "WHERE issue_comments.issue_id = ? ORDER BY issue_comments.created_at ASC",
        {issueID}, scanIssueComment);
}

// scanIssueComment fits because readCommentWindow selects the same eight columns in the same
// order.
Result<CommentWindow<IssueComment>> IssueQueries::IssueCommentWindow(
    const Context& ctx, int64_t issueID, CommentsFrom from, int64_t anchor, int maxComments,
    int64_t maxBytes) {
    return commentWindow<IssueComment>(ctx, Self(this), "issue_comments", "issue_id", issueID, from,
                                       anchor, maxComments, maxBytes, scanIssueComment);
}

// The comment and the issue's new updated_at are committed together. Unlike CreateIssue, this
// returns the row's id, since comments have no number of their own.
Result<int64_t> IssueQueries::AddIssueComment(const Context& ctx, int64_t issueID,
                                              std::optional<int64_t> authorID,
                                              std::string_view body, std::string_view now) {
    auto tx = TRY(Self(this).Begin(ctx));
    const auto inserted =
        TRY(tx.Exec(ctx,
                    "INSERT INTO issue_comments (issue_id, author_id, body, created_at) "
                    "VALUES (?, ?, ?, ?)",
                    {issueID, authorID, body, now}));
    TRY(tx.Exec(ctx, "UPDATE issues SET updated_at = ? WHERE id = ?", {now, issueID}));
    TRY(tx.Commit());
    return inserted.LastInsertId;
}

// Marks only the comment as edited; the issue's updated_at stays as it was.
Result<void> IssueQueries::UpdateIssueComment(const Context& ctx, int64_t commentID,
                                              std::string_view body, std::string_view now) {
    TRY(Self(this).Exec(ctx, "UPDATE issue_comments SET body = ?, edited_at = ? WHERE id = ?",
                        {body, now, commentID}));
    return {};
}

// Reaches the repository through the comment's issue, so a comment of another repository comes
// back as absent.
Result<std::optional<CommentAuth>> IssueQueries::IssueCommentAuth(const Context& ctx,
                                                                  int64_t commentID,
                                                                  int64_t repoID) {
    return Self(this).QueryOne(ctx,
                               "SELECT issue_comments.author_id, issues.status FROM issue_comments "
                               "JOIN issues ON issues.id = issue_comments.issue_id "
                               "WHERE issue_comments.id = ? AND issues.repo_id = ?",
                               {commentID, repoID}, scanCommentAuth);
}

// Covers the issue and all its comments at once; IssueReactionsOf narrows this to chosen comments.
Result<std::vector<Reaction>> IssueQueries::ListIssueReactions(const Context& ctx,
                                                               int64_t issueID) {
    auto rows = TRY(Self(this).Query(
        ctx,
        "SELECT id, comment_id, user_id, emoji FROM issue_reactions WHERE issue_id = ? "
        "ORDER BY id",
        {issueID}));
    return scanReactions(rows);
}

Result<std::vector<Reaction>> IssueQueries::IssueReactionsOf(
    const Context& ctx, int64_t issueID, const std::vector<int64_t>& commentIDs) {
    return reactionsOf(ctx, Self(this), "issue_reactions", "issue_id", issueID, commentIDs);
}

// The reaction table comes before the comment table; both are plain text, so swapping them would
// still compile.
Result<void> IssueQueries::ToggleIssueReaction(const Context& ctx, int64_t issueID,
                                               std::optional<int64_t> commentID, int64_t userID,
                                               std::string_view emoji) {
    return toggleReaction(ctx, Self(this), "issue_reactions", "issue_comments", "issue_id", issueID,
                          commentID, userID, emoji);
}

Result<std::vector<Label>> IssueQueries::IssueLabels(const Context& ctx, int64_t issueID) {
    return labelsOf(ctx, Self(this), "issue_labels", "issue_id", issueID);
}

Result<std::map<int64_t, std::vector<Label>>> IssueQueries::IssueLabelsByIssue(
    const Context& ctx, const std::vector<int64_t>& issueIDs) {
    return labelsByParent(ctx, Self(this), "issue_labels", "issue_id", issueIDs);
}

// Adding a label the issue already has changes nothing and is no error.
Result<void> IssueQueries::AddIssueLabel(const Context& ctx, int64_t issueID, int64_t labelID) {
    TRY(Self(this).Exec(
        ctx, "INSERT INTO issue_labels (issue_id, label_id) VALUES (?, ?) ON CONFLICT DO NOTHING",
        {issueID, labelID}));
    return {};
}

// Removing a label the issue does not have also succeeds.
Result<void> IssueQueries::RemoveIssueLabel(const Context& ctx, int64_t issueID, int64_t labelID) {
    TRY(Self(this).Exec(ctx, "DELETE FROM issue_labels WHERE issue_id = ? AND label_id = ?",
                        {issueID, labelID}));
    return {};
}

}  // namespace vq::db
