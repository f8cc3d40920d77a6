/*
 * Writes the HTML that issue and patch pages have in common, in document order, into a shared
 * html::Builder. CommentThread works out edit rights itself through CanEdit, while the other
 * writers are handed a ready canEdit, canLabel or canComment. ItemList builds a list page body
 * from plain rows and a ListKind, which holds the paths, wording and classes that differ between
 * the two kinds. Elements opened with Scoped close when their guard variable leaves its block, so
 * the bare inner braces and the order of declarations decide the nesting. Forms opened by
 * reactionForm have no guard and need an explicit Close.
 */
#include "web/views/items.hpp"

#include <set>

#include "config/config.hpp"
#include "util/format.hpp"
#include "web/views/avatar.hpp"
#include "web/views/pagination.hpp"
#include "web/views/repos_shell.hpp"

namespace vq::web::views {

// With no authorID only an administrator passes, since an empty optional matches no viewer. For
// viewer 7 and author 7, status "open" gives true and "closed" gives false.
bool CanEdit(const db::SessionUser* viewer, std::optional<int64_t> authorID,
             std::string_view status) {
    if (!viewer) return false;
    if (viewer->IsAdmin) return true;
    return authorID && *authorID == viewer->ID && status == "open";
}

// Only "closed" blocks an ordinary viewer, so a completed issue still takes comments;
// CanCommentPatch is stricter.
bool CanCommentIssue(const db::SessionUser* viewer, std::string_view status) {
    return viewer && (viewer->IsAdmin || status != "closed");
}

// Requires "open" rather than excluding "closed", so a merged patch stops taking comments from
// ordinary viewers too.
bool CanCommentPatch(const db::SessionUser* viewer, std::string_view status) {
    return viewer && (viewer->IsAdmin || status == "open");
}

// Status plays no part here, unlike in CanEdit: where AllowUserLabels is set, authors can still
// label their item after it is closed.
bool CanLabel(const db::SessionUser* viewer, const db::Repo& repo,
              std::optional<int64_t> authorID) {
    if (!viewer) return false;
    if (viewer->IsAdmin) return true;
    return repo.AllowUserLabels && authorID && *authorID == viewer->ID;
}

// ReactionBar compares these byte for byte with the emojis already used. The heart therefore has
// to keep its selector: a stored heart without it would count as a different emoji, and the picker
// would offer the heart again.
const std::array<std::string_view, 7> ReactionEmojis = {
    "\xF0\x9F\x91\x8D",          // thumbs up
    "\xF0\x9F\x91\x8E",          // thumbs down
    "\xE2\x9D\xA4\xEF\xB8\x8F",  // heart with the emoji presentation selector
    "\xF0\x9F\x8E\x89",          // party popper
    "\xF0\x9F\x98\x95",          // confused face
    "\xF0\x9F\x91\x80",          // eyes
    "\xF0\x9F\x9A\x80",          // rocket
};

// The result starts with "&", so it can only follow a query that already has a parameter, as
// "?status=open" in the tab links. Ids 3 and 7 give "&labels=3,7"; order and duplicates are kept
// as given.
std::string LabelsQueryParam(const std::vector<int64_t>& ids) {
    if (ids.empty()) return {};
    std::string out = "&labels=";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(ids[i]);
    }
    return out;
}

