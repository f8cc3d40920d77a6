/*
 * Writes two form pages, one that edits an existing file and one that creates a file. Both take
 * their values from a FileFormData and share small helpers for the title bar, the text area and
 * the closing buttons. An element opened with Scoped is held by a local variable and ends with
 * that variable's C++ scope, so the order and braces of those variables are the nesting of the
 * HTML. The helpers write into whatever is open at the call, so they must run while the form's
 * guard is alive.
 */
#include "web/views/edit.hpp"

#include "web/views/layout.hpp"
#include "web/views/repos_shell.hpp"
#include "web/views/text.hpp"
#include "web/views/tree.hpp"

namespace vq::web::views {
namespace {

constexpr std::string_view hintStyle = "margin-bottom: var(--space-4);";

// The editor's text area.
void contentArea(html::Builder& b, std::string_view rows, std::string_view placeholder,
                 std::string_view content) {
    auto body = b.Scoped("div", {{"class", "file-blob-body"}});
    // An empty placeholder leaves the attribute out, as on the edit page. The two calls are
    // otherwise the same, so an attribute changed in one has to change in the other too.
    if (placeholder.empty()) {
        b.Open("textarea", {{"name", "content"},
                            {"class", "file-edit-textarea"},
                            {"rows", rows},
                            {"spellcheck", "false"},
                            {"autocorrect", "off"},
                            {"autocapitalize", "off"},
                            {"autocomplete", "off"}});
    } else {
        b.Open("textarea", {{"name", "content"},
                            {"class", "file-edit-textarea"},
                            {"rows", rows},
                            {"spellcheck", "false"},
                            {"autocorrect", "off"},
                            {"autocapitalize", "off"},
                            {"autocomplete", "off"},
                            {"placeholder", placeholder}});
    }
    b.Text(content).Close();
}

void fileHeader(html::Builder& b, std::string_view name, std::string_view cancelURL) {
    auto header = b.Scoped("div", {{"class", "file-blob-header"}});
    b.Element("span", {{"class", "file-blob-name"}}, name);
    auto actions = b.Scoped("div", {{"class", "file-blob-actions"}});
    b.Element("a", {{"href", cancelURL}, {"class", "btn btn-sm"}}, "Cancel");
}

// Called last inside a form: the submit button names no form of its own and sends the one that
// encloses it. Cancel is a plain link and submits nothing.
void formActions(html::Builder& b, std::string_view submit, std::string_view cancelURL) {
    auto actions = b.Scoped("div", {{"class", "form-actions"}});
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-primary"}}, submit);
    b.Element("a", {{"href", cancelURL}, {"class", "btn"}}, "Cancel");
}

}  // namespace

void FileEdit(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
              const db::Repo& repo, std::string_view branch, std::string_view path,
              const FileFormData& data) {
    const std::string_view name = lastSegment(path);
    const std::string home = "/" + repo.Name;
    const std::string blobURL = home + "/blob/" + EscapeRef(branch) + "/" + EscapePath(path);
    Layout(b, "Edit " + repo.Name + "/" + std::string(path), user, &cfg, [&](html::Builder& page) {
        auto container = page.Scoped("div", {{"class", "container"}});
        RepoHeader(page, repo);
        RepoNav(page, cfg, repo, "code", user);
        breadcrumb(page, repo.Name, branch, path, true);
        page.Element("p", {{"class", "form-hint"}},
                     "WARNING: Line endings are normalized to LF (\\n) on save.");
        if (!data.Error.empty()) {
            // Held open by a guard, unlike the error of the new file page, so that the link can
            // stand inside the same paragraph. Stale without an error text shows nothing.
            auto error = page.Scoped("p", {{"class", "form-error"}});
            page.Text(data.Error);
            if (data.Stale) {
                // The link names the commit in data.Base, not the branch. The hidden base field
                // sends the same value, so the version the reader opens is the one the next save
                // gives as its base.
                page.Text(" ").Element(
                    "a",
                    {{"href", home + "/blob/" + EscapeRef(data.Base) + "/" + EscapePath(path)}},
                    "View the current version.");
            }
        }
        auto form = page.Scoped(
            "form", {{"method", "POST"},
                     {"action", home + "/edit/" + EscapeRef(branch) + "/" + EscapePath(path)}});
        page.Open("input", {{"type", "hidden"}, {"name", "base"}, {"value", data.Base}});
        fileHeader(page, name, blobURL);
        contentArea(page, "30", "", data.Content);
        auto card = page.Scoped("div", {{"class", "form-card"}});
        {
            // The braces end the paragraph here; without them it would still be open when the next
            // group's div is written.
            auto hint = page.Scoped("p", {{"class", "form-hint"}, {"style", hintStyle}});
            page.Text("Committing directly to ").Element("strong", branch);
        }
        {
            auto group = page.Scoped("div", {{"class", "form-group"}});
            page.Element("label", {{"for", "file-path"}}, "File path");
            page.Open("input", {{"id", "file-path"},
                                {"name", "new_path"},
                                {"type", "text"},
                                {"class", "mono"},
                                {"maxlength", "1000"},
                                {"value", data.Path.empty() ? path : data.Path}});
        }
        {
            auto group = page.Scoped("div", {{"class", "form-group"}});
            page.Element("label", {{"for", "message"}}, "Commit message");
            // The default is a real value, submitted unless changed: for notes.txt it reads
            // "Edited notes.txt". An empty message on a redisplay turns into this default again.
            page.Element(
                "textarea",
                {{"id", "message"}, {"name", "message"}, {"rows", "3"}, {"required", true}},
                data.Message.empty() ? "Edited " + std::string(name) : data.Message);
        }
        formActions(page, "Commit changes", blobURL);
    });
}

// The form's address holds the ref but not the directory, so `dir` reaches the server only as the
// start of the path field.
void NewFileForm(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
                 const db::Repo& repo, std::string_view ref, std::string_view dir,
                 const FileFormData& data) {
    const std::string home = "/" + repo.Name;
    const std::string dirURL = treeURL(repo.Name, ref, dir);
    std::string path = data.Path;
    // With `dir` "docs" the field starts as "docs/" for the user to finish; with an empty `dir` it
    // stays empty and the placeholder shows. A path already submitted is kept.
    if (path.empty() && !dir.empty()) path = std::string(dir) + "/";
    Layout(b, "New file — " + repo.Name, user, &cfg, [&](html::Builder& page) {
        auto container = page.Scoped("div", {{"class", "container"}});
        RepoHeader(page, repo);
        RepoNav(page, cfg, repo, "code", user);
        if (!data.Error.empty()) page.Element("p", {{"class", "form-error"}}, data.Error);
        auto form = page.Scoped(
            "form", {{"method", "POST"}, {"action", home + "/new-file/" + EscapeRef(ref)}});
        fileHeader(page, "New file", dirURL);
        contentArea(page, "20", "File contents...", data.Content);
        auto card = page.Scoped("div", {{"class", "form-card"}});
        {
            auto hint = page.Scoped("p", {{"class", "form-hint"}, {"style", hintStyle}});
            page.Text("Creating file on ").Element("strong", ref);
        }
        {
            auto group = page.Scoped("div", {{"class", "form-group"}});
            page.Element("label", {{"for", "file-path"}}, "File path");
            page.Open("input", {{"id", "file-path"},
                                {"name", "path"},
                                {"type", "text"},
                                {"required", true},
                                {"value", path},
                                {"placeholder", "path/to/file.txt"},
                                {"class", "mono"},
                                {"maxlength", "1000"}});
        }
        {
            auto group = page.Scoped("div", {{"class", "form-group"}});
            page.Element("label", {{"for", "message"}}, "Commit message");
            // "Add new file" is a placeholder, which browsers show but do not submit. The field is
            // not required either, so the message can arrive empty, unlike the prefilled one of
            // the edit page.
            page.Element("textarea",
                         {{"id", "message"},
                          {"name", "message"},
                          {"rows", "3"},
                          {"placeholder", "Add new file"}},
                         data.Message);
        }
        formActions(page, "Create file", dirURL);
    });
}

}  // namespace vq::web::views
