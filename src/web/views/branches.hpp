// The branch and tag lists of a repository, with the administrator's controls that create,
// rename and delete branches and create and delete tags.
#pragma once

#include <cstdint>
#include <map>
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

// GET /{repo}/branches: one page of branches; `pattern` is the pagination's link pattern.
void BranchList(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
                const db::Repo& repo, const std::vector<gitcmd::BranchInfo>& rows,
                std::string_view success, int64_t page, int64_t pages, std::string_view pattern,
                std::string_view error);
// The rename and delete controls of one branch row.
void branchRenameDetails(html::Builder& b, const db::Repo& repo, const gitcmd::BranchInfo& row);
void branchDeleteDetails(html::Builder& b, const db::Repo& repo, const gitcmd::BranchInfo& row);

// GET /{repo}/tags: one page of tags; `releases` maps a tag name to the release that uses it.
void TagList(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
             const db::Repo& repo, const std::vector<gitcmd::TagInfo>& rows,
             const std::map<std::string, int64_t>& releases, std::string_view success, int64_t page,
             int64_t pages, std::string_view pattern, std::string_view error);
// The delete control of one tag row; with a release (id not 0) it warns that the release stays.
void tagDeleteDetails(html::Builder& b, const db::Repo& repo, int64_t releaseID,
                      std::string_view releaseURL, const gitcmd::TagInfo& row);

}  // namespace vq::web::views
