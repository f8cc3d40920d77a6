/*
 * Builds the release pages as HTML: the list, the form for a new release and a single release with
 * its downloads. A page function prepares paths and values, then gives Layout a callback that runs
 * while those locals are still alive and writes header, navigation and content in that order.
 * Elements made with Scoped close when their variable goes out of scope, so the braces set the
 * nesting. List and detail share the helpers for the path, the tag badge, the date and the title's
 * transition name, which keeps the two views in step.
 */
#include "web/views/releases.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "util/format.hpp"
#include "web/views/layout.hpp"
#include "web/views/pagination.hpp"
#include "web/views/repos_shell.hpp"

namespace vq::web::views {

namespace {

// Notes longer than this, in lines or bytes, are collapsed in the list.
constexpr int64_t kShortNotesNewlines = 4;
// Counted in bytes, so text outside ASCII reaches the limit sooner: 200 letters of two bytes each
// make 400 and are collapsed.
constexpr size_t kShortNotesBytes = 320;

// Addresses go by id, not by name or tag, so releases with equal names stay apart. The detail page
// hangs its asset, source and delete addresses under this path.
std::string releasePath(const db::Repo& repo, int64_t id) {
    return "/" + repo.Name + "/releases/" + std::to_string(id);
}

// The list and the detail page give the title the same name, which lets a browser treat the two as
// one element when it animates between the pages. The id is part of it because a transition name
// has to be unique within a page, and the list shows many titles.
std::string titleTransition(int64_t id) {
    return "view-transition-name: release-title-" + std::to_string(id);
}

// The text is the tag's name, but the link goes to `rev`, which the caller supplies, so the two
// may differ. A release with no tag, or with an empty one, writes nothing; the check also guards
// the dereference below.
void tagBadge(html::Builder& b, const db::Repo& repo, const db::Release& release,
              std::string_view rev) {
    if (!release.TagName || release.TagName->empty()) return;
    b.Element("a", {{"class", "badge"}, {"href", "/" + repo.Name + "/tree/" + EscapeRef(rev)}},
              *release.TagName);
}

void createdAt(html::Builder& b, const db::Release& release) {
    b.Element("time", {{"datetime", release.CreatedAt}}, util::FormatDate(release.CreatedAt));
}

// The link and its details come first, the date beside them, the notes underneath. The inner
// braces close the main part before the date opens, which makes the two siblings in the header.
void releaseRow(html::Builder& b, const db::Repo& repo, const ReleaseListItem& item) {
    const db::Release& release = item.Release;
    auto row = b.Scoped("li", {{"class", "issue-item"}});
    {
        auto header = b.Scoped("div", {{"class", "release-item-header"}});
        {
            auto main = b.Scoped("div", {{"class", "release-item-main"}});
            b.Element("a",
                      {{"class", "release-item-title"},
                       {"href", releasePath(repo, release.ID)},
                       {"style", titleTransition(release.ID)}},
                      release.Name);
            auto meta = b.Scoped("div", {{"class", "release-item-meta"}});
            tagBadge(b, repo, release, item.TagRev);
            // A release without assets shows no count rather than "0 assets"; one gives "1 asset",
            // two give "2 assets".
            if (item.AssetCount >= 1) {
                b.Element("span", std::to_string(item.AssetCount) + " " +
                                      std::string(assetWord(item.AssetCount)));
            }
            if (release.IncludeSourceCode) b.Element("span", "source archives");
        }
        auto date = b.Scoped("div", {{"class", "release-item-date"}});
        createdAt(b, release);
    }
    // Absent and empty notes are treated alike, so releaseNotes never writes its heading over an
    // empty section from here.
    if (release.Notes && !release.Notes->empty()) releaseNotes(b, item);
}

// The input sits inside its label, so a click on the text toggles the box without a matching id.
// The caller supplies every attribute of the input, its type included.
void checkbox(html::Builder& b, std::initializer_list<html::Attr> attrs, std::string_view text) {
    auto group = b.Scoped("div", {{"class", "form-group"}});
    auto label = b.Scoped("label", {{"class", "checkbox-label"}});
    b.Open("input", attrs);
    b.Element("span", text);
}

// Adds the star but enforces nothing: whether the browser insists on a value depends on the
// input's own `required` attribute, which the caller writes.
void requiredLabel(html::Builder& b, std::string_view id, std::string_view text) {
    auto label = b.Scoped("label", {{"class", "form-label"}, {"for", id}});
    b.Text(text).Element("span", {{"class", "form-required"}}, "*");
}

}  // namespace

std::string_view assetWord(int64_t count) {
    return count == 1 ? "asset" : "assets";
}

void ReleaseList(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
                 const db::Repo& repo, const std::vector<ReleaseListItem>& items, int64_t page,
                 int64_t pages, std::string_view pattern) {
    Layout(b, "Releases — " + repo.Name, viewer, &cfg, [&](html::Builder& body) {
        auto container = body.Scoped("div", {{"class", "container"}});
        RepoHeader(body, repo);
        RepoNav(body, cfg, repo, "releases", viewer);
        {
            auto header = body.Scoped("div", {{"class", "list-header"}});
            body.Element("h2", {{"class", "list-heading"}}, "Releases");
            // The button shows for admins alone; the null check lets an anonymous visitor pass
            // through without it.
            if (viewer && viewer->IsAdmin) {
                body.Element("a",
                             {{"class", "btn btn-primary btn-sm"},
                              {"href", "/" + repo.Name + "/releases/new"}},
                             "New release");
            }
        }
        if (items.empty()) {
            auto empty = body.Scoped("div", {{"class", "empty-state"}});
            body.Element("p", "No releases yet.");
        } else {
            auto list = body.Scoped("ul", {{"class", "issue-list"}});
            for (const auto& item : items) releaseRow(body, repo, item);
        }
        // Called for an empty list too, and writes nothing when there are fewer than two pages.
        Pagination(body, page, pages, pattern);
    });
}

// Short notes are written out in full; long ones become a details element whose summary holds a
// plain preview and whose body holds the rendered notes. The caller has to fill NotesPlain and
// NotesHTML from the same notes, since one decides the form and the other is what gets read.
void releaseNotes(html::Builder& b, const ReleaseListItem& item) {
    // Measured on the plain text, because the markup in NotesHTML would count towards the length
    // without being visible.
    const auto newlines = std::count(item.NotesPlain.begin(), item.NotesPlain.end(), '\n');
    // Both limits are inclusive: four line breaks, that is five lines, in 320 bytes still count as
    // short, while a fifth break or a 321st byte collapses the notes.
    const bool isLong = newlines > kShortNotesNewlines || item.NotesPlain.size() > kShortNotesBytes;
    auto section = b.Scoped("div", {{"class", "release-notes-section"}});
    b.Element("p", {{"class", "release-notes-label"}}, "Release Notes");
    if (!isLong) {
        auto notes = b.Scoped("div", {{"class", "markdown-body"}});
        b.Trusted(item.NotesHTML);
        return;
    }
    auto details = b.Scoped("details", {{"class", "notes-expand"}});
    {
        auto summary = b.Scoped("summary", {{"class", "notes-toggle"}});
        b.Element("div", {{"class", "notes-preview"}}, item.NotesPlain);
        b.Element("span", {{"class", "notes-toggle-label"}}, "");
    }
    // Outside the summary, so the browser keeps it hidden until the details element is opened.
    auto full = b.Scoped("div", {{"class", "notes-full markdown-body"}});
    b.Trusted(item.NotesHTML);
}

// Serves a first visit and a refused form alike. Without `values` the fields take their defaults
// and the revision is the default branch; with them each field shows what was passed, and an empty
// revision stays empty instead of falling back to the branch. A file input cannot be filled by the
// page, so attachments have to be chosen again.
void NewRelease(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
                const db::Repo& repo, std::string_view message,
                const std::optional<ReleaseFormValues>& values) {
    ReleaseFormValues shown;
    if (values) {
        shown = *values;
    } else {
        shown.Revision = repo.DefaultBranch;
    }
    const std::string listPath = "/" + repo.Name + "/releases";
    Layout(b, "New Release — " + repo.Name, viewer, &cfg, [&](html::Builder& page) {
        auto container = page.Scoped("div", {{"class", "container"}});
        RepoHeader(page, repo);
        RepoNav(page, cfg, repo, "releases", viewer);
        auto formPage = page.Scoped("div", {{"class", "form-page"}});
        page.Element("h2", {{"class", "page-title"}}, "New Release");
        if (!message.empty()) page.Element("div", {{"class", "form-error"}}, message);
        // Multipart because of the attachments: the default encoding would send their names
        // without their contents. The target is the list's own address, told apart from viewing it
        // by the method.
        auto form = page.Scoped("form", {{"class", "form"},
                                         {"method", "post"},
                                         {"action", listPath},
                                         {"enctype", "multipart/form-data"}});
        {
            auto group = page.Scoped("div", {{"class", "form-group"}});
            requiredLabel(page, "name", "Release title ");
            page.Open("input", {{"class", "form-input"},
                                {"type", "text"},
                                {"id", "name"},
                                {"name", "name"},
                                {"required", true},
                                {"maxlength", cfg.MaxTitleBytes},
                                {"value", shown.Title},
                                {"placeholder", "e.g. Version 1.0 — Initial Release"}});
        }
        // An unticked box sends nothing at all and a ticked one sends "on", so the field's absence
        // means no tag. The toggle target has to equal the id of the div below, or the box would
        // no longer refer to its fields.
        checkbox(page,
                 {{"type", "checkbox"},
                  {"id", "create_tag"},
                  {"name", "create_tag"},
                  {"value", "on"},
                  {"checked", shown.CreateTag},
                  {"data-toggle-target", "tag-fields-group"}},
                 "Create a git tag for this release");
        {
            // The starting state is written into the page, so it matches the box from the outset:
            // a form that comes back with the box ticked shows the tag fields at once.
            auto tagFields = page.Scoped("div", {{"id", "tag-fields-group"},
                                                 {"style", shown.CreateTag ? "" : "display:none"}});
            {
                auto group = page.Scoped("div", {{"class", "form-group"}});
                requiredLabel(page, "tag_name", "Tag name ");
                // The star marks the field, yet the input has no `required`, since a browser
                // refuses to submit a form over an empty required field even when it is hidden, as
                // this one is while the box is unticked. The pattern applies to the whole value
                // and skips an empty one: "v1.0.0" passes, "v1 beta" fails on the space.
                page.Open(
                    "input",
                    {{"class", "form-input"},
                     {"type", "text"},
                     {"id", "tag_name"},
                     {"name", "tag_name"},
                     {"maxlength", cfg.MaxTitleBytes},
                     {"pattern", "[a-zA-Z0-9._\\-+]+"},
                     {"title", "Letters, digits, dots, hyphens, underscores, and plus signs only"},
                     {"value", shown.TagName},
                     {"placeholder", "v1.0.0"}});
            }
            auto group = page.Scoped("div", {{"class", "form-group"}});
            requiredLabel(page, "revision", "Revision ");
            page.Open("input", {{"class", "form-input monospace"},
                                {"type", "text"},
                                {"id", "revision"},
                                {"name", "revision"},
                                {"value", shown.Revision},
                                {"placeholder", "branch, tag, or commit"}});
            page.Element("p", {{"class", "form-hint"}}, "Branch, tag, or commit to tag.");
        }
        {
            auto group = page.Scoped("div", {{"class", "form-group"}});
            page.Element("label", {{"class", "form-label"}, {"for", "notes"}}, "Release notes");
            page.Element("textarea",
                         {{"class", "form-input form-textarea"},
                          {"id", "notes"},
                          {"name", "notes"},
                          {"rows", "8"},
                          {"maxlength", cfg.MaxTextBodyBytes}},
                         shown.Notes);
        }
        checkbox(page,
                 {{"type", "checkbox"},
                  {"name", "include_source_code"},
                  {"value", "on"},
                  {"checked", shown.IncludeSourceCode}},
                 "Include source code archives (zip, tar.gz, tar.zst)");
        {
            auto group = page.Scoped("div", {{"class", "form-group"}});
            page.Element("label", {{"class", "form-label"}, {"for", "files"}}, "Attach files");
            // With `multiple` the browser sends one part per chosen file, each under the same name
            // "files".
            page.Open("input", {{"class", "form-input"},
                                {"type", "file"},
                                {"id", "files"},
                                {"name", "files"},
                                {"multiple", true}});
            page.Element("p", {{"class", "form-hint"}},
                         "You can attach multiple files to this release.");
        }
        auto actions = page.Scoped("div", {{"class", "form-actions"}});
        page.Element("button", {{"class", "btn btn-primary"}, {"type", "submit"}},
                     "Create release");
        page.Element("a", {{"class", "btn btn-secondary"}, {"href", listPath}}, "Cancel");
    });
}

// Shows one release in full, with no collapsing of the notes, unlike the list. `tagRev` serves the
// badge's link alone, and the assets and archives are listed in the order the caller gives them.
void ReleaseDetail(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
                   const db::Repo& repo, const db::Release& release, std::string_view tagRev,
                   const html::TrustedHTML& notesHTML, const std::vector<db::ReleaseAsset>& assets,
                   const std::vector<SourceArchive>& archives) {
    const std::string path = releasePath(repo, release.ID);
    Layout(b, release.Name + " — " + repo.Name, viewer, &cfg, [&](html::Builder& page) {
        auto container = page.Scoped("div", {{"class", "container"}});
        RepoHeader(page, repo);
        RepoNav(page, cfg, repo, "releases", viewer);
        auto detail = page.Scoped("div", {{"class", "release-detail"}});
        {
            auto header = page.Scoped("div", {{"class", "release-header"}});
            auto itemHeader = page.Scoped("div", {{"class", "release-item-header"}});
            {
                auto main = page.Scoped("div", {{"class", "release-item-main"}});
                page.Element("h2",
                             {{"class", "page-title"}, {"style", titleTransition(release.ID)}},
                             release.Name);
            }
            auto date = page.Scoped("div", {{"class", "release-item-date"}});
            tagBadge(page, repo, release, tagRev);
            createdAt(page, release);
        }
        // Decided on the rendered notes, whereas the list looks at the stored ones; when nothing
        // was rendered the section is left out, without a placeholder.
        if (!notesHTML.Str().empty()) {
            auto notes = page.Scoped("div", {{"class", "markdown-body release-notes"}});
            page.Trusted(notesHTML);
        }
        // Either kind of file is enough for the heading and the list, so a release with source
        // archives but no uploads still has its downloads.
        if (!assets.empty() || !archives.empty()) {
            auto downloads = page.Scoped("div", {{"class", "release-assets"}});
            page.Element("h3", {{"class", "release-assets-heading"}}, "Downloads");
            auto list = page.Scoped("ul", {{"class", "asset-list"}});
            for (const auto& asset : assets) {
                auto item = page.Scoped("li", {{"class", "asset-item"}});
                // The filename is escaped for the address but shown as it is.
                page.Element("a",
                             {{"class", "asset-name"},
                              {"href", path + "/assets/" + EscapePath(asset.Filename)}},
                             asset.Filename);
                page.Element("span", {{"class", "asset-size"}}, util::FormatBytes(asset.Size));
            }
            // Archives have an address prefix of their own, so an uploaded file with the same name
            // as an archive does not collide with it. The format is spelled out next to the name,
            // as in "Source code (zip)".
            for (const auto& archive : archives) {
                auto item = page.Scoped("li", {{"class", "asset-item"}});
                page.Element("a",
                             {{"class", "asset-name"},
                              {"href", path + "/source/" + EscapePath(archive.Filename)}},
                             archive.Filename);
                page.Element("span", {{"class", "asset-meta"}},
                             "Source code (" + archive.Format + ")");
                page.Element("span", {{"class", "asset-size"}}, util::FormatBytes(archive.Size));
            }
        }
        // Stays open to the end of the callback, so the delete control below lands in the same row
        // as the link back.
        auto back = page.Scoped("div", {{"class", "release-back"}});
        page.Element(
            "a", {{"class", "btn btn-secondary btn-sm"}, {"href", "/" + repo.Name + "/releases"}},
            "← All releases");
        if (viewer && viewer->IsAdmin) {
            // Deleting takes two steps without a script: the first click opens the details
            // element, and the button inside it sends the POST. A plain link would let a mere
            // visit to the address stand for the request.
            auto confirm = page.Scoped("details", {{"class", "confirm-details"}});
            page.Element("summary", {{"class", "btn btn-sm btn-danger"}}, "Delete release");
            auto popup = page.Scoped("div", {{"class", "confirm-popup"}});
            page.Text("Permanently delete this release and all its files?");
            auto form = page.Scoped(
                "form",
                {{"class", "inline-form"}, {"method", "POST"}, {"action", path + "/delete"}});
            page.Element("button", {{"class", "btn btn-sm btn-danger"}, {"type", "submit"}},
                         "Yes, delete");
        }
    });
}

}  // namespace vq::web::views
