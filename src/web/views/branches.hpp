// The branch and tag lists of a repository, with the administrator's controls that create,
// rename and delete branches and create and delete tags.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/repos.hpp"
#include "db/users.hpp"
#include "gitcmd/git.hpp"
#include "html/html.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web::views {

// What a refused form of a list was sent with, shown again in its popup, open: the create form,
// or the rename form of the row named `oldName`.
struct RefFormTyped {
    bool create = false;
    std::string_view oldName;  // not empty: the rename of this branch was refused
    std::string_view name;
    std::string_view source;   // the branch's source or the tag's target
    std::string_view message;  // the tag's
};

// GET /{repo}/branches: one page of branches; `pattern` is the pagination's link pattern.
void BranchList(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
                const db::Repo& repo, const std::vector<gitcmd::BranchInfo>& rows,
                std::string_view success, int64_t page, int64_t pages, std::string_view pattern,
                std::string_view error, const RefFormTyped& typed = {});
// The rename and delete controls of one branch row; `typed`, when set, opens the rename with it.
void branchRenameDetails(html::Builder& b, const db::Repo& repo, const gitcmd::BranchInfo& row,
                         std::optional<std::string_view> typed = std::nullopt);
void branchDeleteDetails(html::Builder& b, const db::Repo& repo, const gitcmd::BranchInfo& row);

// GET /{repo}/tags: one page of tags; `releases` maps a tag name to the release that uses it.
void TagList(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
             const db::Repo& repo, const std::vector<gitcmd::TagInfo>& rows,
             const std::map<std::string, int64_t>& releases, std::string_view success, int64_t page,
             int64_t pages, std::string_view pattern, std::string_view error,
             const RefFormTyped& typed = {});
// The delete control of one tag row; with a release (id not 0) it warns that the release stays.
void tagDeleteDetails(html::Builder& b, const db::Repo& repo, int64_t releaseID,
                      std::string_view releaseURL, const gitcmd::TagInfo& row);

}  // namespace vq::web::views
