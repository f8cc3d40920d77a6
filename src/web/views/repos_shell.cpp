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

bool keptInSegment(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// One segment: every byte outside the kept set as %XX; a "/" is escaped too.
void appendEscapedSegment(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (keptInSegment(c)) {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
}

struct RepoTab {
    std::string_view key;
    std::string_view label;
    std::string link;
};

void tabLink(html::Builder& b, const RepoTab& tab, std::string_view active) {
    b.Element("a",
              {{"href", tab.link}, {"class", tab.key == active ? "repo-tab active" : "repo-tab"}},
              tab.label);
}

void refOptions(html::Builder& b, const std::vector<std::string>& names, std::string_view rev) {
    for (const auto& name : names) {
        b.Element("option", {{"value", name}, {"selected", name == rev}}, name);
    }
}

}  // namespace

std::string EscapePath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (;;) {
        const auto slash = path.find('/');
        appendEscapedSegment(out, path.substr(0, slash));
        if (slash == std::string_view::npos) return out;
        out += '/';
        path.remove_prefix(slash + 1);
    }
}

std::string EscapeRef(std::string_view ref) {
    std::string out;
    appendEscapedSegment(out, ref);
    return out;
}

std::string deref(const std::optional<std::string>& text) {
    return text.value_or(std::string());
}

bool slicesContains(const std::vector<std::string>& list, std::string_view text) {
    return std::ranges::find(list, text) != list.end();
}

void RepoHeader(html::Builder& b, const db::Repo& repo) {
    auto header = b.Scoped("div", {{"class", "repo-header"}});
    auto row = b.Scoped("div", {{"class", "repo-title-row"}});
    {
        auto title = b.Scoped("h1", {{"class", "page-title"}});
        b.Element("a", {{"href", "/" + repo.Name}}, repo.Name);
    }
    if (repo.IsPrivate) b.Element("span", {{"class", "badge badge-private"}}, "Private");
}

void RepoNav(html::Builder& b, const config::Config& cfg, const db::Repo& repo,
             std::string_view active, const db::SessionUser* user) {
    // Names hold only letters, digits and "._-", so they go into links as they are.
    const std::string base = "/" + repo.Name;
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
    if (admin || (!repo.IsPrivate && cfg.CanPullImages(user != nullptr))) {
        tabs.push_back({"images", "Images", base + "/images"});
    }
    auto bar = b.Scoped("div", {{"class", "repo-nav-bar"}});
    auto nav = b.Scoped("nav", {{"class", "repo-tabs"}});
    for (const auto& tab : tabs) tabLink(b, tab, active);
    if (admin) tabLink(b, {"settings", "Settings", base + "/settings"}, active);
}

void BranchSelector(html::Builder& b, std::string_view repo,
                    const std::vector<std::string>& branches, const std::vector<std::string>& tags,
                    std::string_view rev, std::string_view view, std::string_view path) {
    if (branches.empty() && tags.empty()) return;
    const std::string current(rev);
    const bool detached = !slicesContains(branches, current) && !slicesContains(tags, current);
    auto form = b.Scoped("form", {{"method", "GET"},
                                  {"action", "/" + std::string(repo) + "/branch-switch"},
                                  {"class", "branch-selector"}});
    b.Open("input", {{"type", "hidden"}, {"name", "view"}, {"value", view}});
    if (!path.empty()) b.Open("input", {{"type", "hidden"}, {"name", "path"}, {"value", path}});
    b.Element("span", {{"class", "branch-selector-icon"}}, "⎇");
    {
        auto select = b.Scoped(
            "select", {{"name", "rev"}, {"class", "branch-select"}, {"data-autosubmit", true}});
        if (detached) {
            b.Element("option", {{"value", rev}, {"selected", true}},
                      std::string(rev.substr(0, 8)) + " (detached)");
        }
        {
            auto group = b.Scoped("optgroup", {{"label", "Branches"}});
            refOptions(b, branches, rev);
        }
        if (!tags.empty()) {
            auto group = b.Scoped("optgroup", {{"label", "Tags"}});
            refOptions(b, tags, rev);
        }
    }
    auto noscript = b.Scoped("noscript");
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-sm"}}, "Go");
}

