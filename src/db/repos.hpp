// Repository rows and their labels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vq::db {

struct Repo {
    int64_t ID = 0;
    std::string Name;
    std::optional<std::string> Description;
    bool IsPrivate = false;
    bool IsPinned = false;
    std::string DefaultBranch;
    std::string CreatedAt;
    int64_t IssueSeq = 0;
    int64_t PatchSeq = 0;
    std::optional<std::string> IssueTemplate;
    std::optional<std::string> PatchTemplate;
    bool AllowUserLabels = false;
};

struct RepoRef {
    int64_t ID = 0;
    std::string Name;
    std::string DefaultBranch;
};

struct RepoCounts {
    int64_t ID = 0;
    std::string Name;
    int64_t Issues = 0;   // any status
    int64_t Patches = 0;  // any status
};

struct Label {
    int64_t ID = 0;
    int64_t RepoID = 0;
    std::string Name;
    std::string Color;
    std::string CreatedAt;
};

class RowScanner;

// The columns a Label is read from, each named with its table, and the reading of a row of
// them.
extern const std::string_view kLabelColumns;
Result<Label> ReadLabel(const RowScanner& row);

class RepoQueries {
public:
    Result<std::optional<Repo>> RepoByName(const Context& ctx, std::string_view name);
    // By row id, which a rename keeps: the repository's current name.
    Result<std::optional<Repo>> RepoByID(const Context& ctx, int64_t id);
    // The exact match, else the first by name of those equal ignoring ASCII letter case.
    Result<std::optional<Repo>> RepoByNameFold(const Context& ctx, std::string_view name);
    // RepoByName, where a private repository is missing unless `canSeePrivate`.
    Result<std::optional<Repo>> GetRepo(const Context& ctx, std::string_view name,
                                        bool canSeePrivate);
    // `search` is found anywhere in the name or the description, ASCII letters in either case;
    // empty: no search.
    Result<int64_t> CountRepos(const Context& ctx, bool canSeePrivate, std::string_view search);
    // Pinned first, then by name for the sort key "name", else newest first.
    Result<std::vector<Repo>> ListRepos(const Context& ctx, bool canSeePrivate,
                                        std::string_view search, std::string_view sort,
                                        int64_t limit, int64_t offset);
    Result<Repo> CreateRepo(const Context& ctx, std::string_view name,
                            const std::optional<std::string>& description, bool isPrivate,
                            std::string_view defaultBranch, std::string_view createdAt);
    Result<void> DeleteRepo(const Context& ctx, int64_t id);
    Result<void> DeleteRepoByName(const Context& ctx, std::string_view name);
    Result<void> UpdateRepoSettings(const Context& ctx, int64_t id,
                                    const std::optional<std::string>& description, bool isPrivate,
                                    bool isPinned, bool allowUserLabels,
                                    std::string_view defaultBranch,
                                    const std::optional<std::string>& issueTemplate,
                                    const std::optional<std::string>& patchTemplate);
    Result<void> RenameRepo(const Context& ctx, int64_t id, std::string_view name);
    Result<void> SetDefaultBranch(const Context& ctx, int64_t id, std::string_view branch);
    Result<std::vector<RepoRef>> AllRepoRefs(const Context& ctx);
    // Ordered by name.
    Result<std::vector<RepoCounts>> AllRepoCounts(const Context& ctx);

    // By name in byte order.
    Result<std::vector<Label>> ListLabels(const Context& ctx, int64_t repoID);
    // The label only if it belongs to the repository.
    Result<std::optional<Label>> LabelInRepo(const Context& ctx, int64_t labelID, int64_t repoID);
    Result<void> CreateLabel(const Context& ctx, int64_t repoID, std::string_view name,
                             std::string_view color, std::string_view createdAt);
    Result<void> DeleteLabel(const Context& ctx, int64_t labelID);
};

}  // namespace vq::db
