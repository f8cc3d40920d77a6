// The pieces every repository page shares: the header, the tab bar and the ref picker, the
// escaping of refs and paths in repository links, and the repository list, creation and settings
// pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/ci.hpp"
#include "db/repos.hpp"
#include "db/users.hpp"
#include "html/html.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web::views {

// The path escaped segment by segment: letters, digits and "-._~$&+:=@" stay, every other byte
// becomes %XX (upper-case hex); the slashes between segments stay.
std::string EscapePath(std::string_view path);
// A ref as one path segment: escaped as EscapePath escapes a segment, its slashes as %2F, so
// a branch such as feature/x reaches the routes that take the ref as one segment.
std::string EscapeRef(std::string_view ref);

// The text, or the empty text when there is none.
std::string deref(const std::optional<std::string>& text);
// Whether some element equals the text byte for byte.
bool slicesContains(const std::vector<std::string>& list, std::string_view text);

// The repository's name as the page heading, with a badge when it is private.
void RepoHeader(html::Builder& b, const db::Repo& repo);
// The tab bar; `active` is the key of the current page's tab ("code", "commits", "settings",
// ...). `user` is null for an anonymous visitor.
void RepoNav(html::Builder& b, const config::Config& cfg, const db::Repo& repo,
             std::string_view active, const db::SessionUser* user);
// The ref picker of the code pages; writes nothing when there are no branches and no tags.
// `view` is "tree", "blob" or "commits"; `path` is empty when the page has none. `tags` are
// the tags as links name them (TagRevs of the git runner).
void BranchSelector(html::Builder& b, std::string_view repo,
                    const std::vector<std::string>& branches, const std::vector<std::string>& tags,
                    std::string_view rev, std::string_view view, std::string_view path);

// The list's sort orders: "created" (newest first, the default) and "name".
inline constexpr std::string_view sortCreated = "created";
inline constexpr std::string_view sortName = "name";

// The front page: the repositories of one page with the search and sort forms.
void RepoList(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
              const std::vector<db::Repo>& repos, std::string_view search, std::string_view sort,
              int64_t page, int64_t pages, std::string_view pattern);

// What a refused creation form was sent with, shown in it again.
struct NewRepoTyped {
    std::string_view name;
    std::string_view description;
    std::string_view defaultBranch = "main";
    std::string_view objectFormat;
    bool isPrivate = false;
};

// The creation form; an empty `error` shows none.
void NewRepo(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
             std::string_view error, const NewRepoTyped& typed = {});
// The hash-format picker, with `selected` marked when it is one of the formats.
void objectFormatSelect(html::Builder& b, std::string_view selected);
// "SHA-1" and "SHA-256"; any other text as it stands.
std::string ObjectFormatLabel(std::string_view format);

// The text with a backslash before each regular-expression metacharacter (the hyphen stays), so
// it can serve as an input's `pattern` that matches only the text itself.
std::string escapeRegexp(std::string_view text);

// What a refused form of the settings page was sent with, shown in it again; the other forms
// show what is stored. A secret's value is never shown.
struct SettingsTyped {
    // The general form's fields, in place of the stored settings.
    const db::Repo* general = nullptr;
    std::string_view labelName;
    std::string_view labelColor;  // empty: the default grey
    std::string_view secretName;
    std::string_view secretDescription;
    std::string_view newName;
};

// The administrator's settings page of one repository. No branches: the default-branch hint
// and the hash-format form instead of the select and the format sentence.
void RepoSettings(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
                  const db::Repo& repo, const std::vector<std::string>& branches,
                  std::string_view format, const std::vector<db::Label>& labels,
                  const std::vector<db::CiSecret>& secrets, std::string_view success,
                  std::string_view error, const SettingsTyped& typed = {});
void repoObjectFormatCard(html::Builder& b, const db::Repo& repo, std::string_view format,
                          bool noBranches);
void repoLabelsCard(html::Builder& b, const db::Repo& repo, const std::vector<db::Label>& labels,
                    const SettingsTyped& typed = {});
// Lists names and descriptions only: the page never holds a secret's value.
void repoSecretsCard(html::Builder& b, const db::Repo& repo,
                     const std::vector<db::CiSecret>& secrets, const SettingsTyped& typed = {});
// Rename and delete, each behind a confirmation popup; the typed-name check of deletion lives
// only in the browser.
void repoDangerZone(html::Builder& b, const db::Repo& repo, const SettingsTyped& typed = {});

}  // namespace vq::web::views
