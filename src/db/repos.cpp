/*
 * Turns repository and label rows into structs and back, one SQL statement per step. Self(this)
 * gives the object that runs the statements, and the row readers at the top fill the structs from
 * its results. The column lists and the readers belong together: values are matched by position,
 * not by name. Texts pasted into the SQL come from fixed strings in this code, while callers'
 * values are bound to placeholders, so the arguments must follow the order of the question marks.
 */
#include "db/repos.hpp"

#include "db/db.hpp"

namespace vq::db {
namespace {

// Same order as the Scan in readRepo. A new column goes into this list, into kRepoListColumns and
// into that Scan at the same position.
constexpr std::string_view kRepoColumns =
    "id, name, description, is_private, is_pinned, default_branch, created_at, issue_seq, "
    "patch_seq, "
    "issue_template, patch_template, allow_user_labels";
// The list sorts every repository a viewer may see and shows no template: theirs are left
// unread.
constexpr std::string_view kRepoListColumns =
    "id, name, description, is_private, is_pinned, default_branch, created_at, issue_seq, "
    "patch_seq, NULL, NULL, allow_user_labels";

Result<Repo> readRepo(const RowScanner& row) {
    Repo r;
    // Only Description and the two templates may be NULL. A NULL in another column fails the whole
    // read.
    TRY(row.Scan(r.ID, r.Name, r.Description, r.IsPrivate, r.IsPinned, r.DefaultBranch, r.CreatedAt,
                 r.IssueSeq, r.PatchSeq, r.IssueTemplate, r.PatchTemplate, r.AllowUserLabels));
    return r;
}


// "1 = 1" filters nothing but keeps the WHERE clause valid, so searchClause can append its AND in
// either case.
std::string_view visibilityClause(bool canSeePrivate) {
    return canSeePrivate ? "1 = 1" : "is_private = 0";
}

// instr() where LIKE would do: LIKE refuses a pattern over 50,000 bytes, and search text has no
// such bound. lower() folds ASCII letters only, as LIKE does.
std::string_view searchClause(std::string_view search) {
    // No text means no placeholders, so the callers bind the two search arguments under the same
    // test.
    if (search.empty()) return "";
    // The outer parentheses matter: AND binds tighter than OR, so without them a match in the
    // description would bring in private repositories. A NULL description makes its half NULL,
    // which leaves the name to decide.
    return " AND (instr(lower(name), lower(?)) > 0 OR instr(lower(description), lower(?)) > 0)";
}

}  // namespace

const std::string_view kLabelColumns =
    "labels.id, labels.repo_id, labels.name, labels.color, labels.created_at";

Result<Label> ReadLabel(const RowScanner& row) {
    Label l;
    TRY(row.Scan(l.ID, l.RepoID, l.Name, l.Color, l.CreatedAt));
    return l;
}

Result<std::optional<Repo>> RepoQueries::RepoByName(const Context& ctx, std::string_view name) {
    return Self(this).QueryOne(
        ctx, fmt::format("SELECT {} FROM repositories WHERE name = ?", kRepoColumns), {name},
        readRepo);
}

Result<std::optional<Repo>> RepoQueries::RepoByID(const Context& ctx, int64_t id) {
    return Self(this).QueryOne(
        ctx, fmt::format("SELECT {} FROM repositories WHERE id = ?", kRepoColumns), {id}, readRepo);
}

// The first sort key is 1 for the exact name and 0 for the rest. With "Tools" and "tools" stored,
// asking for "tools" puts that row first; asking for "TOOLS" gives both 0, and the order by name
// picks one.
Result<std::optional<Repo>> RepoQueries::RepoByNameFold(const Context& ctx, std::string_view name) {
    return Self(this).QueryOne(
        ctx,
        fmt::format("SELECT {} FROM repositories WHERE name = ? OR lower(name) = lower(?) "
                    "ORDER BY name = ? DESC, name LIMIT 1",
                    kRepoColumns),
        {name, name, name}, readRepo);
}

Result<std::optional<Repo>> RepoQueries::GetRepo(const Context& ctx, std::string_view name,
                                                 bool canSeePrivate) {
    auto repo = TRY(RepoByName(ctx, name));
    // A hidden repository gives the same empty result as an absent one, so the caller can't tell
    // them apart by the result.
    if (repo && repo->IsPrivate && !canSeePrivate) return std::nullopt;
    return repo;
}

// Uses the same two clauses as ListRepos, so the count is that of the rows ListRepos pages
// through. Change the filter for both.
Result<int64_t> RepoQueries::CountRepos(const Context& ctx, bool canSeePrivate,
                                        std::string_view search) {
    std::vector<Arg> args;
    // One copy for the name and one for the description. Bind refuses a statement whose argument
    // count differs from its placeholders.
    if (!search.empty()) args = {search, search};
    auto count =
        TRY(Self(this).QueryInt(ctx,
                                fmt::format("SELECT COUNT(*) FROM repositories WHERE {}{}",
                                            visibilityClause(canSeePrivate), searchClause(search)),
                                args));
    // COUNT(*) yields a row even for an empty table, so the fallback only satisfies the optional
    // type.
    return count.value_or(0);
}

// The templates are absent from these rows even where the repository has them. Don't pass such a
// Repo's fields on to UpdateRepoSettings, which would clear both; read it with RepoByID or
// RepoByName first.
Result<std::vector<Repo>> RepoQueries::ListRepos(const Context& ctx, bool canSeePrivate,
                                                 std::string_view search, std::string_view sort,
                                                 int64_t limit, int64_t offset) {
    // A sort order can't be a bound argument, so the key only chooses between two fixed texts. An
    // unknown key means newest first.
    std::string_view order =
        sort == "name" ? "is_pinned DESC, name ASC" : "is_pinned DESC, created_at DESC";
    std::vector<Arg> args;
    if (!search.empty()) args = {search, search};
    // Limit and offset come after the search arguments, as their placeholders do: limit 20 and
    // offset 40 give the 41st to the 60th row.
    args.push_back(limit);
    args.push_back(offset);
    return Self(this).QueryAll(
        ctx,
        fmt::format("SELECT {} FROM repositories WHERE {}{} ORDER BY {} LIMIT ? OFFSET ?",
                    kRepoListColumns, visibilityClause(canSeePrivate), searchClause(search), order),
        args, readRepo);
}

// Reads the row back after the insert, so the result also holds the columns the insert leaves to
// the table's defaults, such as the pinned flag and the sequences.
Result<Repo> RepoQueries::CreateRepo(const Context& ctx, std::string_view name,
                                     const std::optional<std::string>& description, bool isPrivate,
                                     std::string_view defaultBranch, std::string_view createdAt) {
    auto inserted = TRY(Self(this).Exec(ctx,
                                        "INSERT INTO repositories (name, description, is_private, "
                                        "default_branch, created_at) VALUES (?, ?, ?, ?, ?)",
                                        {name, description, isPrivate, defaultBranch, createdAt}));
    auto repo = TRY(Self(this).QueryOne(
        ctx, fmt::format("SELECT {} FROM repositories WHERE id = ?", kRepoColumns),
        {inserted.LastInsertId}, readRepo));
    // Deleted again between the two statements.
    if (!repo) return Fail("sql: no rows in result set");
    return std::move(*repo);
}

// An id without a row is no error: the number of deleted rows is dropped.
Result<void> RepoQueries::DeleteRepo(const Context& ctx, int64_t id) {
    TRY(Self(this).Exec(ctx, "DELETE FROM repositories WHERE id = ?", {id}));
    return {};
}

Result<void> RepoQueries::DeleteRepoByName(const Context& ctx, std::string_view name) {
    TRY(Self(this).Exec(ctx, "DELETE FROM repositories WHERE name = ?", {name}));
    return {};
}

// Overwrites all seven columns at once, and an absent description or template is stored as NULL. A
// caller that changes one setting must pass the current values of the others.
Result<void> RepoQueries::UpdateRepoSettings(const Context& ctx, int64_t id,
                                             const std::optional<std::string>& description,
                                             bool isPrivate, bool isPinned, bool allowUserLabels,
                                             std::string_view defaultBranch,
                                             const std::optional<std::string>& issueTemplate,
                                             const std::optional<std::string>& patchTemplate) {
    TRY(Self(this).Exec(
        ctx,
        "UPDATE repositories SET description = ?, is_private = ?, is_pinned = ?, "
        "allow_user_labels = ?, default_branch = ?, issue_template = ?, patch_template = ? "
        "WHERE id = ?",
        {description, isPrivate, isPinned, allowUserLabels, defaultBranch, issueTemplate,
         patchTemplate, id}));
    return {};
}

// Changes the row's name only. The id stays, so RepoByID still finds the repository.
Result<void> RepoQueries::RenameRepo(const Context& ctx, int64_t id, std::string_view name) {
    TRY(Self(this).Exec(ctx, "UPDATE repositories SET name = ? WHERE id = ?", {name, id}));
    return {};
}

// Touches this one column, where UpdateRepoSettings would need every other setting as well.
Result<void> RepoQueries::SetDefaultBranch(const Context& ctx, int64_t id,
                                           std::string_view branch) {
    TRY(Self(this).Exec(ctx, "UPDATE repositories SET default_branch = ? WHERE id = ?",
                        {branch, id}));
    return {};
}

// Includes private repositories, and the rows come in no promised order.
Result<std::vector<RepoRef>> RepoQueries::AllRepoRefs(const Context& ctx) {
    return Self(this).QueryAll(ctx, "SELECT id, name, default_branch FROM repositories", {},
                               [](const RowScanner& row) -> Result<RepoRef> {
                                   RepoRef r;
                                   TRY(row.Scan(r.ID, r.Name, r.DefaultBranch));
                                   return r;
                               });
}

// Each count is a subquery of its own, so a repository without issues still shows up with 0.
// Joining both tables instead would multiply the rows: 3 issues and 2 patches would count as 6 of
// each.
Result<std::vector<RepoCounts>> RepoQueries::AllRepoCounts(const Context& ctx) {
    return Self(this).QueryAll(
        ctx,
        "SELECT id, name, "
        "(SELECT COUNT(*) FROM issues WHERE issues.repo_id = repositories.id), "
        "(SELECT COUNT(*) FROM patches WHERE patches.repo_id = repositories.id) "
        "FROM repositories ORDER BY name",
        {}, [](const RowScanner& row) -> Result<RepoCounts> {
            RepoCounts c;
            TRY(row.Scan(c.ID, c.Name, c.Issues, c.Patches));
            return c;
        });
}

Result<std::vector<Label>> RepoQueries::ListLabels(const Context& ctx, int64_t repoID) {
    return Self(this).QueryAll(
        ctx,
        fmt::format("SELECT {} FROM labels WHERE repo_id = ? ORDER BY name ASC", kLabelColumns),
        {repoID}, ReadLabel);
}

// Both ids are in the condition, so a label id of another repository finds nothing.
Result<std::optional<Label>> RepoQueries::LabelInRepo(const Context& ctx, int64_t labelID,
                                                      int64_t repoID) {
    return Self(this).QueryOne(
        ctx, fmt::format("SELECT {} FROM labels WHERE id = ? AND repo_id = ?", kLabelColumns),
        {labelID, repoID}, ReadLabel);
}

Result<void> RepoQueries::CreateLabel(const Context& ctx, int64_t repoID, std::string_view name,
                                      std::string_view color, std::string_view createdAt) {
    TRY(Self(this).Exec(ctx,
                        "INSERT INTO labels (repo_id, name, color, created_at) VALUES (?, ?, ?, ?)",
                        {repoID, name, color, createdAt}));
    return {};
}

// Goes by the label's id alone, whichever repository it is in. LabelInRepo is the lookup that ties
// a label to a repository.
Result<void> RepoQueries::DeleteLabel(const Context& ctx, int64_t labelID) {
    TRY(Self(this).Exec(ctx, "DELETE FROM labels WHERE id = ?", {labelID}));
    return {};
}

}  // namespace vq::db