namespace {

std::string chipStyle(std::string_view color) {
    return "background:" + std::string(color) + ";color:" + util::LabelTextColor(color);
}

// Number and ID are not interchangeable here: Number builds the address and the visible "#12",
// while ID finds the row's labels in labelsByItem.
void listRow(html::Builder& b, const config::Config& cfg, const db::Repo& repo,
             const ListKind& kind, const ListRow& row,
             const std::map<int64_t, std::vector<db::Label>>& labelsByItem) {
    auto li = b.Scoped("li", {{"class", "issue-item"}});
    {
        auto main = b.Scoped("div", {{"class", "issue-main"}});
        // The status is glued straight onto dotClass, which is why that string ends in a space:
        // "issue-status-dot " and "open" give two classes.
        b.Element("span", {{"class", std::string(kind.dotClass) + row.Status}});
        const std::string href =
            "/" + repo.Name + "/" + std::string(kind.path) + "/" + std::to_string(row.Number);
        b.Element("a", {{"class", "issue-title"}, {"href", href}}, row.Title);
        b.Element("span", {{"class", "issue-number"}}, "#" + std::to_string(row.Number));
    }
    // An item may be missing from the map or have an empty list; both leave out the labels block
    // instead of writing an empty one.
    if (auto it = labelsByItem.find(row.ID); it != labelsByItem.end() && !it->second.empty()) {
        auto labels = b.Scoped("div", {{"class", "issue-labels"}});
        for (const auto& label : it->second) labelBadge(b, label);
    }
    auto meta = b.Scoped("div", {{"class", "issue-meta"}});
    Avatar(b, row.AuthorID, row.AuthorAvatarVersion, 20);
    const std::string author =
        std::string(kind.authorPrefix) + util::DisplayName(cfg, deref(row.AuthorUsername));
    // The class attribute is left out altogether when the kind has no author class, as for
    // patches.
    if (kind.authorClass.empty()) {
        b.Element("span", {}, html::Name{author});
    } else {
        b.Element("span", {{"class", kind.authorClass}}, html::Name{author});
    }
    b.Element("time", {{"datetime", row.CreatedAt}}, util::FormatDate(row.CreatedAt));
}

// A GET form, so the chosen filter ends up in the address. The browser sends one "labels"
// parameter per ticked box, as in labels=3&labels=7, whereas LabelsQueryParam joins the ids with
// commas.
void labelFilter(html::Builder& b, const db::Repo& repo, const ListKind& kind,
                 std::string_view status, const std::vector<db::Label>& repoLabels,
                 const std::vector<int64_t>& selected) {
    const std::set<int64_t> chosen(selected.begin(), selected.end());
    const std::string listPath = "/" + repo.Name + "/" + std::string(kind.path);
    auto details = b.Scoped("details", {{"class", "label-filter"}});
    {
        auto summary = b.Scoped("summary", {{"class", "btn btn-secondary btn-sm"}});
        b.Text("Filter by label");
        if (!selected.empty()) {
            b.Element("span", {{"class", "tab-count"}}, std::to_string(selected.size()));
        }
    }
    auto popup = b.Scoped("div", {{"class", "label-filter-popup"}});
    auto form = b.Scoped("form", {{"method", "GET"}, {"action", listPath}});
    // A GET form replaces the query of its action address with its own fields, so the current tab
    // has to travel as a hidden field or it would be lost on Apply.
    b.Open("input", {{"type", "hidden"}, {"name", "status"}, {"value", status}});
    {
        auto list = b.Scoped("div", {{"class", "label-filter-list"}});
        for (const auto& label : repoLabels) {
            auto item = b.Scoped("label", {{"class", "label-filter-item"}});
            b.Open("input", {{"type", "checkbox"},
                             {"name", "labels"},
                             {"value", label.ID},
                             {"checked", chosen.contains(label.ID)}});
            labelBadge(b, label);
        }
    }
    auto actions = b.Scoped("div", {{"class", "label-filter-actions"}});
    b.Element("button", {{"class", "btn btn-primary btn-sm"}, {"type", "submit"}}, "Apply");
    // Drops the labels by leaving them out of the link, but keeps the current tab.
    b.Element("a",
              {{"class", "btn btn-secondary btn-sm"},
               {"href", listPath + "?status=" + std::string(status)}},
              "Clear");
}

// Leaves the form element open so that the caller can add its own button; each call must be
// followed by the button and then b.Close().
void reactionForm(html::Builder& b, std::string_view action, int64_t commentID,
                  std::string_view emoji) {
    b.Open("form", {{"class", "reaction-form"}, {"method", "POST"}, {"action", action}});
    // Leaving the field out is how a reaction to the item itself differs from one to a comment,
    // since both kinds post to the same action.
    if (commentID != 0) {
        b.Open("input", {{"type", "hidden"}, {"name", "comment_id"}, {"value", commentID}});
    }
    b.Open("input", {{"type", "hidden"}, {"name", "emoji"}, {"value", emoji}});
}

// The line that stands for comments the page does not show, with the link to them.
void threadNotice(html::Builder& b, std::string_view id, int64_t count, std::string_view side,
                  std::string_view href) {
    auto p = b.Scoped("p", {{"class", "text-muted"}, {"id", id}});
    // A count of 1 gives "1 earlier comment is not shown here.", and 5 gives "5 earlier comments
    // are not shown here."
    b.Text(std::to_string(count) + " " + std::string(side) +
           (count == 1 ? " comment is" : " comments are") + " not shown here. ");
    b.Element("a", {{"href", href}},
              "Show " + std::string(side) + (count == 1 ? " comment" : " comments"));
}

// Holds nothing but the summary. The edit form is not nested inside: CommentThread writes it after
// the author line, so opening this element does not by itself show the form.
void editToggle(html::Builder& b) {
    auto details = b.Scoped("details", {{"class", "inline-edit-details"}});
    auto summary = b.Scoped("summary", {{"class", "btn btn-xs"}});
    b.Element("span", {{"class", "when-closed"}}, "Edit");
    b.Element("span", {{"class", "when-open"}}, "Stop editing");
}

}  // namespace

