// The patch pages: the list, the upload form and one patch with its conversation and changes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/issues.hpp"
#include "db/patches.hpp"
#include "db/repos.hpp"
#include "db/users.hpp"
#include "gitcmd/git.hpp"
#include "highlight/diff.hpp"
#include "html/html.hpp"
#include "web/views/items.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web::views {

void PatchList(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
               const db::Repo& repo, const std::vector<db::Patch>& patches, std::string_view status,
               const std::map<std::string, int64_t>& counts, int64_t page, int64_t pages,
               std::string_view pattern, const std::vector<db::Label>& repoLabels,
               const std::vector<int64_t>& selected,
               const std::map<int64_t, std::vector<db::Label>>& labelsByPatch);

// The upload form; `error` shows above it when not empty, `description` prefills its box, and
// a refused form comes back with its `title` and `checkedLabels` too (a file is chosen anew).
void NewPatch(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
              const db::Repo& repo, std::string_view error, std::string_view description,
              const std::vector<db::Label>& repoLabels, std::string_view title = {},
              const std::vector<int64_t>& checkedLabels = {});

// One patch. `apply` is the check's verdict to show, none when there is nothing to show; `tab`
// is "conversation" or "changes", the latter showing page `changesPage` of the diff.
void PatchDetail(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
                 const db::Repo& repo, const db::Patch& patch,
                 const html::TrustedHTML& descriptionHTML,
                 const std::optional<gitcmd::ApplyResult>& apply, std::string_view tab,
                 const highlight::RenderedDiff& files, const gitcmd::PatchMeta& headers,
                 const std::vector<ThreadComment>& comments,
                 const std::vector<ReactionCount>& patchReactions,
                 const std::map<int64_t, std::vector<ReactionCount>>& commentReactions,
                 const std::vector<db::Label>& patchLabels,
                 const std::vector<db::Label>& repoLabels, const ThreadWindow& window = {},
                 int64_t changesPage = 1);

// "repo-tab active" for the active tab's link, else "repo-tab".
std::string activeTabClass(std::string_view active, std::string_view tab);
// The commit card's heading: the subject, or "No commit message" (with the muted class).
std::string commitSubject(std::string_view subject);
std::string commitSubjectClass(std::string_view subject);
// The verdict box of the conversation tab; anything but "clean" reads as a conflict.
void applyStatus(html::Builder& b, const gitcmd::ApplyResult& result);

}  // namespace vq::web::views
