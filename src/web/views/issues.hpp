// The issue pages: the list, the new-issue form and one issue.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/issues.hpp"
#include "db/repos.hpp"
#include "db/users.hpp"
#include "html/html.hpp"
#include "web/views/items.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web::views {

void IssueList(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
               const db::Repo& repo, const std::vector<db::Issue>& issues, std::string_view status,
               const std::map<std::string, int64_t>& counts, int64_t page, int64_t pages,
               std::string_view pattern, const std::vector<db::Label>& repoLabels,
               const std::vector<int64_t>& selected,
               const std::map<int64_t, std::vector<db::Label>>& labelsByIssue);

// The form; `error` shows above it when not empty, `body` prefills the description, and a
// refused form comes back with its `title` and `checkedLabels` too.
void NewIssue(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
              const db::Repo& repo, std::string_view error, std::string_view body,
              const std::vector<db::Label>& repoLabels, std::string_view title = {},
              const std::vector<int64_t>& checkedLabels = {});

// One issue with its controls, labels, reactions and comment thread.
void IssueDetail(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
                 const db::Repo& repo, const db::Issue& issue, const html::TrustedHTML& bodyHTML,
                 const std::vector<ThreadComment>& comments,
                 const std::vector<ReactionCount>& bodyReactions,
                 const std::map<int64_t, std::vector<ReactionCount>>& commentReactions,
                 const std::vector<db::Label>& issueLabels,
                 const std::vector<db::Label>& repoLabels, const ThreadWindow& window = {});

}  // namespace vq::web::views