void labelBadge(html::Builder& b, const db::Label& label) {
    b.Element("span", {{"class", "label-badge"}, {"style", chipStyle(label.Color)}}, label.Name);
}

// The values follow the field order of ListKind. Each tab key serves as the status in the link,
// the key into the counts and the test for the active tab, so it must match the status strings in
// use.
const ListKind issueListKind = {
    "issues",
    {{{"open", "Open"}, {"completed", "Completed"}, {"closed", "Closed"}}},
    "New issue",
    "issues",
    "issue-status-dot ",
    "issue-author",
    "opened by ",
};

// The empty string stands in the authorClass position and must stay, or "by " would move into the
// wrong field.
const ListKind patchListKind = {
    "patches",
    {{{"open", "Open"}, {"merged", "Merged"}, {"closed", "Closed"}}},
    "Upload patch",
    "patches",
    "patch-status-dot ",
    "",
    "by ",
};

void ItemList(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
              const db::Repo& repo, const ListKind& kind, const std::vector<ListRow>& rows,
              std::string_view status, const std::map<std::string, int64_t>& counts, int64_t page,
              int64_t pages, std::string_view pattern, const std::vector<db::Label>& repoLabels,
              const std::vector<int64_t>& selected,
              const std::map<int64_t, std::vector<db::Label>>& labelsByItem) {
    // Carried on every tab link, so switching from open to closed keeps the label filter.
    const std::string suffix = LabelsQueryParam(selected);
    const std::string listPath = "/" + repo.Name + "/" + std::string(kind.path);
    auto container = b.Scoped("div", {{"class", "container"}});
    RepoHeader(b, repo);
    RepoNav(b, cfg, repo, kind.path, viewer);
    {
        auto header = b.Scoped("div", {{"class", "list-header"}});
        {
            auto tabs = b.Scoped("div", {{"class", "list-header-tabs"}});
            for (const auto& [key, label] : kind.tabs) {
                // The map is keyed by std::string and has no lookup by string_view, hence the
                // conversion. A status with no entry counts as 0 and shows no number.
                const auto it = counts.find(std::string(key));
                const int64_t count = it == counts.end() ? 0 : it->second;
                auto a =
                    b.Scoped("a", {{"class", key == status ? "list-tab active" : "list-tab"},
                                   {"href", listPath + "?status=" + std::string(key) + suffix}});
                b.Text(label).Text(" ");
                if (count > 0) b.Element("span", {{"class", "tab-count"}}, std::to_string(count));
            }
        }
        auto actions = b.Scoped("div", {{"class", "list-header-actions"}});
        // The filter goes by the labels the repository has, not by those on the listed rows, so it
        // stays available when a filter leaves the list empty.
        if (!repoLabels.empty()) labelFilter(b, repo, kind, status, repoLabels, selected);
        if (viewer) {
            b.Element("a", {{"class", "btn btn-primary btn-sm"}, {"href", listPath + "/new"}},
                      kind.actionLabel);
        }
    }
    if (rows.empty()) {
        auto empty = b.Scoped("div", {{"class", "empty-state"}});
        // The status and noun are put in as they are, giving for example "No open issues."
        b.Element("p", "No " + std::string(status) + " " + std::string(kind.noun) + ".");
    } else {
        auto list = b.Scoped("ul", {{"class", "issue-list"}});
        for (const auto& row : rows) listRow(b, cfg, repo, kind, row, labelsByItem);
    }
    Pagination(b, page, pages, pattern);
}

