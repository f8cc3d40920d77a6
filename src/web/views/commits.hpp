// The commit page, the commit log and the signature badge both of them show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/repos.hpp"
#include "db/users.hpp"
#include "gitcmd/git.hpp"
#include "highlight/diff.hpp"
#include "html/html.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web::views {

// The badge of a signature verdict; nothing for "none" and any unknown text.
void sigBadge(html::Builder& b, std::string_view status);

// One labelled row of the commit card.
void metaRow(html::Builder& b, std::string_view label, const html::Content& value);

// What stands in place of a commit's diff: nothing, the notice for a patch past the render
// limit, or the one for a patch git could not make within its bounds; or, above the diff, the
// line saying its renamed files show as removed and added.
enum class DiffNotice { none, tooLarge, tooCostly, noRenames };

// `commit` is the commit as the page was asked for it (an id, branch or tag).
void CommitDetail(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
                  const db::Repo& repo, std::string_view commit, const gitcmd::CommitMeta& meta,
                  const highlight::RenderedDiff& files, DiffNotice notice, int64_t diffPage = 1);

// One page of history; an empty `older` or `newer` link is not shown.
void CommitLog(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
               const db::Repo& repo, std::string_view ref,
               const std::vector<gitcmd::Commit>& commits, const std::vector<std::string>& branches,
               const std::vector<std::string>& tags, std::string_view older,
               std::string_view newer);

}  // namespace vq::web::views
