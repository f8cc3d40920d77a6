/*
 * Builds the HTML of the repository list, the new-repository form and the settings page, along
 * with the title row, tab strip and branch selector for one repository's pages. The page functions
 * hand Layout a callback that writes into the builder in document order. A Scoped guard keeps its
 * element open until the enclosing C++ block ends, so the braces here decide the nesting of the
 * page. Functions share no state beyond the builder; what a user typed into a refused form comes
 * back in through the typed arguments. The escaping helpers turn refs, paths and names into link
 * and pattern text.
 */
#include "web/views/repos_shell.hpp"

#include <algorithm>
#include <array>

#include "config/config.hpp"
#include "gitcmd/git.hpp"
#include "util/format.hpp"
#include "web/views/layout.hpp"
#include "web/views/pagination.hpp"

namespace vq::web::views {
namespace {

// Takes an unsigned char so that bytes from 0x80 up fail every range and are escaped. "%", "?",
// "#" and "/" are not in the set either, so a name holding them can't end the path early or read
// as an escape.
bool keptInSegment(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// One segment: every byte outside the kept set as %XX; a "/" is escaped too.
void appendEscapedSegment(std::string& out, std::string_view text) {
    // Indexed by a half byte, 0 to 15, so the order of the digits matters.
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (keptInSegment(c)) {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        // The high half goes first: a space, 0x20, gives "%20" and the byte 0xC3 gives "%C3". The
        // shift relies on c being unsigned; a negative value would index outside the table.
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
}

// One entry of the tab strip. The key is matched against the page's active name and isn't shown.
// Key and label are views, so they must point at text that outlives the tab, as the literals in
// RepoNav do; the link is built at run time and therefore owned.
struct RepoTab {
    std::string_view key;
    std::string_view label;
    std::string link;
};

// The label is in an attribute too: the style sheet gives every tab the width of its label in
// bold, so the strip stands still whichever tab is current.
void tabLink(html::Builder& b, const RepoTab& tab, std::string_view active) {
    b.Element("a",
              {{"href", tab.link},
               {"class", tab.key == active ? "repo-tab active" : "repo-tab"},
               {"data-label", tab.label}},
              tab.label);
}

// Selects by exact name. When rev is none of the names, no option is marked and the browser shows
// the first one, which is then also what the form sends.
void refOptions(html::Builder& b, const std::vector<std::string>& names, std::string_view rev) {
    for (const auto& name : names) {
        b.Element("option", {{"value", name}, {"selected", name == rev}}, name);
    }
}

}  // namespace

// Escapes a file path for a link but keeps its slashes as separators: "a b/c#d" becomes
// "a%20b/c%23d". Empty segments survive, so "a//b" stays as it is, and an empty path gives an
// empty string.
std::string EscapePath(std::string_view path) {
    std::string out;
    // Only a lower bound, since each escaped byte takes three characters.
    out.reserve(path.size());
    for (;;) {
        const auto slash = path.find('/');
        // Without a further slash the position is npos, and substr then takes the whole rest, so
        // the last segment is written before the loop returns.
        appendEscapedSegment(out, path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        out += '/';
        path.remove_prefix(slash + 1);
    }
}

// Treats the whole ref as one segment, unlike EscapePath: "feature/x" becomes "feature%2Fx", so a
// branch name with slashes fills a single place in the link.
std::string EscapeRef(std::string_view ref) {
    std::string out;
    appendEscapedSegment(out, ref);
    return out;
}

// Gives a missing value and an empty one the same form, an empty string, for fields that show both
// as blank. The result is a copy and doesn't depend on the optional.
std::string deref(const std::optional<std::string>& text) {
    return text.value_or(std::string());
}

// Linear search for an exact, case-sensitive match; an empty list gives false.
bool slicesContains(const std::vector<std::string>& list, std::string_view text) {
    return std::ranges::find(list, text) != list.end();
}

// Expects to be called inside the page's container, before RepoNav. The inner block closes the
// heading first, so the badge becomes its neighbour in the row and not part of the h1.
void RepoHeader(html::Builder& b, const db::Repo& repo) {
    auto header = b.Scoped("div", {{"class", "repo-header"}});
    auto row = b.Scoped("div", {{"class", "repo-title-row"}});
    {
        auto title = b.Scoped("h1", {{"class", "page-title"}});
        b.Element("a", {{"href", "/" + repo.Name}}, repo.Name);
    }
    if (repo.IsPrivate) b.Element("span", {{"class", "badge badge-private"}}, "Private");
}

// A null user is a visitor who isn't signed in. The active name is compared with the tab keys, and
// one that matches none simply leaves every tab unmarked. Pages that call this must not call
// ContentStart themselves, as it is done here at the end.
void RepoNav(html::Builder& b, const config::Config& cfg, const db::Repo& repo,
             std::string_view active, const db::SessionUser* user) {
    // Names hold only letters, digits and "._-", so they go into links as they are.
    const std::string base = "/" + repo.Name;
    // The default branch is the one part that needs escaping, because a branch may contain a
    // slash: "release/1" leads to "/commits/release%2F1" under the repository.
    std::vector<RepoTab> tabs = {
        {"code", "Code", base},
        {"branches", "Branches", base + "/branches"},
        {"tags", "Tags", base + "/tags"},
        {"commits", "Commits", base + "/commits/" + EscapeRef(repo.DefaultBranch)},
        {"issues", "Issues", base + "/issues"},
        {"patches", "Patches", base + "/patches"},
        {"releases", "Releases", base + "/releases"},
        {"ci", "Pipelines", base + "/ci"},
    };
    const bool admin = user && user->IsAdmin;
    // Admins get the tab in every case. Others need a public repository and a configuration that
    // lets someone in their state, signed in or not, pull images.
    if (admin || (!repo.IsPrivate && cfg.CanPullImages(user != nullptr))) {
        tabs.push_back({"images", "Images", base + "/images"});
    }
    {
        // The surrounding block closes the nav and its bar before ContentStart runs; without it
        // the content mark would land inside the tab strip.
        auto bar = b.Scoped("div", {{"class", "repo-nav-bar"}});
        auto nav = b.Scoped("nav", {{"class", "repo-tabs"}});
        for (const auto& tab : tabs) tabLink(b, tab, active);
        if (admin) tabLink(b, {"settings", "Settings", base + "/settings"}, active);
    }
    // The skip link leads past the repository's header and tabs too.
    ContentStart(b);
}

// Writes a GET form that sends the chosen rev together with the current view and path. Branches
// come in as plain names and are turned into revs here, while tags must arrive as revs already,
// because only their prefix is handled. With neither branches nor tags there is nothing to choose
// and nothing is written.
void BranchSelector(html::Builder& b, std::string_view repo,
                    const std::vector<std::string>& branches, const std::vector<std::string>& tags,
                    std::string_view rev, std::string_view view, std::string_view path) {
    if (branches.empty() && tags.empty()) return;
    // Each option's value reads back as that very branch or tag: a tag sharing a branch's
    // name comes as refs/tags/NAME, shown by its plain name.
    std::vector<std::pair<std::string, std::string>> branchOptions;
    // In both lists the first of a pair is the value sent and the second is the text shown.
    std::vector<std::pair<std::string, std::string>> tagOptions;
    for (const auto& name : branches) branchOptions.emplace_back(gitcmd::BranchRev(name), name);
    // Inside this loop rev is the tag and hides the parameter of the same name; the lambdas below
    // mean the parameter again.
    for (const auto& rev : tags) {
        std::string_view name = rev;
        // Shortens only the label: "refs/tags/v1" is shown as "v1" but still sent in full. A tag
        // without the prefix is shown and sent unchanged.
        if (name.starts_with(gitcmd::TagPrefix)) name.remove_prefix(gitcmd::TagPrefix.size());
        tagOptions.emplace_back(rev, name);
    }
    // Compares with the values, not the labels, so a rev of "v1" doesn't match a tag listed as
    // "refs/tags/v1". The generic parameter accepts either list.
    auto offered = [&](const auto& options) {
        return std::ranges::any_of(options,
                                   [&](const auto& option) { return option.first == rev; });
    };
    // True when the page shows something that is in neither list, such as a commit hash.
    const bool detached = !offered(branchOptions) && !offered(tagOptions);
    auto options = [&](const std::vector<std::pair<std::string, std::string>>& list) {
        for (const auto& [value, label] : list) {
            b.Element("option", {{"value", value}, {"selected", value == rev}}, label);
        }
    };
    auto form = b.Scoped("form", {{"method", "GET"},
                                  {"action", "/" + std::string(repo) + "/branch-switch"},
                                  {"class", "branch-selector"}});
    b.Open("input", {{"type", "hidden"}, {"name", "view"}, {"value", view}});
    // An empty path is left out, so the parameter is absent from the address and not present but
    // blank.
    if (!path.empty()) b.Open("input", {{"type", "hidden"}, {"name", "path"}, {"value", path}});
    b.Element("span", {{"class", "branch-selector-icon"}}, "⎇");
    {
        auto select = b.Scoped(
            "select", {{"name", "rev"}, {"class", "branch-select"}, {"data-autosubmit", true}});
        // Without its own option the select would fall back to the first entry and claim that a
        // different rev is on display. The label is cut to 8 characters, so "0123456789abcdef"
        // reads "01234567 (detached)", while the value keeps the full rev. A shorter rev is shown
        // whole.
        if (detached) {
            b.Element("option", {{"value", rev}, {"selected", true}},
                      std::string(rev.substr(0, 8)) + " (detached)");
        }
        {
            auto group = b.Scoped("optgroup", {{"label", "Branches"}});
            options(branchOptions);
        }
        if (!tags.empty()) {
            auto group = b.Scoped("optgroup", {{"label", "Tags"}});
            options(tagOptions);
        }
    }
    // Submitting on change takes the page script, so browsers without it get a button.
    auto noscript = b.Scoped("noscript");
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-sm"}}, "Go");
}

namespace {

// One list entry. The badges depend on the repository's flags alone, and a description that is
// missing or empty leaves out its paragraph, so no blank line appears in the card.
void repoCard(html::Builder& b, const db::Repo& repo) {
    auto card = b.Scoped("li", {{"class", "repo-card"}});
    {
        auto main = b.Scoped("div", {{"class", "repo-card-main"}});
        {
            auto title = b.Scoped("div", {{"class", "repo-card-title"}});
            b.Element("a", {{"href", "/" + repo.Name}, {"class", "repo-name"}}, repo.Name);
            if (repo.IsPinned) b.Element("span", {{"class", "badge badge-pinned"}}, "Pinned");
            if (repo.IsPrivate) b.Element("span", {{"class", "badge badge-private"}}, "Private");
        }
        if (repo.Description && !repo.Description->empty()) {
            b.Element("p", {{"class", "repo-description"}}, *repo.Description);
        }
    }
    auto meta = b.Scoped("div", {{"class", "repo-card-meta"}});
    // The attribute carries the stored timestamp for machines, the text its formatted date for
    // readers.
    b.Element("time", {{"class", "repo-date"}, {"datetime", repo.CreatedAt}},
              util::FormatDate(repo.CreatedAt));
}

// Two separate forms: the search goes by GET and so ends up in the address as "q", while the sort
// order is posted to its own route. The current search text is put back into the field.
void searchRow(html::Builder& b, std::string_view search, std::string_view sort) {
    auto row = b.Scoped("div", {{"class", "search-row"}});
    {
        auto form =
            b.Scoped("form", {{"method", "GET"}, {"action", "/"}, {"class", "search-form"}});
        {
            auto wrap = b.Scoped("div", {{"class", "search-input-wrap"}});
            b.Open("input", {{"type", "search"},
                             {"name", "q"},
                             {"value", search},
                             {"placeholder", "Search repositories…"},
                             {"class", "search-input"},
                             {"autocomplete", "off"}});
        }
        b.Element("button", {{"type", "submit"}, {"class", "btn btn-sm"}}, "Search");
    }
    // The block above has closed the search form by now; HTML doesn't allow one form inside
    // another.
    auto form = b.Scoped("form", {{"method", "POST"}, {"action", "/sort"}});
    {
        auto select = b.Scoped(
            "select", {{"name", "sort"}, {"class", "repo-sort-select"}, {"data-autosubmit", true}});
        // If sort equals neither constant, no option is marked and the browser shows this first
        // one.
        b.Element("option", {{"value", sortCreated}, {"selected", sort == sortCreated}},
                  "Newest first");
        b.Element("option", {{"value", sortName}, {"selected", sort == sortName}}, "Name (A–Z)");
    }
    auto noscript = b.Scoped("noscript");
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-sm"}}, "Go");
}

// Runs the content while the div is open and closes it afterwards, so a callback may return early
// and still leave the group well formed.
void formGroup(html::Builder& b, const html::Content& content) {
    auto group = b.Scoped("div", {{"class", "form-group"}});
    b.Add(content);
}

}  // namespace

// Lists the repositories in the order given; searching, sorting and paging are already done by the
// caller, and search and sort only set what the controls show.
void RepoList(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
              const std::vector<db::Repo>& repos, std::string_view search, std::string_view sort,
              int64_t page, int64_t pages, std::string_view pattern) {
    // The callback captures the arguments by reference, so it is valid only for the duration of
    // this call.
    Layout(b, "Repositories", user, &cfg, [&](html::Builder& body) {
        // There is no repository tab strip on this page to mark the start of the content, so the
        // page does it itself.
        ContentStart(body);
        auto container = body.Scoped("div", {{"class", "container"}});
        {
            auto header = body.Scoped("div", {{"class", "page-header"}});
            body.Element("h1", {{"class", "page-title"}}, "Repositories");
            if (user && user->IsAdmin) {
                body.Element("a", {{"href", "/new"}, {"class", "btn btn-primary"}},
                             "New repository");
            }
        }
        searchRow(body, search, sort);
        if (repos.empty()) {
            auto empty = body.Scoped("div", {{"class", "empty-state"}});
            auto p = body.Scoped("p");
            // Tells an installation without repositories apart from a search that found none.
            if (search.empty()) {
                body.Text("No repositories yet.");
            } else {
                body.Text("No repositories match ").Element("strong", search).Text(".");
            }
        } else {
            auto list = body.Scoped("ul", {{"class", "repo-list"}});
            for (const auto& repo : repos) repoCard(body, repo);
        }
        Pagination(body, page, pages, pattern);
    });
}

// Serves the first visit and the return after a refusal alike: an empty error hides the message,
// and the typed values refill the fields.
void NewRepo(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
             std::string_view error, const NewRepoTyped& typed) {
    Layout(b, "New repository", user, &cfg, [&](html::Builder& body) {
        ContentStart(body);
        auto container = body.Scoped("div", {{"class", "container container-narrow"}});
        body.Element("h1", {{"class", "page-title"}}, "Create new repository");
        if (!error.empty()) body.Element("p", {{"class", "form-error"}}, error);
        auto form =
            body.Scoped("form", {{"method", "POST"}, {"action", "/new"}, {"class", "form-card"}});
        formGroup(body, [&](html::Builder& g) {
            g.Element("label", {{"for", "name"}}, "Repository name");
            g.Open("input", {{"id", "name"},
                             {"name", "name"},
                             {"type", "text"},
                             html::Attr::NonEmpty("value", typed.name),
                             {"required", true},
                             // The hyphen escaped: browsers compile the pattern in the v mode,
                             // where a bare "-" at the end of a class is a syntax error and the
                             // whole check is dropped.
                             {"pattern", "[a-zA-Z0-9._\\-]+"},
                             {"title", "Letters, numbers, dots, hyphens, underscores"},
                             {"placeholder", "my-project"}});
        });
        formGroup(body, [&](html::Builder& g) {
            {
                auto label = g.Scoped("label", {{"for", "description"}});
                g.Text("Description ").Element("span", {{"class", "text-muted"}}, "(optional)");
            }
            g.Open("input", {{"id", "description"},
                             {"name", "description"},
                             {"type", "text"},
                             html::Attr::NonEmpty("value", typed.description),
                             {"placeholder", "A short description"}});
        });
        // The placeholder is only a hint. A field left blank is sent as empty text, not as "main".
        formGroup(body, [&](html::Builder& g) {
            g.Element("label", {{"for", "default_branch"}}, "Default branch");
            g.Open("input", {{"id", "default_branch"},
                             {"name", "default_branch"},
                             {"type", "text"},
                             html::Attr::NonEmpty("value", typed.defaultBranch),
                             {"placeholder", "main"}});
        });
        formGroup(body, [&](html::Builder& g) {
            g.Element("label", {{"for", "object_format"}}, "Hash format");
            objectFormatSelect(g, typed.objectFormat);
            g.Element("p", {{"class", "form-hint"}},
                      "Your local repository must use the same format to push. SHA-256 needs "
                      "git 2.29 or newer.");
        });
        formGroup(body, [&](html::Builder& g) {
            auto label = g.Scoped("label", {{"class", "checkbox-label"}});
            g.Open("input", {{"type", "checkbox"},
                             {"name", "is_private"},
                             {"value", "1"},
                             {"checked", typed.isPrivate}});
            g.Text("Private repository (only visible to you)");
        });
        body.Element("button", {{"type", "submit"}, {"class", "btn btn-primary"}},
                     "Create repository");
    });
}

// Turns git's name for a format into the one shown to readers. A name it doesn't know is returned
// unchanged, so the user still sees something meaningful.
std::string ObjectFormatLabel(std::string_view format) {
    if (format == "sha1") return "SHA-1";
    if (format == "sha256") return "SHA-256";
    return std::string(format);
}

// The choices come from gitcmd::ObjectFormats, so a format added there appears in both forms that
// use this. The id is fixed: callers point their label at "object_format", and a page can hold
// only one such select.
void objectFormatSelect(html::Builder& b, std::string_view selected) {
    auto select = b.Scoped("select", {{"id", "object_format"}, {"name", "object_format"}});
    for (const auto& format : gitcmd::ObjectFormats) {
        b.Element("option", {{"value", format}, {"selected", format == selected}},
                  ObjectFormatLabel(format));
    }
}

// Makes text match only itself inside a pattern: "a.b" becomes "a\.b", which no longer accepts
// "axb". The hyphen is deliberately not among the metacharacters, since outside a class it is
// literal and a browser's Unicode modes reject an escape before it.
std::string escapeRegexp(std::string_view text) {
    // Every metacharacter is ASCII and no byte of a multi-byte UTF-8 sequence is, so a byte
    // walk treats each character as a whole.
    static constexpr std::string_view meta = R"(.*+?^${}()|[]\)";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (meta.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

namespace {

// Browsers send nothing for an unticked box, so a missing field means false and "1" means true.
void checkboxGroup(html::Builder& b, std::string_view name, bool checked, std::string_view text) {
    auto group = b.Scoped("div", {{"class", "form-group"}});
    auto label = b.Scoped("label", {{"class", "checkbox-label"}});
    b.Open("input", {{"type", "checkbox"}, {"name", name}, {"value", "1"}, {"checked", checked}});
    b.Text(text);
}

// The name also serves as the id that the label points to, so it must be unique on the page. The
// placeholder shows only while the text is empty and is never submitted, so an example template
// isn't saved by accident. Callers end the title with a space to set it off from the hint.
void templateGroup(html::Builder& b, std::string_view name, std::string_view title,
                   std::string_view hint, std::string_view placeholder,
                   const std::optional<std::string>& value) {
    auto group = b.Scoped("div", {{"class", "form-group"}});
    {
        auto label = b.Scoped("label", {{"for", name}});
        b.Text(title).Element("span", {{"class", "text-muted"}}, hint);
    }
    b.Element("textarea",
              {{"id", name}, {"name", name}, {"rows", "8"}, {"placeholder", placeholder}},
              deref(value));
}

// The repository passed in may hold values typed into a refused form. Its Name must still be the
// real one, because the form's address is built from it.
void generalSettingsForm(html::Builder& b, const db::Repo& repo,
                         const std::vector<std::string>& branches) {
    auto form = b.Scoped(
        "form",
        {{"method", "POST"}, {"action", "/" + repo.Name + "/settings"}, {"class", "form-card"}});
    formGroup(b, [&](html::Builder& g) {
        g.Element("label", {{"for", "description"}}, "Description");
        g.Open("input", {{"id", "description"},
                         {"name", "description"},
                         {"type", "text"},
                         {"value", deref(repo.Description)},
                         {"placeholder", "A short description"}});
    });
    formGroup(b, [&](html::Builder& g) {
        g.Element("label", {{"for", "default_branch"}}, "Default branch");
        // With no branches the field is left out altogether, so the form sends no default_branch.
        // The return leaves only this callback; the rest of the form follows.
        if (branches.empty()) {
            g.Element("p", {{"class", "form-hint"}},
                      "No branches yet — push your first commit to set the default branch.");
            return;
        }
        auto select = g.Scoped(
            "select",
            {{"id", "default_branch"}, {"name", "default_branch"}, {"class", "branch-select"}});
        refOptions(g, branches, repo.DefaultBranch);
    });
    checkboxGroup(b, "is_private", repo.IsPrivate, "Private repository (only visible to you)");
    checkboxGroup(b, "is_pinned", repo.IsPinned,
                  "Pin this repository (always shown at the top of the list)");
    checkboxGroup(b, "allow_user_labels", repo.AllowUserLabels,
                  "Allow users to add/remove labels on their own issues and patches");
    templateGroup(
        b, "issue_template", "Issue template ", "(Markdown, prefilled when opening a new issue)",
        "## Description\n\n## Steps to reproduce\n\n## Expected behavior", repo.IssueTemplate);
    templateGroup(b, "patch_template", "Patch template ",
                  "(Markdown, prefilled when submitting a new patch)", "## Summary\n\n## Testing",
                  repo.PatchTemplate);
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-primary"}}, "Save settings");
}

void sectionTitle(html::Builder& b, std::string_view text) {
    b.Element("h2", {{"class", "section-title"}}, text);
}

// A submit button behind a popup that asks first, in a form whose field stands outside it.
void confirmPopup(html::Builder& b, std::string_view summary, std::string_view before,
                  std::string_view name, std::string_view after, std::string_view button) {
    // Must be called while a form is open, since the buttons inside act on the form around them.
    // The summary only opens and closes the popup.
    auto details = b.Scoped("details", {{"class", "confirm-details"}});
    b.Element("summary", {{"class", "btn btn-danger"}}, summary);
    // Enter in the field clicks the form's first submit button, which would skip the question:
    // this one, which does nothing. The page script opens the popup instead.
    b.Element("button", {{"type", "submit"}, {"disabled", true}, {"hidden", true}});
    auto popup = b.Scoped("div", {{"class", "confirm-popup"}});
    // The surrounding texts bring their own spacing: "Rename ", the name and "?" join to one
    // question.
    b.Text(before).Element("span", name).Text(after);
    // Has to stay after the disabled button, because the first submit button in document order is
    // the one Enter uses.
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-danger"}}, button);
}

void dangerInfo(html::Builder& b, std::string_view title, std::string_view text) {
    auto info = b.Scoped("div", {{"class", "danger-item-info"}});
    b.Element("strong", title);
    b.Element("p", {{"class", "text-muted"}}, text);
}

}  // namespace

// Shows a form only when noBranches is true, which is how the page recognises an empty repository.
// Otherwise it explains why the format is fixed, with "sha256" shown as "SHA-256".
void repoObjectFormatCard(html::Builder& b, const db::Repo& repo, std::string_view format,
                          bool noBranches) {
    auto card = b.Scoped("div", {{"class", "form-card"}});
    sectionTitle(b, "Hash format");
    if (!noBranches) {
        b.Element("p", "This repository uses " + ObjectFormatLabel(format) +
                           ". The format can only change while the repository is empty.");
        return;
    }
    auto form = b.Scoped(
        "form", {{"method", "POST"}, {"action", "/" + repo.Name + "/settings/object-format"}});
    formGroup(b, [&](html::Builder& g) {
        g.Element("label", {{"for", "object_format"}}, "Format");
        objectFormatSelect(g, format);
        g.Element("p", {{"class", "form-hint"}},
                  "Your local repository must use the same format to push. SHA-256 needs git "
                  "2.29 or newer.");
    });
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-secondary"}}, "Change hash format");
}

// Each label has its own small delete form carrying just its id, and adding is a further form at
// the end, so one action never submits the fields of another.
void repoLabelsCard(html::Builder& b, const db::Repo& repo, const std::vector<db::Label>& labels,
                    const SettingsTyped& typed) {
    auto card = b.Scoped("div", {{"class", "form-card"}});
    sectionTitle(b, "Labels");
    const std::string base = "/" + repo.Name + "/settings/labels";
    if (!labels.empty()) {
        auto list = b.Scoped("div", {{"class", "label-settings-list"}});
        for (const auto& label : labels) {
            auto item = b.Scoped("div", {{"class", "label-settings-item"}});
            b.Element("span",
                      {{"class", "label-settings-swatch"}, {"style", "background:" + label.Color}});
            b.Element("span", {{"class", "label-settings-name"}}, label.Name);
            auto form = b.Scoped("form", {{"method", "POST"}, {"action", base + "/delete"}});
            b.Open("input", {{"type", "hidden"}, {"name", "id"}, {"value", label.ID}});
            b.Element("button", {{"class", "btn btn-danger btn-sm"}, {"type", "submit"}}, "Delete");
        }
    }
    auto form =
        b.Scoped("form", {{"method", "POST"}, {"action", base}, {"class", "label-add-form"}});
    b.Open("input", {{"class", "form-input label-name-input"},
                     {"type", "text"},
                     {"name", "name"},
                     html::Attr::NonEmpty("value", typed.labelName),
                     {"placeholder", "Label name"},
                     {"maxlength", "50"},
                     {"required", true}});
    {
        auto swatch =
            b.Scoped("label", {{"class", "label-color-swatch-label"}, {"title", "Pick a color"}});
        // A colour input needs a value of the form "#rrggbb" and shows black without one, so an
        // untouched form starts at a middle grey instead.
        b.Open("input", {{"type", "color"},
                         {"name", "color"},
                         {"value", typed.labelColor.empty() ? "#808080" : typed.labelColor},
                         {"class", "label-color-input"}});
    }
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-secondary btn-sm"}}, "Add label");
}

// Lists secrets by name and description and never writes a value. As with labels, deleting and
// adding use separate forms.
void repoSecretsCard(html::Builder& b, const db::Repo& repo,
                     const std::vector<db::CiSecret>& secrets, const SettingsTyped& typed) {
    auto card = b.Scoped("div", {{"class", "form-card"}});
    sectionTitle(b, "CI Secrets");
    b.Element("p",
              {{"class", "text-muted"},
               {"style", "font-size: var(--text-sm); margin-bottom: var(--space-3)"}},
              "Secrets are injected as environment variables into pipeline runs and masked in "
              "logs. Values are write-only — they cannot be retrieved after saving.");
    const std::string base = "/" + repo.Name + "/settings/ci-secrets";
    if (!secrets.empty()) {
        auto list = b.Scoped("div", {{"class", "label-settings-list"}});
        for (const auto& secret : secrets) {
            auto item = b.Scoped("div", {{"class", "label-settings-item"}});
            {
                auto name = b.Scoped("span", {{"class", "label-settings-name"}});
                b.Element("code", secret.Name);
            }
            if (secret.Description && !secret.Description->empty()) {
                b.Element("span", {{"class", "text-muted"}}, *secret.Description);
            }
            // Fixed text, the same for each secret, so it says nothing about the length of the
            // value.
            b.Element("span", {{"class", "text-muted"}}, "●●●●●●");
            auto form = b.Scoped("form", {{"method", "POST"}, {"action", base + "/delete"}});
            b.Open("input", {{"type", "hidden"}, {"name", "id"}, {"value", secret.ID}});
            b.Element("button", {{"class", "btn btn-danger btn-sm"}, {"type", "submit"}}, "Delete");
        }
    }
    auto form =
        b.Scoped("form", {{"method", "POST"}, {"action", base}, {"class", "label-add-form"}});
    // Browsers match the pattern against the whole field: "_KEY1" passes, while "1KEY" is refused
    // for its leading digit, as shells would refuse it for a variable.
    b.Open("input", {{"class", "form-input label-name-input"},
                     {"type", "text"},
                     {"name", "name"},
                     html::Attr::NonEmpty("value", typed.secretName),
                     {"placeholder", "SECRET_NAME"},
                     {"pattern", "[A-Za-z_][A-Za-z0-9_]*"},
                     {"required", true}});
    // Unlike the name and description beside it, this field isn't refilled after a refusal; the
    // value has to be entered again.
    b.Open("input", {{"class", "form-input label-name-input"},
                     {"type", "password"},
                     {"name", "value"},
                     {"placeholder", "Value"},
                     {"autocomplete", "off"},
                     {"required", true}});
    b.Open("input", {{"class", "form-input label-name-input"},
                     {"type", "text"},
                     {"name", "description"},
                     html::Attr::NonEmpty("value", typed.secretDescription),
                     {"placeholder", "Description (optional)"}});
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-secondary btn-sm"}}, "Save secret");
}

// Renaming and deleting each get their own form with the confirming popup inside it, so a popup's
// button submits only its own field. The block around the rename item closes it before the delete
// item begins.
void repoDangerZone(html::Builder& b, const db::Repo& repo, const SettingsTyped& typed) {
    const std::string base = "/" + repo.Name + "/settings";
    auto zone = b.Scoped("div", {{"class", "danger-zone"}});
    b.Element("h2", {{"class", "section-title danger-title"}}, "Danger zone");
    auto card = b.Scoped("div", {{"class", "form-card danger-card"}});
    {
        auto item = b.Scoped("div", {{"class", "danger-item"}});
        dangerInfo(b, "Rename this repository",
                   "Changing the name breaks existing clone URLs and links to this repo. "
                   "Collaborators will need to update their remotes.");
        auto form = b.Scoped(
            "form", {{"method", "POST"}, {"action", base + "/rename"}, {"class", "danger-form"}});
        formGroup(b, [&](html::Builder& g) {
            g.Element("label", {{"for", "new_name"}}, "New name");
            g.Open("input", {{"id", "new_name"},
                             {"name", "new_name"},
                             {"type", "text"},
                             html::Attr::NonEmpty("value", typed.newName),
                             {"required", true},
                             {"pattern", "[A-Za-z0-9._\\-]+"},
                             {"autocomplete", "off"}});
        });
        confirmPopup(b, "Rename repository", "Rename ", repo.Name, "?", "Yes, rename");
    }
    auto item = b.Scoped("div", {{"class", "danger-item"}});
    dangerInfo(b, "Delete this repository", "Once deleted, there is no going back.");
    auto form = b.Scoped(
        "form", {{"method", "POST"}, {"action", base + "/delete"}, {"class", "danger-form"}});
    formGroup(b, [&](html::Builder& g) {
        {
            auto label = g.Scoped("label", {{"for", "confirm_delete"}});
            g.Text("Type ").Element("code", repo.Name).Text(" to confirm deletion");
        }
        // The typed text must equal the name, case included, before the browser submits. Escaping
        // matters because names may contain dots: for "my.repo" the pattern is "my\.repo", so
        // "my-repo" isn't accepted. The field is sent as confirm_name; its id serves only the
        // label.
        g.Open("input", {{"id", "confirm_delete"},
                         {"name", "confirm_name"},
                         {"type", "text"},
                         {"required", true},
                         {"pattern", escapeRegexp(repo.Name)},
                         {"autocomplete", "off"}});
    });
    confirmPopup(b, "Delete repository", "Delete ", repo.Name, "? This cannot be undone.",
                 "Yes, delete");
}

// Puts the settings page together from cards whose forms are submitted independently. The success
// and error messages are separate, and an empty one isn't shown.
void RepoSettings(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
                  const db::Repo& repo, const std::vector<std::string>& branches,
                  std::string_view format, const std::vector<db::Label>& labels,
                  const std::vector<db::CiSecret>& secrets, std::string_view success,
                  std::string_view error, const SettingsTyped& typed) {
    Layout(b, "Settings — " + repo.Name, user, &cfg, [&](html::Builder& body) {
        auto container = body.Scoped("div", {{"class", "container"}});
        RepoHeader(body, repo);
        RepoNav(body, cfg, repo, "settings", user);
        if (!success.empty()) body.Element("p", {{"class", "form-success"}}, success);
        if (!error.empty()) body.Element("p", {{"class", "form-error"}}, error);
        // After a refused save, the typed values replace the stored ones in this form alone; the
        // header, the tabs and the other cards keep using the stored repository.
        generalSettingsForm(body, typed.general ? *typed.general : repo, branches);
        // An empty branch list stands for an empty repository here, the one state in which the
        // hash format may change.
        repoObjectFormatCard(body, repo, format, branches.empty());
        repoLabelsCard(body, repo, labels, typed);
        repoSecretsCard(body, repo, secrets, typed);
        repoDangerZone(body, repo, typed);
    });
}

}  // namespace vq::web::views
