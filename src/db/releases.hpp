// Release rows with their asset rows. The files under the releases directory are the callers'.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "db/sqlite.hpp"

namespace vq::db {

struct Release {
    int64_t ID = 0;  // also the name of the release's directory on disk
    int64_t RepoID = 0;
    std::optional<std::string> TagName;  // absent for a release without a tag
    std::string Name;
    std::optional<std::string> Notes;
    bool IncludeSourceCode = false;
    std::string CreatedAt;
};

struct ReleaseAsset {
    int64_t ID = 0;
    int64_t ReleaseID = 0;
    std::string Filename;
    int64_t Size = 0;
    std::string CreatedAt;
};

struct NewAsset {
    std::string Filename;
    int64_t Size = 0;
};

// How far a creation got. Only a published release is shown or served; start-up removes the
// others with their files, and with their tag once the row says it was made for them.
enum class ReleaseStage : int64_t {
    Published = 0,
    Started = 1,  // the row exists; the tag, files and asset rows may not
    Tagged = 2,   // the tag named by the row was made for it
};

struct UnfinishedRelease {
    int64_t ID = 0;
    std::optional<std::string> TagName;
    bool TagMade = false;
    std::string RepoName;
};

struct ReleaseTag {
    int64_t ID = 0;
    std::string TagName;
};

class ReleaseQueries {
public:
    Result<int64_t> CountReleases(const Context& ctx, int64_t repoID);
    Result<std::vector<Release>> ListReleases(const Context& ctx, int64_t repoID, int limit,
                                              int offset);
    Result<std::optional<Release>> ReleaseInRepo(const Context& ctx, int64_t repoID,
                                                 int64_t releaseID);
    Result<std::map<int64_t, int64_t>> AssetCounts(const Context& ctx,
                                                   const std::vector<int64_t>& releaseIDs);
    Result<std::vector<ReleaseAsset>> ListReleaseAssets(const Context& ctx, int64_t releaseID);
    Result<std::optional<ReleaseAsset>> ReleaseAssetByFilename(const Context& ctx,
                                                               int64_t releaseID,
                                                               std::string_view filename);
    Result<bool> ReleaseExistsForTag(const Context& ctx, int64_t repoID, std::string_view tagName);
    // A second release for a tag the repository has fails on the unique constraint. The new
    // row is Started: hidden until PublishRelease.
    Result<int64_t> CreateRelease(const Context& ctx, int64_t repoID,
                                  std::optional<std::string_view> tagName, std::string_view name,
                                  std::optional<std::string_view> notes, bool includeSourceCode,
                                  std::string_view now);
    Result<void> MarkReleaseTagged(const Context& ctx, int64_t releaseID);
    // Inserts every asset row and publishes the release, or does neither.
    Result<void> PublishRelease(const Context& ctx, int64_t releaseID,
                                const std::vector<NewAsset>& assets, std::string_view now);
    Result<std::vector<UnfinishedRelease>> UnfinishedReleases(const Context& ctx);
    Result<std::vector<std::string>> AssetFilenames(const Context& ctx, int64_t releaseID);
    Result<void> DeleteRelease(const Context& ctx, int64_t releaseID);
    Result<void> DeleteReleases(const Context& ctx, const std::vector<int64_t>& releaseIDs);
    Result<std::vector<ReleaseTag>> ReleaseTags(const Context& ctx, int64_t repoID);
    Result<std::vector<int64_t>> AllReleaseIDs(const Context& ctx);
    // The releases that own files on disk: source archives or at least one asset.
    Result<std::vector<int64_t>> ReleaseIDsWithDirectory(const Context& ctx);
};

Result<Release> scanRelease(const RowScanner& row);

}  // namespace vq::db
