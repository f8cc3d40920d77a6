/*
 * Draws a repository's branch and tag lists, with popups to create, rename and delete refs.
 * BranchList and TagList each prepare two callbacks, one for the create control and one for the
 * rows, and hand them with their texts to refListPage, which draws the shared frame and decides
 * whether each of them runs. The popups are details elements around plain POST forms under the
 * repository's address. After a refusal the caller passes the typed values back in, and the popup
 * they belong to starts open. The administrator test here decides what is drawn; it checks no
 * request.
 */
#include "web/views/branches.hpp"

#include "util/format.hpp"
#include "web/views/layout.hpp"
#include "web/views/pagination.hpp"
#include "web/views/repos_shell.hpp"
#include "web/views/tree.hpp"

namespace vq::web::views {
namespace {

// What differs between the two lists; the frame around them is the same.
struct RefListText {
    std::string_view tab;  // "branches" or "tags"
    // Used twice: in the page title, before the repository's name, and as the heading above the
    // list.
    std::string_view heading;
    // Takes the place of the list when the page has no rows.
    std::string_view emptyText;
};

// Header, tabs, messages, the heading with the administrator's create control, the rows or
// the empty state, and the pagination.
void refListPage(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
                 const db::Repo& repo, const RefListText& text, std::string_view success,
                 std::string_view error, bool empty, int64_t page, int64_t pages,
                 std::string_view pattern, const html::Content& createControl,
                 const html::Content& rows) {
    // `user` is null when nobody is signed in, so the pointer has to be tested before IsAdmin is
    // read.
    const bool admin = user && user->IsAdmin;
    Layout(b, std::string(text.heading) + " — " + repo.Name, user, &cfg, [&](html::Builder& p) {
        auto container = p.Scoped("div", {{"class", "container"}});
        RepoHeader(p, repo);
        RepoNav(p, cfg, repo, text.tab, user);
        if (!success.empty()) p.Element("p", {{"class", "form-success"}}, success);
        if (!error.empty()) p.Element("p", {{"class", "form-error"}}, error);
        {
            auto header = p.Scoped("div", {{"class", "list-header"}});
            p.Element("h2", {{"class", "list-heading"}}, text.heading);
            // The callback runs for administrators only, so the create controls need no test of
            // their own. The row controls do, since the rows are drawn for everyone.
            if (admin) p.Add(createControl);
        }
        // `rows` is not called at all in this case, which keeps an empty ul out of the page.
        if (empty) {
            auto state = p.Scoped("div", {{"class", "empty-state"}});
            p.Element("p", text.emptyText);
        } else {
            auto list = p.Scoped("ul", {{"class", "ref-list"}});
            p.Add(rows);
        }
        // Outside the branch above, so it is also called for a page without rows.
        Pagination(p, page, pages, pattern);
    });
}

// The second line of a row: who, which commit, its subject and when; each only when known.
void refMeta(html::Builder& b, const db::Repo& repo, std::string_view who,
             std::string_view shortHash, std::string_view subject, std::string_view date) {
    // The div is written even when all four values are empty.
    auto meta = b.Scoped("div", {{"class", "ref-meta-row"}});
    if (!who.empty()) b.Element("span", {{"class", "ref-author"}}, who);
    if (!shortHash.empty()) {
        // The address holds the abbreviated hash, the same text as the link, so the commit page
        // has to accept short hashes.
        b.Element("a",
                  {{"href", "/" + repo.Name + "/commit/" + std::string(shortHash)},
                   {"class", "ref-hash mono"}},
                  shortHash);
    }
    if (!subject.empty()) b.Element("span", {{"class", "ref-subject"}}, subject);
    if (!date.empty()) {
        // The attribute keeps the date as it came, for machines; the reader gets the formatted
        // text.
        b.Element("time", {{"class", "ref-date"}, {"datetime", date}}, util::FormatDateTime(date));
    }
}

// A popup form's labelled text field.
struct Field {
    // Ties the label to the input, so it has to be unique within the whole page, not just within
    // its popup.
    std::string_view id;
    std::string_view label;
    // The key under which the value is posted; it need not match the id.
    std::string_view name;
    std::string_view value;
    std::string_view placeholder;
    // Given as text, such as "255", because it goes straight into the attribute.
    std::string_view maxlength;
};

void formField(html::Builder& b, const Field& field, bool required) {
    auto group = b.Scoped("div", {{"class", "form-group"}});
    b.Element("label", {{"for", field.id}}, field.label);
    b.Open("input", {{"id", field.id},
                     {"name", field.name},
                     {"type", "text"},
                     {"required", required},
                     {"value", field.value},
                     {"placeholder", field.placeholder},
                     {"maxlength", field.maxlength}});
}

// A create control: the summary button and a popup holding the form, open when it is shown
// again after a refusal.
void createDetails(html::Builder& b, std::string_view summary, std::string_view action,
                   const html::Content& fields, std::string_view submit, bool open) {
    auto details = b.Scoped("details", {{"class", "confirm-details"}, {"open", open}});
    b.Element("summary", {{"class", "btn btn-primary btn-sm"}}, summary);
    auto popup = b.Scoped("div", {{"class", "confirm-popup confirm-popup-form"}});
    // The three guards close in reverse order at the end of the function: form, popup, details.
    // They have to stay named locals for the content below to end up inside the form.
    auto form = b.Scoped("form", {{"method", "POST"}, {"action", action}, {"class", "popup-form"}});
    // Runs while the form is open, so the inputs it writes are posted along with the button's
    // submit.
    b.Add(fields);
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-primary btn-sm"}}, submit);
}

// The confirmation of a row's deletion: the question (or warning) and a form posting `name`.
void deleteDetails(html::Builder& b, std::string_view action, std::string_view name,
                   const html::Content& question) {
    // Deleting takes two clicks: the summary only opens the popup, and the button inside it posts.
    auto details = b.Scoped("details", {{"class", "confirm-details confirm-details-inline"}});
    b.Element("summary", {{"class", "btn btn-sm btn-danger"}}, "Delete");
    auto popup = b.Scoped("div", {{"class", "confirm-popup"}});
    // Written before the form opens, so the question stands beside the form and is not part of it.
    b.Add(question);
    auto form =
        b.Scoped("form", {{"method", "POST"}, {"action", action}, {"class", "inline-form"}});
    // The ref is named in the body and not in the address, so the action is the same for every
    // row.
    b.Open("input", {{"type", "hidden"}, {"name", "name"}, {"value", name}});
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-sm btn-danger"}}, "Yes, delete");
}

}  // namespace

// `typed` is the new name of a refused rename of this row. With a value the popup starts open and
// shows it, even if it is empty; without one the popup is closed and the field starts from the
// current name, ready to be edited.
void branchRenameDetails(html::Builder& b, const db::Repo& repo, const gitcmd::BranchInfo& row,
                         std::optional<std::string_view> typed) {
    auto details = b.Scoped("details", {{"class", "confirm-details confirm-details-inline"},
                                        {"open", typed.has_value()}});
    b.Element("summary", {{"class", "btn btn-sm"}}, "Rename");
    auto popup = b.Scoped("div", {{"class", "confirm-popup"}});
    auto form = b.Scoped("form", {{"method", "POST"},
                                  {"action", "/" + repo.Name + "/branches/rename"},
                                  {"class", "popup-form"}});
    // Comes from the row and not from the typed text, so editing the visible field cannot change
    // which branch is renamed.
    b.Open("input", {{"type", "hidden"}, {"name", "old_name"}, {"value", row.Name}});
    b.Open("input", {{"type", "text"},
                     {"name", "new_name"},
                     {"required", true},
                     {"placeholder", "new-name"},
                     {"value", typed ? *typed : std::string_view(row.Name)},
                     {"maxlength", "255"}});
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-sm btn-primary"}}, "Rename");
}

// Draws no distinction for the default branch; the caller leaves the control out there.
void branchDeleteDetails(html::Builder& b, const db::Repo& repo, const gitcmd::BranchInfo& row) {
    deleteDetails(b, "/" + repo.Name + "/branches/delete", row.Name, [&](html::Builder& q) {
        q.Text("Delete branch ").Element("strong", row.Name).Text("?");
    });
}

// `typed` describes at most one refused form to reopen: `create` opens the new-branch popup, a
// non-empty `oldName` the rename popup of the row with that name. With neither set, all popups
// start closed.
void BranchList(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
                const db::Repo& repo, const std::vector<gitcmd::BranchInfo>& rows,
                std::string_view success, int64_t page, int64_t pages, std::string_view pattern,
                std::string_view error, const RefFormTyped& typed) {
    // Governs the controls in the rows; refListPage makes the same test for the create control.
    const bool admin = user && user->IsAdmin;
    auto create = [&](html::Builder& c) {
        createDetails(
            c, "New branch", "/" + repo.Name + "/branches/create",
            [&](html::Builder& f) {
                formField(f,
                          {"new-branch-name", "Branch name", "name", typed.name,
                           "feature/my-branch", "255"},
                          true);
                // After a refused creation the source is shown as it was typed, even if that was
                // nothing. Otherwise the field proposes the default branch.
                formField(f,
                          {"new-branch-source", "From", "source_ref",
                           typed.create ? typed.source : std::string_view(repo.DefaultBranch),
                           "branch, tag, or commit", "255"},
                          true);
            },
            "Create branch", typed.create);
    };
    auto list = [&](html::Builder& l) {
        for (const auto& row : rows) {
            // The default branch gets a badge and no delete control, but it can still be renamed.
            const bool isDefault = row.Name == repo.DefaultBranch;
            auto item = l.Scoped("li", {{"class", "ref-item"}});
            {
                auto nameRow = l.Scoped("div", {{"class", "ref-name-row"}});
                l.Element("a",
                          {{"class", "ref-name"},
                           {"href", treeURL(repo.Name, gitcmd::BranchRev(row.Name), "")}},
                          row.Name);
                if (isDefault) l.Element("span", {{"class", "badge"}}, "default");
                if (admin) {
                    auto actions = l.Scoped("span", {{"class", "ref-actions"}});
                    // The refused name goes back only to the row it was meant for: with `oldName`
                    // "dev" and `name` "dev 2", the row "dev" opens showing "dev 2" and the others
                    // stay closed. If "dev" is not among this page's rows, none opens.
                    branchRenameDetails(l, repo, row,
                                        !typed.oldName.empty() && row.Name == typed.oldName
                                            ? std::optional(typed.name)
                                            : std::nullopt);
                    if (!isDefault) branchDeleteDetails(l, repo, row);
                }
            }
            // The block above has closed the name row, so this becomes a second line within the
            // same li.
            refMeta(l, repo, row.AuthorName, row.ShortHash, row.Subject, row.Date);
        }
    };
    refListPage(b, cfg, user, repo, {"branches", "Branches", "No branches yet."}, success, error,
                rows.empty(), page, pages, pattern, create, list);
}

// A `releaseID` of 0 means that no release is linked; `releaseURL` is then not used. Otherwise the
// question becomes a warning that links to the release and says it will stay.
void tagDeleteDetails(html::Builder& b, const db::Repo& repo, int64_t releaseID,
                      std::string_view releaseURL, const gitcmd::TagInfo& row) {
    deleteDetails(b, "/" + repo.Name + "/tags/delete", row.Name, [&](html::Builder& q) {
        if (releaseID == 0) {
            q.Text("Delete tag ").Element("strong", row.Name).Text("?");
            // Leaves only the question callback; deleteDetails still writes the form after it.
            return;
        }
        auto warning = q.Scoped("p", {{"class", "confirm-warning"}});
        q.Text("Tag ").Element("strong", row.Name).Text(" is linked to ");
        q.Element("a", {{"href", releaseURL}}, "a release");
        q.Text(". Only the git tag will be deleted; the release record will remain.");
    });
}

// `releases` maps tag names to release IDs. A tag missing from it is drawn without a badge and
// with the plain delete question.
void TagList(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
             const db::Repo& repo, const std::vector<gitcmd::TagInfo>& rows,
             const std::map<std::string, int64_t>& releases, std::string_view success, int64_t page,
             int64_t pages, std::string_view pattern, std::string_view error,
             const RefFormTyped& typed) {
    const bool admin = user && user->IsAdmin;
    auto create = [&](html::Builder& c) {
        createDetails(
            c, "New tag", "/" + repo.Name + "/tags/create",
            [&](html::Builder& f) {
                formField(f, {"new-tag-name", "Tag name", "name", typed.name, "v1.0.0", "255"},
                          true);
                // Follows the rule of the branch form: the typed target after a refused creation,
                // else the default branch.
                formField(f,
                          {"new-tag-ref", "Target", "ref",
                           typed.create ? typed.source : std::string_view(repo.DefaultBranch),
                           "branch, tag, or commit", "255"},
                          true);
                // Built by hand because formField takes a plain text label, and this one holds a
                // muted span.
                auto group = f.Scoped("div", {{"class", "form-group"}});
                {
                    auto label = f.Scoped("label", {{"for", "new-tag-message"}});
                    f.Text("Message ")
                        .Element("span", {{"class", "text-muted"}}, "(blank = lightweight)");
                }
                // Not required, unlike the two fields above: leaving it blank is how a lightweight
                // tag is asked for.
                f.Open("input", {{"id", "new-tag-message"},
                                 {"name", "message"},
                                 {"type", "text"},
                                 html::Attr::NonEmpty("value", typed.message),
                                 {"placeholder", "Optional tag message"},
                                 {"maxlength", "500"}});
            },
            "Create tag", typed.create);
    };
    auto list = [&](html::Builder& l) {
        for (const auto& row : rows) {
            // Looked up with find, since the map is const and indexing would have to insert
            // missing names.
            const auto found = releases.find(row.Name);
            const int64_t releaseID = found == releases.end() ? 0 : found->second;
            // Built for every row, so a tag without a release gets an address ending in
            // "/releases/0". It never reaches the page, because the badge and the warning both
            // test the ID first.
            const std::string releaseURL =
                "/" + repo.Name + "/releases/" + std::to_string(releaseID);
            auto item = l.Scoped("li", {{"class", "ref-item"}});
            {
                auto nameRow = l.Scoped("div", {{"class", "ref-name-row"}});
                // Git lets a tag and a branch share a name, so the link's revision is made from
                // AlsoBranch as well as the name.
                l.Element(
                    "a",
                    {{"class", "ref-name"},
                     {"href", treeURL(repo.Name, gitcmd::TagRev(row.Name, row.AlsoBranch), "")}},
                    row.Name);
                if (releaseID != 0) {
                    l.Element("a", {{"class", "badge badge-release"}, {"href", releaseURL}},
                              "release");
                }
                // Tags have no rename control, and no row is exempt from deletion as the default
                // branch is.
                if (admin) {
                    auto actions = l.Scoped("span", {{"class", "ref-actions"}});
                    tagDeleteDetails(l, repo, releaseID, releaseURL, row);
                }
            }
            refMeta(l, repo, row.TaggerName, row.ShortHash, row.Subject, row.Date);
        }
    };
    refListPage(b, cfg, user, repo, {"tags", "Tags", "No tags yet."}, success, error, rows.empty(),
                page, pages, pattern, create, list);
}

}  // namespace vq::web::views
