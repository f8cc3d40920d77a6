/*
 * Writes the three issue pages: the list, the form for a new issue and the page of one issue. Each
 * passes Layout a lambda that fills the page's body and captures the function's locals by
 * reference. The list only converts its issues to rows and leaves the markup to the shared
 * ItemList. The other two work out first what the viewer may do, then use those flags to choose
 * which forms and buttons are written. The new issue form posts to the list's address, while the
 * forms of one issue post to addresses below its own.
 */
#include "web/views/issues.hpp"

#include "config/config.hpp"
#include "web/views/layout.hpp"
#include "web/views/repos_shell.hpp"

namespace vq::web::views {

// ListRows turns the issues into the row type ItemList takes, and issueListKind tells it which
// kind of list to write. The filters, counts and labels pass through unchanged.
void IssueList(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
               const db::Repo& repo, const std::vector<db::Issue>& issues, std::string_view status,
               const std::map<std::string, int64_t>& counts, int64_t page, int64_t pages,
               std::string_view pattern, const std::vector<db::Label>& repoLabels,
               const std::vector<int64_t>& selected,
               const std::map<int64_t, std::vector<db::Label>>& labelsByIssue) {
    const std::vector<ListRow> rows = ListRows(issues);
    // The builder is called `body` here because `page` is already the page number passed on to
    // ItemList.
    Layout(b, "Issues — " + repo.Name, viewer, &cfg, [&](html::Builder& body) {
        ItemList(body, cfg, viewer, repo, issueListKind, rows, status, counts, page, pages, pattern,
                 repoLabels, selected, labelsByIssue);
    });
}

// Serves the first display and a redisplay alike: the error, title, body and checked labels show
// whatever the caller passes, so a refused submission can be put back in the fields.
void NewIssue(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
              const db::Repo& repo, std::string_view error, std::string_view body,
              const std::vector<db::Label>& repoLabels, std::string_view title,
              const std::vector<int64_t>& checkedLabels) {
    const std::string listPath = "/" + repo.Name + "/issues";
    // Labels can be chosen when the repository has some and the viewer is an administrator or
    // AllowUserLabels is set. With no labels even an administrator gets no choice; with the
    // setting on, a null viewer gets one too. Testing `viewer` first keeps the null pointer from
    // being read.
    const bool labelChoice =
        !repoLabels.empty() && ((viewer && viewer->IsAdmin) || repo.AllowUserLabels);
    Layout(b, "New issue — " + repo.Name, viewer, &cfg, [&](html::Builder& page) {
        auto container = page.Scoped("div", {{"class", "container"}});
        RepoHeader(page, repo);
        RepoNav(page, cfg, repo, "issues", viewer);
        page.Element("h2", {{"class", "section-title"}}, "New issue");
        if (!error.empty()) page.Element("p", {{"class", "form-error"}}, error);
        auto form =
            page.Scoped("form", {{"class", "form-card"}, {"method", "POST"}, {"action", listPath}});
        {
            auto group = page.Scoped("div", {{"class", "form-group"}});
            page.Element("label", {{"for", "title"}}, "Title");
            page.Open("input", {{"id", "title"},
                                {"name", "title"},
                                {"type", "text"},
                                html::Attr::NonEmpty("value", title),
                                {"required", true},
                                {"maxlength", cfg.MaxTitleBytes},
                                {"placeholder", "Short, descriptive title"}});
        }
        {
            auto group = page.Scoped("div", {{"class", "form-group"}});
            {
                auto label = page.Scoped("label", {{"for", "body"}});
                page.Text("Description ")
                    .Element("span", {{"class", "text-muted"}}, "(Markdown supported, optional)");
            }
            page.Element("textarea",
                         {{"id", "body"},
                          {"name", "body"},
                          {"rows", "10"},
                          {"maxlength", cfg.MaxTextBodyBytes},
                          {"placeholder", "Describe the issue..."}},
                         body);
        }
        // Written before the form's guard ends, so that the checked labels are submitted with the
        // title and description.
        if (labelChoice) LabelChoices(page, repoLabels, checkedLabels);
        auto actions = page.Scoped("div", {{"class", "form-actions"}});
        page.Element("button", {{"class", "btn btn-primary"}, {"type", "submit"}}, "Submit issue");
        page.Element("a", {{"class", "btn"}, {"href", listPath}}, "Cancel");
    });
}

// Goes from top to bottom: the header with its actions, the labels, the issue's own text as the
// first timeline item, then the comments.
void IssueDetail(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
                 const db::Repo& repo, const db::Issue& issue, const html::TrustedHTML& bodyHTML,
                 const std::vector<ThreadComment>& comments,
                 const std::vector<ReactionCount>& bodyReactions,
                 const std::map<int64_t, std::vector<ReactionCount>>& commentReactions,
                 const std::vector<db::Label>& issueLabels,
                 const std::vector<db::Label>& repoLabels, const ThreadWindow& window) {
    const bool admin = viewer && viewer->IsAdmin;
    // Two separate rights: editing depends on the issue's status as well as its author, labelling
    // on the repository's settings and the author but not on the status.
    const bool canEdit = CanEdit(viewer, issue.AuthorID, issue.Status);
    const bool canLabel = CanLabel(viewer, repo, issue.AuthorID);
    const std::string path = "/" + repo.Name + "/issues/" + std::to_string(issue.Number);
    Layout(b, issue.Title + " — " + repo.Name, viewer, &cfg, [&](html::Builder& page) {
        auto container = page.Scoped("div", {{"class", "container"}});
        RepoHeader(page, repo);
        RepoNav(page, cfg, repo, "issues", viewer);
        auto detail = page.Scoped("div", {{"class", "issue-detail"}});
        {
            auto header = page.Scoped("div", {{"class", "issue-detail-header"}});
            page.Element("span", {{"class", "issue-number"}}, "#" + std::to_string(issue.Number));
            // The title and the body are edited in separate forms that post to the same address,
            // and each carries the other's present value. This one takes the body along as
            // edit_body; the body's form below has a hidden title.
            EditableTitle(page, cfg, issue.Title, canEdit, path + "/edit", "edit_body", issue.Body);
            // The status is both the text and a CSS class, so a new status value also needs a
            // style.
            page.Element("span", {{"class", "issue-badge " + issue.Status}}, issue.Status);
            // The administrator's buttons are nested in here, so they need canEdit as well as
            // `admin`. Delete needs canEdit alone.
            if (canEdit) {
                auto actions = page.Scoped("div", {{"class", "issue-detail-meta-actions"}});
                if (admin && issue.Status == "open") {
                    auto form = page.Scoped("form", {{"class", "inline-form"},
                                                     {"method", "POST"},
                                                     {"action", path + "/complete"}});
                    page.Element("button",
                                 {{"class", "btn btn-sm btn-primary"}, {"type", "submit"}},
                                 "Completed");
                }
                // One address serves both directions, and just the button's text follows the
                // status: "open" gives "Close issue", any other value gives "Reopen issue".
                // "Completed" above is offered for open issues only.
                if (admin) {
                    auto form = page.Scoped("form", {{"class", "inline-form"},
                                                     {"method", "POST"},
                                                     {"action", path + "/close"}});
                    page.Element("button", {{"class", "btn btn-sm"}, {"type", "submit"}},
                                 issue.Status == "open" ? "Close issue" : "Reopen issue");
                }
                auto confirm = page.Scoped("details", {{"class", "confirm-details"}});
                page.Element("summary", {{"class", "btn btn-sm btn-danger"}}, "Delete");
                auto popup = page.Scoped("div", {{"class", "confirm-popup"}});
                page.Text("Permanently delete this issue?");
                auto form = page.Scoped(
                    "form",
                    {{"class", "inline-form"}, {"method", "POST"}, {"action", path + "/delete"}});
                page.Element("button", {{"class", "btn btn-sm btn-danger"}, {"type", "submit"}},
                             "Yes, delete");
            }
        }
        LabelBadges(page, issueLabels, repoLabels, canLabel, path);
        {
            auto item = page.Scoped("div", {{"class", "timeline-item"}});
            TimelineAuthor(page, cfg, issue.AuthorID, issue.AuthorAvatarVersion,
                           deref(issue.AuthorUsername), canEdit, issue.CreatedAt, issue.EditedAt);
            // The edit form is written next to the rendered text, not in place of it, so an
            // editor's page holds both.
            if (canEdit) {
                auto area = page.Scoped("div", {{"class", "inline-edit-form-area"}});
                auto form = page.Scoped("form", {{"class", "inline-edit-form"},
                                                 {"method", "POST"},
                                                 {"action", path + "/edit"}});
                page.Open("input", {{"type", "hidden"}, {"name", "title"}, {"value", issue.Title}});
                {
                    auto group = page.Scoped("div", {{"class", "form-group"}});
                    // Filled from issue.Body, the source as stored, and not from bodyHTML;
                    // otherwise a save would replace the Markdown with its rendered HTML.
                    page.Element("textarea",
                                 {{"class", "form-input"},
                                  {"id", "edit-issue-body"},
                                  {"name", "edit_body"},
                                  {"rows", "6"},
                                  {"maxlength", cfg.MaxTextBodyBytes}},
                                 issue.Body);
                }
                auto actions = page.Scoped("div", {{"class", "form-actions"}});
                page.Element("button", {{"class", "btn btn-sm btn-primary"}, {"type", "submit"}},
                             "Save");
            }
            {
                auto body = page.Scoped("div", {{"class", "timeline-body markdown-body"}});
                // The test is on the rendered HTML, so a body that has source text but renders to
                // nothing gets the notice too.
                if (bodyHTML.Str().empty()) {
                    page.Element("em", {{"class", "text-muted"}}, "No description provided.");
                } else {
                    // The one place here that writes ready-made HTML: the caller renders it and
                    // passes it as html::TrustedHTML, while issue.Body goes in as a plain string.
                    page.Trusted(bodyHTML);
                }
            }
            ReactionBar(page, bodyReactions, path + "/react", 0, viewer);
        }
        // Stands outside the braces of the first timeline item but inside the issue-detail div, so
        // the comments follow the issue's text as siblings. The right to comment is worked out
        // apart from canEdit.
        CommentThread(page, cfg, viewer, comments, commentReactions, path, issue.Status,
                      CanCommentIssue(viewer, issue.Status), window);
    });
}

}  // namespace vq::web::views
