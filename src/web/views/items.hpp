// The pieces issue and patch pages share: who may edit and comment, the list body, label chips,
// the reaction bar, the editable title and the comment thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/issues.hpp"
#include "db/repos.hpp"
#include "db/users.hpp"
#include "html/html.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web::views {

// The edit rule of issues, patches and comments: the administrator always, the author while the
// item is open, nobody else. `status` is the item's (for a comment, its item's).
bool CanEdit(const db::SessionUser* viewer, std::optional<int64_t> authorID,
             std::string_view status);
// The comment rule: the administrator on any item; other signed-in users on an issue that is
// not closed and on a patch that is open.
bool CanCommentIssue(const db::SessionUser* viewer, std::string_view status);
bool CanCommentPatch(const db::SessionUser* viewer, std::string_view status);
// The label rule: the administrator, or the author where the repository lets authors label.
bool CanLabel(const db::SessionUser* viewer, const db::Repo& repo, std::optional<int64_t> authorID);

// The seven reactions, in the order the picker offers them.
extern const std::array<std::string_view, 7> ReactionEmojis;

// One emoji's tally on one target (the item itself or one comment).
struct ReactionCount {
    std::string Emoji;
    int64_t Count = 0;
    bool UserReacted = false;
};

// "&labels=" and the ids joined by ",", or nothing when there are none.
std::string LabelsQueryParam(const std::vector<int64_t>& ids);
// One coloured label chip.
void labelBadge(html::Builder& b, const db::Label& label);

// One row of an item list, whatever the item.
struct ListRow {
    int64_t ID = 0;
    int64_t Number = 0;
    std::string Title;
    std::string Status;
    std::optional<int64_t> AuthorID;
    std::optional<std::string> AuthorUsername;
    std::optional<int64_t> AuthorAvatarVersion;
    std::string CreatedAt;
};

// The rows of a page of issues or patches.
template <class Item>
std::vector<ListRow> ListRows(const std::vector<Item>& items) {
    std::vector<ListRow> rows;
    rows.reserve(items.size());
    for (const auto& item : items) {
        rows.push_back({item.ID, item.Number, item.Title, item.Status, item.AuthorID,
                        item.AuthorUsername, item.AuthorAvatarVersion, item.CreatedAt});
    }
    return rows;
}

// The label section of the new-issue and new-patch forms: one box per label, checked for the
// ids in `checked` (those a refused form was sent with).
void LabelChoices(html::Builder& b, const std::vector<db::Label>& repoLabels,
                  const std::vector<int64_t>& checked = {});

// What tells the issue list from the patch list.
struct ListKind {
    std::string_view path;                                              // "issues" or "patches"
    std::array<std::pair<std::string_view, std::string_view>, 3> tabs;  // key, label
    std::string_view actionLabel;                                       // "New issue"
    std::string_view noun;                                              // "issues"
    std::string_view dotClass;                                          // "issue-status-dot "
    std::string_view authorClass;                                       // empty: no class
    std::string_view authorPrefix;                                      // "opened by "
};
extern const ListKind issueListKind;
extern const ListKind patchListKind;

// The body of a list page (inside Layout): header, tabs, label filter, rows and page links.
void ItemList(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
              const db::Repo& repo, const ListKind& kind, const std::vector<ListRow>& rows,
              std::string_view status, const std::map<std::string, int64_t>& counts, int64_t page,
              int64_t pages, std::string_view pattern, const std::vector<db::Label>& repoLabels,
              const std::vector<int64_t>& selected,
              const std::map<int64_t, std::vector<db::Label>>& labelsByItem);

// The reaction row of one target; nothing when nobody is signed in and there are none.
// `commentID` 0 is the item itself.
void ReactionBar(html::Builder& b, const std::vector<ReactionCount>& reactions,
                 std::string_view action, int64_t commentID, const db::SessionUser* viewer);

// The label row of an item page, with remove and add controls when `canLabel`.
void LabelBadges(html::Builder& b, const std::vector<db::Label>& itemLabels,
                 const std::vector<db::Label>& repoLabels, bool canLabel,
                 std::string_view basePath);

// The title heading with its in-place edit form; the checkbox and the block stay adjacent.
void EditableTitle(html::Builder& b, const config::Config& cfg, std::string_view title,
                   bool canEdit, std::string_view action, std::string_view companionName,
                   std::string_view companionValue);

// One comment as a thread shows it.
struct ThreadComment {
    int64_t ID = 0;
    std::optional<int64_t> AuthorID;
    std::string AuthorUsername;  // empty when the account is gone
    std::optional<int64_t> AuthorAvatarVersion;
    std::string Body;
    html::TrustedHTML BodyHTML;
    std::string CreatedAt;
    std::optional<std::string> EditedAt;
};

// The date of an item or comment, with the "edited" marker when it was edited.
void DateWithEdited(html::Builder& b, std::string_view created,
                    const std::optional<std::string>& edited);

// Where the comments a page shows sit among all of an item's: how many come before and after
// them, and the pages that show those.
struct ThreadWindow {
    int64_t Earlier = 0;
    int64_t Later = 0;
    std::string EarlierHref;
    std::string LaterHref;
};

// The comment cards, each with the anchor "comment-" and its id, between the notices of the
// comments before and after them that the page does not show. On the page that ends with the
// newest comment, then the add-comment card ("add-comment") when `canComment`, or the sign-in
// prompt for an anonymous viewer; an older page ends with a link to that card instead.
void CommentThread(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
                   const std::vector<ThreadComment>& comments,
                   const std::map<int64_t, std::vector<ReactionCount>>& reactions,
                   std::string_view basePath, std::string_view status, bool canComment,
                   const ThreadWindow& window = {});

// The author line of an item's body card or a comment card: avatar, name, edit toggle, date.
void TimelineAuthor(html::Builder& b, const config::Config& cfg, std::optional<int64_t> authorID,
                    std::optional<int64_t> avatarVersion, std::string_view username, bool canEdit,
                    std::string_view created, const std::optional<std::string>& edited);

}  // namespace vq::web::views