// Every reaction is its own small form whose button posts that emoji. Signed-in viewers also get a
// picker for the emojis that nobody has used on this target yet.
void ReactionBar(html::Builder& b, const std::vector<ReactionCount>& reactions,
                 std::string_view action, int64_t commentID, const db::SessionUser* viewer) {
    if (!viewer && reactions.empty()) return;
    // The views point into the strings of reactions, which outlive this set; comparison is by
    // content, so they match the constants in ReactionEmojis.
    std::set<std::string_view> used;
    for (const auto& reaction : reactions) used.insert(reaction.Emoji);
    auto bar = b.Scoped("div", {{"class", "reaction-bar"}});
    for (const auto& reaction : reactions) {
        reactionForm(b, action, commentID, reaction.Emoji);
        // An anonymous viewer still sees the tallies, but a disabled button cannot submit its
        // form.
        b.Element("button",
                  {{"type", "submit"},
                   {"class", reaction.UserReacted ? "reaction-btn reacted" : "reaction-btn"},
                   {"disabled", viewer == nullptr}},
                  reaction.Emoji + " " + std::to_string(reaction.Count));
        // Closes the form that reactionForm left open; without it the next reaction's form would
        // be nested inside this one.
        b.Close();
    }
    if (!viewer) return;
    auto picker = b.Scoped("details", {{"class", "reaction-picker"}});
    b.Element("summary", {{"class", "reaction-add-btn"}}, "+");
    auto dropdown = b.Scoped("div", {{"class", "reaction-picker-dropdown"}});
    for (std::string_view emoji : ReactionEmojis) {
        // An emoji already in the bar has its own button there. With two in use, the picker offers
        // the other five.
        if (used.contains(emoji)) continue;
        reactionForm(b, action, commentID, emoji);
        b.Element("button", {{"class", "reaction-picker-btn"}, {"type", "submit"}}, emoji);
        b.Close();
    }
}

void LabelBadges(html::Builder& b, const std::vector<db::Label>& itemLabels,
                 const std::vector<db::Label>& repoLabels, bool canLabel,
                 std::string_view basePath) {
    // An item without labels still gets its row when the viewer may add one.
    if (itemLabels.empty() && !canLabel) return;
    std::set<int64_t> attached;
    for (const auto& label : itemLabels) attached.insert(label.ID);
    auto row = b.Scoped("div", {{"class", "issue-labels-row"}});
    for (const auto& label : itemLabels) {
        auto wrap = b.Scoped("span", {{"class", "label-badge-wrap"}});
        labelBadge(b, label);
        // Ends the chip here for viewers without label rights; the wrapper closes with the loop
        // body either way.
        if (!canLabel) continue;
        auto form = b.Scoped("form", {{"class", "label-remove-form"},
                                      {"method", "POST"},
                                      {"action", std::string(basePath) + "/labels/remove"}});
        b.Open("input", {{"type", "hidden"}, {"name", "label_id"}, {"value", label.ID}});
        // The visible text is just a multiplication sign, so the title says in words what the
        // button does.
        b.Element("button",
                  {{"class", "label-remove-btn"}, {"type", "submit"}, {"title", "Remove label"}},
                  "\xC3\x97");
    }
    if (!canLabel) return;
    // Pointers into repoLabels, which the caller keeps alive for the whole call, so no label is
    // copied.
    std::vector<const db::Label*> choices;
    for (const auto& label : repoLabels) {
        if (!attached.contains(label.ID)) choices.push_back(&label);
    }
    // Nothing is left to add once every repository label is attached, so no empty select is
    // written. With labels 1, 2 and 3 and 1 and 3 attached, the select offers only 2.
    if (choices.empty()) return;
    auto form = b.Scoped("form", {{"class", "label-add-inline-form"},
                                  {"method", "POST"},
                                  {"action", std::string(basePath) + "/labels/add"}});
    {
        auto select = b.Scoped("select", {{"class", "label-select"}, {"name", "label_id"}});
        for (const auto* label : choices) {
            b.Element("option", {{"value", label->ID}}, label->Name);
        }
    }
    b.Element("button", {{"class", "btn btn-sm btn-secondary"}, {"type", "submit"}}, "Add label");
}

