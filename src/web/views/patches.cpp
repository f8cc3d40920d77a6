/*
 * Builds the patch pages as HTML: the list, the upload form and a single patch. A page function
 * works out what it needs first, then hands Layout a callback that writes the content; the
 * callback captures by reference, so it has to run before the page function returns. An element
 * made with Scoped stays open until its variable goes out of scope, which is why bare braces mark
 * where one sibling ends and the next begins. PatchDetail settles once who may edit, label or
 * merge and passes the answers down to the helpers.
 */
#include "web/views/patches.hpp"

#include "config/config.hpp"
#include "util/format.hpp"
#include "web/views/commits.hpp"
#include "web/views/diff.hpp"
#include "web/views/layout.hpp"
#include "web/views/repos_shell.hpp"

namespace vq::web::views {

namespace {

// The title label of a tab link with its count, shown only when positive.
void tabLink(html::Builder& b, std::string_view href, std::string_view cls, std::string_view label,
             size_t count) {
    // The label in an attribute too: the style sheet sizes the tab for its label in bold.
    auto link = b.Scoped("a", {{"href", href}, {"class", cls}, {"data-label", label}});
    // The space keeps the count from running into the label, as in "Changes 3".
    b.Text(std::string(label) + " ");
    if (count > 0) b.Element("span", {{"class", "tab-count"}}, std::to_string(count));
}

// PatchDetail calls this for viewers who may edit the patch, so Delete has no further condition
// here, while the other actions depend on status and rights. An admin on an open patch that
// applies cleanly gets merge, update, close and delete; a viewer who is no admin gets delete alone
// once the patch is not open.
void headActions(html::Builder& b, const db::Patch& patch, const std::string& path, bool admin,
                 bool mayMerge) {
    auto actions = b.Scoped("div", {{"class", "issue-detail-meta-actions"}});
    const bool open = patch.Status == "open";
    if (mayMerge) {
        auto form = b.Scoped(
            "form", {{"class", "inline-form"}, {"method", "POST"}, {"action", path + "/merge"}});
        // The form sends back the version this page was rendered with, so the request names the
        // state of the patch the admin was looking at when pressing the button.
        b.Open("input", {{"type", "hidden"}, {"name", "version"}, {"value", patch.Version}});
        b.Element("button", {{"class", "btn btn-sm btn-primary"}, {"type", "submit"}},
                  "Merge patch");
    }
    // Replacing the file is offered while the patch is open. The details element folds the form
    // away without a script, and the form is multipart because a plain form post would carry the
    // file's name but not its bytes.
    if (open) {
        auto confirm = b.Scoped("details", {{"class", "confirm-details"}});
        b.Element("summary", {{"class", "btn btn-sm"}}, "Update patch file");
        auto popup = b.Scoped("div", {{"class", "confirm-popup"}});
        auto form = b.Scoped("form", {{"class", "upload-patch-form"},
                                      {"method", "POST"},
                                      {"action", path + "/upload"},
                                      {"enctype", "multipart/form-data"}});
        b.Open("input", {{"class", "form-input"},
                         {"type", "file"},
                         {"name", "patch_file"},
                         {"accept", ".patch"},
                         {"required", true}});
        b.Element("button", {{"class", "btn btn-sm btn-primary"}, {"type", "submit"}}, "Upload");
    }
    // One address serves both directions and the label follows the status: "open" gives "Close
    // patch", any other status but "merged" gives "Reopen patch". A merged patch gets neither.
    if (admin && patch.Status != "merged") {
        auto form = b.Scoped(
            "form", {{"class", "inline-form"}, {"method", "POST"}, {"action", path + "/close"}});
        b.Element("button", {{"class", "btn btn-sm"}, {"type", "submit"}},
                  open ? "Close patch" : "Reopen patch");
    }
    // From here on the elements have no block of their own and close in reverse order when the
    // function returns, so anything added below would land inside the delete form.
    auto confirm = b.Scoped("details", {{"class", "confirm-details"}});
    b.Element("summary", {{"class", "btn btn-sm btn-danger"}}, "Delete");
    auto popup = b.Scoped("div", {{"class", "confirm-popup"}});
    b.Text("Permanently delete this patch?");
    auto form = b.Scoped(
        "form", {{"class", "inline-form"}, {"method", "POST"}, {"action", path + "/delete"}});
    b.Element("button", {{"class", "btn btn-sm btn-danger"}, {"type", "submit"}}, "Yes, delete");
}

// Writes the description as the opening item of the conversation, with the edit form ahead of the
// text for viewers who may edit. patch.Description is the source that fills the textarea,
// descriptionHTML the rendered form for reading; the caller has to pass the two from the same
// patch.
void descriptionCard(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
                     const db::Patch& patch, const html::TrustedHTML& descriptionHTML,
                     const std::vector<ReactionCount>& reactions, const std::string& path,
                     bool canEdit) {
    auto item = b.Scoped("div", {{"class", "timeline-item"}});
    TimelineAuthor(b, cfg, patch.AuthorID, patch.AuthorAvatarVersion, deref(patch.AuthorUsername),
                   canEdit, patch.CreatedAt, patch.EditedAt);
    if (canEdit) {
        auto area = b.Scoped("div", {{"class", "inline-edit-form-area"}});
        auto form = b.Scoped(
            "form",
            {{"class", "inline-edit-form"}, {"method", "POST"}, {"action", path + "/edit"}});
        // The title travels along unchanged because this form posts to the same address as the
        // title's own edit, which PatchDetail in turn gives the description under the name
        // "edit_description". A form that left out its counterpart would submit half of the pair.
        b.Open("input", {{"type", "hidden"}, {"name", "title"}, {"value", patch.Title}});
        {
            auto group = b.Scoped("div", {{"class", "form-group"}});
            b.Element("textarea",
                      {{"class", "form-input"},
                       {"id", "edit-patch-desc"},
                       {"name", "edit_description"},
                       {"rows", "6"},
                       {"maxlength", cfg.MaxTextBodyBytes}},
                      patch.Description);
        }
        auto actions = b.Scoped("div", {{"class", "form-actions"}});
        b.Element("button", {{"class", "btn btn-sm btn-primary"}, {"type", "submit"}}, "Save");
    }
    {
        auto body = b.Scoped("div", {{"class", "timeline-body markdown-body"}});
        // The test is on the rendered text, not on patch.Description, so a description that
        // renders to nothing shows the placeholder as well instead of an empty box.
        if (descriptionHTML.Str().empty()) {
            b.Element("em", {{"class", "text-muted"}}, "No description provided.");
        } else {
            b.Trusted(descriptionHTML);
        }
    }
    ReactionBar(b, reactions, path + "/react", 0, viewer);
}

// The values come from the headers of the patch file rather than from the patch record, so the
// subject and author here may differ from the title and the uploader shown elsewhere on the page.
void commitCard(html::Builder& b, const gitcmd::PatchMeta& headers) {
    auto card = b.Scoped("div", {{"class", "commit-card"}});
    b.Element("h2", {{"class", commitSubjectClass(headers.Subject)}},
              commitSubject(headers.Subject));
    if (!headers.Body.empty()) b.Element("pre", {{"class", "commit-card-body"}}, headers.Body);
    auto rows = b.Scoped("div", {{"class", "commit-card-meta"}});
    metaRow(b, "Author", [&](html::Builder& v) {
        v.Element("span", {{"class", "commit-meta-value"}},
                  headers.AuthorName + " <" + headers.AuthorEmail + ">");
    });
    // The datetime attribute keeps the header's date as it was given, for programs to read, while
    // the visible text is the formatted one.
    metaRow(b, "Date", [&](html::Builder& v) {
        v.Element("time", {{"class", "commit-meta-value"}, {"datetime", headers.Date}},
                  util::FormatDateTime(headers.Date));
    });
}

}  // namespace

// The match is exact. A tab name that is neither "conversation" nor "changes" marks no tab as
// active, although PatchDetail then shows the conversation.
std::string activeTabClass(std::string_view active, std::string_view tab) {
    return active == tab ? "repo-tab active" : "repo-tab";
}

std::string commitSubject(std::string_view subject) {
    return subject.empty() ? "No commit message" : std::string(subject);
}

// Tests for an empty subject just as commitSubject does; the two have to change together, or the
// substitute text would lose its muted look.
std::string commitSubjectClass(std::string_view subject) {
    return subject.empty() ? "commit-card-subject commit-card-subject-empty"
                           : "commit-card-subject";
}

void applyStatus(html::Builder& b, const gitcmd::ApplyResult& result) {
    const bool clean = result.Status == "clean";
    auto item = b.Scoped("div", {{"class", "timeline-item"}});
    // The class takes the status as it stands while the words below know two cases: a status "x"
    // would give the class "apply-x" and still read "Has conflicts". A new status therefore needs
    // a style rule and, if it is no conflict, a case of its own here.
    auto box = b.Scoped("div", {{"class", "apply-result apply-" + result.Status}});
    {
        auto line = b.Scoped("div");
        b.Element("span", {{"class", "apply-icon"}}, clean ? "✓" : "✗");
        b.Element("span", clean ? "Applies cleanly" : "Has conflicts");
    }
    if (!result.Output.empty()) b.Element("pre", {{"class", "apply-output"}}, result.Output);
}

// The list itself is written by ItemList, which works on rows and is told by patchListKind what it
// lists. Filters, counts and the page pattern pass through untouched, so the caller has to have
// worked them out for the same query as the patches.
void PatchList(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
               const db::Repo& repo, const std::vector<db::Patch>& patches, std::string_view status,
               const std::map<std::string, int64_t>& counts, int64_t page, int64_t pages,
               std::string_view pattern, const std::vector<db::Label>& repoLabels,
               const std::vector<int64_t>& selected,
               const std::map<int64_t, std::vector<db::Label>>& labelsByPatch) {
    // Built outside the callback, which refers to it, so the rows last until Layout has returned.
    const std::vector<ListRow> rows = ListRows(patches);
    Layout(b, "Patches — " + repo.Name, viewer, &cfg, [&](html::Builder& body) {
        ItemList(body, cfg, viewer, repo, patchListKind, rows, status, counts, page, pages, pattern,
                 repoLabels, selected, labelsByPatch);
    });
}

void NewPatch(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
              const db::Repo& repo, std::string_view error, std::string_view description,
              const std::vector<db::Label>& repoLabels, std::string_view title,
              const std::vector<int64_t>& checkedLabels) {
    const std::string listPath = "/" + repo.Name + "/patches";
    // With no labels in the repository there is nothing to choose. Otherwise an admin may choose
    // at any time, and everybody else, an anonymous visitor included, only if the repository
    // allows user labels; the null check comes before IsAdmin is read.
    const bool labelChoice =
        !repoLabels.empty() && ((viewer && viewer->IsAdmin) || repo.AllowUserLabels);
    Layout(b, "New patch — " + repo.Name, viewer, &cfg, [&](html::Builder& page) {
        auto container = page.Scoped("div", {{"class", "container"}});
        RepoHeader(page, repo);
        RepoNav(page, cfg, repo, "patches", viewer);
        page.Element("h2", {{"class", "section-title"}}, "Upload patch");
        if (!error.empty()) page.Element("p", {{"class", "form-error"}}, error);
        auto form = page.Scoped("form", {{"class", "form-card"},
                                         {"method", "POST"},
                                         {"action", listPath},
                                         {"enctype", "multipart/form-data"}});
        {
            auto group = page.Scoped("div", {{"class", "form-group"}});
            page.Element("label", {{"for", "title"}}, "Title");
            page.Open("input", {{"id", "title"},
                                {"name", "title"},
                                {"type", "text"},
                                html::Attr::NonEmpty("value", title),
                                {"required", true},
                                {"maxlength", cfg.MaxTitleBytes},
                                {"placeholder", "What does this patch do?"}});
        }
        {
            auto group = page.Scoped("div", {{"class", "form-group"}});
            {
                auto label = page.Scoped("label", {{"for", "description"}});
                page.Text("Description ")
                    .Element("span", {{"class", "text-muted"}}, "(Markdown supported, optional)");
            }
            page.Element("textarea",
                         {{"id", "description"},
                          {"name", "description"},
                          {"rows", "5"},
                          {"maxlength", cfg.MaxTextBodyBytes}},
                         description);
        }
        {
            auto group = page.Scoped("div", {{"class", "form-group"}});
            {
                auto label = page.Scoped("label", {{"for", "patch_file"}});
                page.Text("Patch file ").Element("span", {{"class", "text-muted"}}, "(.patch)");
            }
            // Browsers do not let a page fill in a file input, so this field has no value to
            // restore, unlike the title and description above. The accept list narrows the file
            // dialog but does not bind what is sent.
            page.Open("input", {{"id", "patch_file"},
                                {"name", "patch_file"},
                                {"type", "file"},
                                {"accept", ".patch"},
                                {"required", true}});
        }
        if (labelChoice) LabelChoices(page, repoLabels, checkedLabels);
        auto actions = page.Scoped("div", {{"class", "form-actions"}});
        page.Element("button", {{"class", "btn btn-primary"}, {"type", "submit"}}, "Upload patch");
        // A plain link, so leaving the form sends nothing.
        page.Element("a", {{"class", "btn"}, {"href", listPath}}, "Cancel");
    });
}

// Writes the header and the tab bar for both tabs, then one of two panes: the commit card with the
// diff, or the description, verdict and comments. The caller passes the data of both panes either
// way, since the tab counts need the number of files and of comments whichever pane is open.
void PatchDetail(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
                 const db::Repo& repo, const db::Patch& patch,
                 const html::TrustedHTML& descriptionHTML,
                 const std::optional<gitcmd::ApplyResult>& apply, std::string_view tab,
                 const highlight::RenderedDiff& files, const gitcmd::PatchMeta& headers,
                 const std::vector<ThreadComment>& comments,
                 const std::vector<ReactionCount>& patchReactions,
                 const std::map<int64_t, std::vector<ReactionCount>>& commentReactions,
                 const std::vector<db::Label>& patchLabels,
                 const std::vector<db::Label>& repoLabels, const ThreadWindow& window,
                 int64_t changesPage) {
    const std::string path = "/" + repo.Name + "/patches/" + std::to_string(patch.Number);
    const bool admin = viewer && viewer->IsAdmin;
    const bool canEdit = CanEdit(viewer, patch.AuthorID, patch.Status);
    const bool canLabel = CanLabel(viewer, repo, patch.AuthorID);
    // The verdict must be present before its status is read, hence the order. An admin on an open
    // patch whose check gave no result has no merge button, and neither has one whose check found
    // conflicts.
    const bool mayMerge = admin && patch.Status == "open" && apply && apply->Status == "clean";
    Layout(b, patch.Title + " — " + repo.Name, viewer, &cfg, [&](html::Builder& page) {
        auto container = page.Scoped("div", {{"class", "container"}});
        RepoHeader(page, repo);
        RepoNav(page, cfg, repo, "patches", viewer);
        {
            auto head = page.Scoped("div", {{"class", "issue-detail"}});
            {
                auto header = page.Scoped("div", {{"class", "issue-detail-header"}});
                page.Element("span", {{"class", "issue-number"}},
                             "#" + std::to_string(patch.Number));
                EditableTitle(page, cfg, patch.Title, canEdit, path + "/edit", "edit_description",
                              patch.Description);
                page.Element("span", {{"class", "patch-badge " + patch.Status}}, patch.Status);
                // The whole group depends on canEdit, the merge button included: mayMerge alone
                // does not bring it up.
                if (canEdit) headActions(page, patch, path, admin, mayMerge);
            }
            LabelBadges(page, patchLabels, repoLabels, canLabel, path);
        }
        {
            auto nav = page.Scoped("div", {{"class", "patch-tab-nav"}});
            // The count covers the whole thread, not just the part on this page: with 40 comments
            // earlier, 20 shown and 5 later the tab says 65. The description is not counted.
            tabLink(page, path, activeTabClass(tab, "conversation"), "Conversation",
                    static_cast<size_t>(window.Earlier + window.Later) + comments.size());
            tabLink(page, path + "?tab=changes", activeTabClass(tab, "changes"), "Changes",
                    files.size());
        }
        // The return leaves the callback, not PatchDetail: the open elements close, and Layout
        // carries on with the rest of the page. What follows is for the conversation alone.
        if (tab == "changes") {
            auto pane = page.Scoped("div");
            commitCard(page, headers);
            // The address ends in "page=", ready for a number to follow, and repeats tab=changes
            // because the bare path is the address of the conversation tab.
            DiffView(page, files, repo, "", "", changesPage, path + "?tab=changes&page=");
            return;
        }
        auto pane = page.Scoped("div", {{"class", "issue-detail"}});
        descriptionCard(page, cfg, viewer, patch, descriptionHTML, patchReactions, path, canEdit);
        // No verdict means no box at all, which differs from a failed check: that one has a result
        // and shows as a conflict.
        if (apply) applyStatus(page, *apply);
        CommentThread(page, cfg, viewer, comments, commentReactions, path, patch.Status,
                      CanCommentPatch(viewer, patch.Status), window);
    });
}

}  // namespace vq::web::views
