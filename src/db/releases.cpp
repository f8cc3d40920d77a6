/*
 * Stores releases and their assets, and takes a release through its stages. CreateRelease inserts
 * the row as Started, MarkReleaseTagged records that the tag was made, and PublishRelease adds the
 * asset rows and sets Published in one transaction. CountReleases, ListReleases, ReleaseInRepo and
 * ReleaseTags read stage 0 alone, while UnfinishedReleases picks out the rows that did not reach
 * Published. The literal 0 in those reads and ReleaseStage::Published have to stay the same value.
 */
#include "db/releases.hpp"

#include <fmt/format.h>

#include "db/db.hpp"

namespace vq::db {

namespace {

// The order has to match the Scan call in scanRelease, which reads by position. The names carry no
// table prefix, so a query that joins another table with an id or name column cannot use this list
// as it is.
constexpr std::string_view kReleaseColumns =
    "id, repo_id, tag_name, name, notes, include_source_code, created_at";

// Both asset queries spell out these five columns in this order; a column added to one has to be
// added to the other and here.
Result<ReleaseAsset> scanReleaseAsset(const RowScanner& row) {
    ReleaseAsset a;
    TRY(row.Scan(a.ID, a.ReleaseID, a.Filename, a.Size, a.CreatedAt));
    return a;
}

// The first column of every row of a statement without arguments, as ids.
Result<std::vector<int64_t>> releaseIDs(const Context& ctx, Queryer& db, std::string_view sql) {
    return db.QueryAll(ctx, sql, {}, [](const RowScanner& row) -> Result<int64_t> {
        int64_t id = 0;
        TRY(row.Scan(id));
        return id;
    });
}

}  // namespace

Result<Release> scanRelease(const RowScanner& row) {
    Release r;
    TRY(row.Scan(r.ID, r.RepoID, r.TagName, r.Name, r.Notes, r.IncludeSourceCode, r.CreatedAt));
    return r;
}

// Uses the same filter as ListReleases, so the total agrees with the pages a reader can step
// through.
Result<int64_t> ReleaseQueries::CountReleases(const Context& ctx, int64_t repoID) {
    auto count =
        TRY(Self(this).QueryInt(ctx, "SELECT COUNT(*) FROM releases WHERE repo_id = ? AND stage = 0",
                            {repoID}));
    return count.value_or(0);
}

Result<std::vector<Release>> ReleaseQueries::ListReleases(const Context& ctx, int64_t repoID,
                                                          int limit, int offset) {
    // Sorting by id, descending, puts the latest inserted release first. With limit 20 and offset
    // 20 the result is the 21st to 40th newest.
    return Self(this).QueryAll(
        ctx,
        fmt::format("SELECT {} FROM releases WHERE repo_id = ? AND stage = 0 ORDER BY id DESC LIMIT ? "
                    "OFFSET ?",
                    kReleaseColumns),
        {repoID, limit, offset}, scanRelease);
}

// The repository is part of the condition, so an id that belongs to another repository gives an
// empty result, as does a release not at stage 0.
Result<std::optional<Release>> ReleaseQueries::ReleaseInRepo(const Context& ctx, int64_t repoID,
                                                             int64_t releaseID) {
    return Self(this).QueryOne(
        ctx, fmt::format("SELECT {} FROM releases WHERE id = ? AND repo_id = ? AND stage = 0", kReleaseColumns),
        {releaseID, repoID}, scanRelease);
}

Result<std::map<int64_t, int64_t>> ReleaseQueries::AssetCounts(
    const Context& ctx, const std::vector<int64_t>& releaseIDs) {
    std::map<int64_t, int64_t> out;
    // No ids means nothing to count, so the statement with its IN list is not built.
    if (releaseIDs.empty()) return out;
    // The placeholders and the arguments come from the same vector, which keeps their numbers
    // equal. Grouping yields no row for a release without assets: for ids 4 and 7, where 7 has two
    // assets, the map holds just 7 with 2, and callers have to take a missing id as zero.
    auto rows = TRY(Self(this).Query(
        ctx,
        fmt::format("SELECT release_id, COUNT(*) FROM release_assets WHERE release_id IN ({}) "
                    "GROUP BY release_id",
                    placeholders(releaseIDs.size())),
        int64Args(releaseIDs)));
    while (TRY(rows.Next())) {
        int64_t releaseID = 0, count = 0;
        TRY(rows.Row().Scan(releaseID, count));
        out[releaseID] = count;
    }
    return out;
}

Result<std::vector<ReleaseAsset>> ReleaseQueries::ListReleaseAssets(const Context& ctx,
                                                                    int64_t releaseID) {
    return Self(this).QueryAll(ctx,
                               "SELECT id, release_id, filename, size, created_at FROM "
                               "release_assets WHERE release_id = ? ORDER BY id ASC",
                               {releaseID}, scanReleaseAsset);
}

Result<std::optional<ReleaseAsset>> ReleaseQueries::ReleaseAssetByFilename(
    const Context& ctx, int64_t releaseID, std::string_view filename) {
    return Self(this).QueryOne(ctx,
                               "SELECT id, release_id, filename, size, created_at FROM "
                               "release_assets WHERE release_id = ? AND filename = ?",
                               {releaseID, filename}, scanReleaseAsset);
}

// Has no stage filter, unlike the lists, so a release still being made already counts as holding
// its tag name.
Result<bool> ReleaseQueries::ReleaseExistsForTag(const Context& ctx, int64_t repoID,
                                                 std::string_view tagName) {
    auto count = TRY(
        Self(this).QueryInt(ctx, "SELECT COUNT(*) FROM releases WHERE repo_id = ? AND tag_name = ?",
                            {repoID, tagName}));
    return count.value_or(0) > 0;
}

// An absent tag name or notes is stored as NULL. The new row is an unfinished release until
// PublishRelease runs, and its id is what the later steps take.
Result<int64_t> ReleaseQueries::CreateRelease(const Context& ctx, int64_t repoID,
                                              std::optional<std::string_view> tagName,
                                              std::string_view name,
                                              std::optional<std::string_view> notes,
                                              bool includeSourceCode, std::string_view now) {
    auto r = TRY(Self(this).Exec(ctx,
                                 "INSERT INTO releases (repo_id, tag_name, name, notes, "
                                 "include_source_code, created_at, stage) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?)",
                                 {repoID, tagName, name, notes, includeSourceCode, now,
                                  static_cast<int64_t>(ReleaseStage::Started)}));
    return r.LastInsertId;
}

// Call this once the tag exists: UnfinishedReleases turns this stage into TagMade, which tells an
// interrupted release with a tag from one without.
Result<void> ReleaseQueries::MarkReleaseTagged(const Context& ctx, int64_t releaseID) {
    TRY(Self(this).Exec(ctx, "UPDATE releases SET stage = ? WHERE id = ?",
                        {static_cast<int64_t>(ReleaseStage::Tagged), releaseID}));
    return {};
}

Result<void> ReleaseQueries::PublishRelease(const Context& ctx, int64_t releaseID,
                                            const std::vector<NewAsset>& assets,
                                            std::string_view now) {
    // The asset rows and the stage change share one transaction, so readers do not see a published
    // release with part of its assets. A failing insert returns before the commit, and the release
    // stays unfinished.
    auto tx = TRY(Self(this).Begin(ctx));
    for (const auto& asset : assets) {
        TRY(tx.Exec(ctx,
                    "INSERT INTO release_assets (release_id, filename, size, created_at) "
                    "VALUES (?, ?, ?, ?)",
                    {releaseID, asset.Filename, asset.Size, now}));
    }
    TRY(tx.Exec(ctx, "UPDATE releases SET stage = ? WHERE id = ?",
                {static_cast<int64_t>(ReleaseStage::Published), releaseID}));
    // The commit's own result is returned, so a failed commit reaches the caller as an error.
    return tx.Commit();
}

Result<std::vector<UnfinishedRelease>> ReleaseQueries::UnfinishedReleases(const Context& ctx) {
    // The inner join supplies the repository name, so a release without a repository row would not
    // be listed. Order by id gives the oldest first.
    return Self(this).QueryAll(
        ctx,
        "SELECT releases.id, releases.tag_name, releases.stage, repositories.name FROM releases "
        "JOIN repositories ON repositories.id = releases.repo_id WHERE releases.stage != ? "
        "ORDER BY releases.id",
        {static_cast<int64_t>(ReleaseStage::Published)},
        [](const RowScanner& row) -> Result<UnfinishedRelease> {
            UnfinishedRelease u;
            int64_t stage = 0;
            TRY(row.Scan(u.ID, u.TagName, stage, u.RepoName));
            // True for Tagged alone; a release left at Started gives false, even if it was created
            // with a tag name.
            u.TagMade = stage == static_cast<int64_t>(ReleaseStage::Tagged);
            return u;
        });
}

Result<std::vector<std::string>> ReleaseQueries::AssetFilenames(const Context& ctx,
                                                                int64_t releaseID) {
    return Self(this).QueryAll(ctx, "SELECT filename FROM release_assets WHERE release_id = ?",
                               {releaseID}, [](const RowScanner& row) -> Result<std::string> {
                                   std::string name;
                                   TRY(row.Scan(name));
                                   return name;
                               });
}

Result<void> ReleaseQueries::DeleteRelease(const Context& ctx, int64_t releaseID) {
    TRY(Self(this).Exec(ctx, "DELETE FROM releases WHERE id = ?", {releaseID}));
    return {};
}

// An empty list succeeds without touching the database. Ids that have no row are skipped silently.
Result<void> ReleaseQueries::DeleteReleases(const Context& ctx,
                                            const std::vector<int64_t>& releaseIDs) {
    if (releaseIDs.empty()) return {};
    TRY(Self(this).Exec(
        ctx, fmt::format("DELETE FROM releases WHERE id IN ({})", placeholders(releaseIDs.size())),
        int64Args(releaseIDs)));
    return {};
}

// Releases stored without a tag are left out, so each result has a name to match against.
Result<std::vector<ReleaseTag>> ReleaseQueries::ReleaseTags(const Context& ctx, int64_t repoID) {
    return Self(this).QueryAll(
        ctx, "SELECT id, tag_name FROM releases WHERE repo_id = ? AND tag_name IS NOT NULL AND "
        "stage = 0",
        {repoID}, [](const RowScanner& row) -> Result<ReleaseTag> {
            ReleaseTag t;
            TRY(row.Scan(t.ID, t.TagName));
            return t;
        });
}

// Covers all stages, so a release still being made is included too.
Result<std::vector<int64_t>> ReleaseQueries::AllReleaseIDs(const Context& ctx) {
    return releaseIDs(ctx, Self(this), "SELECT id FROM releases");
}

// A release qualifies through its source code flag or through at least one asset row, whatever its
// stage. One without source code therefore enters the list when PublishRelease commits its assets,
// not when it is created.
Result<std::vector<int64_t>> ReleaseQueries::ReleaseIDsWithDirectory(const Context& ctx) {
    return releaseIDs(
        ctx, Self(this),
        "SELECT id FROM releases WHERE include_source_code = 1 OR EXISTS "
        "(SELECT 1 FROM release_assets WHERE release_assets.release_id = releases.id)");
}

}  // namespace vq::db