// Editing is switched on by a checkbox instead of a script: both labels below point at its id, so
// clicking either one flips it. The id is fixed, so a page can hold only one editable title.
void EditableTitle(html::Builder& b, const config::Config& cfg, std::string_view title,
                   bool canEdit, std::string_view action, std::string_view companionName,
                   std::string_view companionValue) {
    if (canEdit) {
        // Stands before the block because CSS sibling selectors only reach elements that come
        // later.
        b.Open("input",
               {{"type", "checkbox"}, {"id", "title-edit-toggle"}, {"class", "title-edit-toggle"}});
    }
    auto block = b.Scoped("div", {{"class", "title-with-edit"}});
    b.Element("h2", {{"class", "issue-detail-title"}}, title);
    if (!canEdit) return;
    {
        auto area = b.Scoped("div", {{"class", "title-edit-form-area"}});
        auto form = b.Scoped(
            "form", {{"class", "title-edit-form"}, {"method", "POST"}, {"action", action}});
        b.Open("input", {{"class", "form-input"},
                         {"name", "title"},
                         {"value", title},
                         {"required", true},
                         {"maxlength", cfg.MaxTitleBytes}});
        // Sent along with the title, so one submit delivers both values to the action.
        b.Open("input", {{"type", "hidden"}, {"name", companionName}, {"value", companionValue}});
        auto actions = b.Scoped("div", {{"class", "title-edit-actions"}});
        b.Element("button", {{"class", "btn btn-sm btn-primary"}, {"type", "submit"}}, "Save");
        // A label and not a button, so it neither submits nor resets: it flips the checkbox, and
        // text already typed stays in the field.
        b.Element("label", {{"class", "btn btn-sm"}, {"for", "title-edit-toggle"}}, "Cancel");
    }
    b.Element("label", {{"class", "btn btn-xs title-edit-open"}, {"for", "title-edit-toggle"}},
              "Edit title");
}

// The datetime attribute gets the stored value unchanged, while the visible text is the formatted
// date. The time of the edit appears only in the tooltip.
void DateWithEdited(html::Builder& b, std::string_view created,
                    const std::optional<std::string>& edited) {
    b.Element("time", {{"datetime", created}}, util::FormatDate(created));
    if (!edited) return;
    // The space after the two escaped bytes of the middle dot is needed in the source as well: "e"
    // and "d" are hex digits and would otherwise be read as part of the escape.
    b.Element("span",
              {{"class", "edited-indicator"}, {"title", "Edited " + util::FormatDateTime(*edited)}},
              "\xC2\xB7 edited");
}

// Ticked boxes are sent as repeated "label_ids" fields and the others are not sent at all. An id
// in checked that no repository label has is simply ignored.
void LabelChoices(html::Builder& b, const std::vector<db::Label>& repoLabels,
                  const std::vector<int64_t>& checked) {
    const std::set<int64_t> chosen(checked.begin(), checked.end());
    auto group = b.Scoped("div", {{"class", "form-group"}});
    b.Element("span", {{"class", "form-group-label"}}, "Labels");
    auto list = b.Scoped("div", {{"class", "label-checkbox-list"}});
    for (const auto& label : repoLabels) {
        auto item = b.Scoped("label", {{"class", "label-checkbox-item"}});
        b.Open("input", {{"type", "checkbox"},
                         {"name", "label_ids"},
                         {"value", label.ID},
                         {"checked", chosen.contains(label.ID)}});
        labelBadge(b, label);
    }
}

// Passing canEdit as true adds only the toggle; the caller has to write the matching edit form
// after this line, as CommentThread does.
void TimelineAuthor(html::Builder& b, const config::Config& cfg, std::optional<int64_t> authorID,
                    std::optional<int64_t> avatarVersion, std::string_view username, bool canEdit,
                    std::string_view created, const std::optional<std::string>& edited) {
    auto author = b.Scoped("div", {{"class", "timeline-author"}});
    Avatar(b, authorID, avatarVersion, 24);
    b.Element("strong", {}, html::Name{util::DisplayName(cfg, username)});
    auto right = b.Scoped("div", {{"class", "timeline-author-right"}});
    if (canEdit) editToggle(b);
    DateWithEdited(b, created, edited);
}