namespace {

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
    b.Element("time", {{"class", "repo-date"}, {"datetime", repo.CreatedAt}},
              util::FormatDate(repo.CreatedAt));
}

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
    auto form = b.Scoped("form", {{"method", "POST"}, {"action", "/sort"}});
    {
        auto select = b.Scoped(
            "select", {{"name", "sort"}, {"class", "repo-sort-select"}, {"data-autosubmit", true}});
        b.Element("option", {{"value", sortCreated}, {"selected", sort == sortCreated}},
                  "Newest first");
        b.Element("option", {{"value", sortName}, {"selected", sort == sortName}}, "Name (A–Z)");
    }
    auto noscript = b.Scoped("noscript");
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-sm"}}, "Go");
}

void formGroup(html::Builder& b, const html::Content& content) {
    auto group = b.Scoped("div", {{"class", "form-group"}});
    b.Add(content);
}

}  // namespace

void RepoList(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
              const std::vector<db::Repo>& repos, std::string_view search, std::string_view sort,
              int64_t page, int64_t pages, std::string_view pattern) {
    Layout(b, "Repositories", user, &cfg, [&](html::Builder& body) {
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

void NewRepo(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
             std::string_view error) {
    Layout(b, "New repository", user, &cfg, [&](html::Builder& body) {
        auto container = body.Scoped("div", {{"class", "container container-narrow"}});
        body.Element("h1", {{"class", "page-title"}}, "Create new repository");
        if (!error.empty()) body.Element("p", {{"class", "form-error"}}, error);
        auto form =
            body.Scoped("form", {{"method", "POST"}, {"action", "/new"}, {"class", "form-card"}});
        formGroup(body, [](html::Builder& g) {
            g.Element("label", {{"for", "name"}}, "Repository name");
            g.Open("input", {{"id", "name"},
                             {"name", "name"},
                             {"type", "text"},
                             {"required", true},
                             // The hyphen escaped: browsers compile the pattern in the v mode,
                             // where a bare "-" at the end of a class is a syntax error and the
                             // whole check is dropped.
                             {"pattern", "[a-zA-Z0-9._\\-]+"},
                             {"title", "Letters, numbers, dots, hyphens, underscores"},
                             {"placeholder", "my-project"}});
        });
        formGroup(body, [](html::Builder& g) {
            {
                auto label = g.Scoped("label", {{"for", "description"}});
                g.Text("Description ").Element("span", {{"class", "text-muted"}}, "(optional)");
            }
            g.Open("input", {{"id", "description"},
                             {"name", "description"},
                             {"type", "text"},
                             {"placeholder", "A short description"}});
        });
        formGroup(body, [](html::Builder& g) {
            g.Element("label", {{"for", "default_branch"}}, "Default branch");
            g.Open("input", {{"id", "default_branch"},
                             {"name", "default_branch"},
                             {"type", "text"},
                             {"value", "main"},
                             {"placeholder", "main"}});
        });
        formGroup(body, [](html::Builder& g) {
            g.Element("label", {{"for", "object_format"}}, "Hash format");
            objectFormatSelect(g, "");
            g.Element("p", {{"class", "form-hint"}},
                      "Your local repository must use the same format to push. SHA-256 needs "
                      "git 2.29 or newer.");
        });
        formGroup(body, [](html::Builder& g) {
            auto label = g.Scoped("label", {{"class", "checkbox-label"}});
            g.Open("input", {{"type", "checkbox"}, {"name", "is_private"}, {"value", "1"}});
            g.Text("Private repository (only visible to you)");
        });
        body.Element("button", {{"type", "submit"}, {"class", "btn btn-primary"}},
                     "Create repository");
    });
}

std::string ObjectFormatLabel(std::string_view format) {
    if (format == "sha1") return "SHA-1";
    if (format == "sha256") return "SHA-256";
    return std::string(format);
}

void objectFormatSelect(html::Builder& b, std::string_view selected) {
    auto select = b.Scoped("select", {{"id", "object_format"}, {"name", "object_format"}});
    for (const auto& format : gitcmd::ObjectFormats) {
        b.Element("option", {{"value", format}, {"selected", format == selected}},
                  ObjectFormatLabel(format));
    }
}

}  // namespace vq::web::views