// Writes the earlier notice, the cards and then exactly one kind of ending, chosen by the early
// returns below. Their order matters: later comments first, then a missing viewer, then
// canComment.
void CommentThread(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
                   const std::vector<ThreadComment>& comments,
                   const std::map<int64_t, std::vector<ReactionCount>>& reactions,
                   std::string_view basePath, std::string_view status, bool canComment,
                   const ThreadWindow& window) {
    // Gives comments without reactions a list to refer to. Both sides of the choice below are then
    // existing vectors, so nothing is copied per comment.
    static const std::vector<ReactionCount> none;
    const std::string base(basePath);
    if (window.Earlier > 0) {
        threadNotice(b, "earlier-comments", window.Earlier, "earlier", window.EarlierHref);
    }
    for (const auto& comment : comments) {
        // The status is that of the whole item, so once it is no longer open, authors lose the
        // edit form on all their comments. The same value drives the toggle and the form, which
        // keeps the two together.
        const bool canEdit = CanEdit(viewer, comment.AuthorID, status);
        auto item = b.Scoped(
            "div", {{"class", "timeline-item"}, {"id", "comment-" + std::to_string(comment.ID)}});
        TimelineAuthor(b, cfg, comment.AuthorID, comment.AuthorAvatarVersion,
                       comment.AuthorUsername, canEdit, comment.CreatedAt, comment.EditedAt);
        if (canEdit) {
            auto area = b.Scoped("div", {{"class", "inline-edit-form-area"}});
            auto form = b.Scoped(
                "form", {{"class", "inline-edit-form"},
                         {"method", "POST"},
                         {"action", base + "/comments/" + std::to_string(comment.ID) + "/edit"}});
            {
                auto group = b.Scoped("div", {{"class", "form-group"}});
                // The editor is filled from Body, the text as written, while the card below shows
                // BodyHTML.
                b.Element("textarea",
                          {{"class", "form-input"},
                           {"name", "edit_body"},
                           {"rows", "6"},
                           {"maxlength", cfg.MaxTextBodyBytes}},
                          comment.Body);
            }
            auto actions = b.Scoped("div", {{"class", "form-actions"}});
            b.Element("button", {{"class", "btn btn-sm btn-primary"}, {"type", "submit"}}, "Save");
        }
        {
            auto body = b.Scoped("div", {{"class", "timeline-body markdown-body"}});
            b.Trusted(comment.BodyHTML);
        }
        const auto it = reactions.find(comment.ID);
        // The comment's ID tells the shared "/react" address which target is meant.
        ReactionBar(b, it == reactions.end() ? none : it->second, base + "/react", comment.ID,
                    viewer);
    }
    // A comment is added after the newest: on an older page the form would stand mid-thread,
    // so that page leads to the newest one's.
    if (window.Later > 0) {
        threadNotice(b, "later-comments", window.Later, "later", window.LaterHref);
        if (!viewer || !canComment) return;
        auto p = b.Scoped("p", {{"class", "text-muted"}});
        // The "add-comment" anchor exists only on the page that ends with the newest comment, so
        // the bare base address has to lead there.
        b.Element("a", {{"href", base + "#add-comment"}}, "Add a comment")
            .Text(" after the newest comments.");
        return;
    }
    // Has to come before the canComment test: both comment rules return false without a viewer, so
    // the other order would hide this prompt.
    if (!viewer) {
        auto p = b.Scoped("p", {{"class", "text-muted"}});
        b.Element("a", {{"href", "/login"}}, "Sign in").Text(" to leave a comment.");
        return;
    }
    if (!canComment) return;
    // The id is the target of the link that older pages show in place of this card.
    auto card =
        b.Scoped("div", {{"class", "timeline-item timeline-item-new"}, {"id", "add-comment"}});
    b.Element("h3", {{"class", "section-title"}}, "Add a comment");
    auto form = b.Scoped("form", {{"method", "POST"}, {"action", base + "/comments"}});
    {
        auto group = b.Scoped("div", {{"class", "form-group"}});
        b.Element("textarea", {{"name", "body"},
                               {"rows", "6"},
                               {"maxlength", cfg.MaxTextBodyBytes},
                               {"placeholder", "Leave a comment (Markdown supported)"},
                               {"required", true}});
    }
    auto actions = b.Scoped("div", {{"class", "form-actions"}});
    b.Element("button", {{"class", "btn btn-primary"}, {"type", "submit"}}, "Comment");
}

}  // namespace vq::web::views
