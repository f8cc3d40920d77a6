/*
 * Wraps the content of a page in the complete HTML document: head, site header, main area and
 * footer. Layout writes these parts in order and places the caller's content inside main. Its skip
 * link points at the element ContentStart writes, so the content has to call that once, at the
 * place where reading should begin. A null user gives the signed-out header, and a null config is
 * replaced by a default one.
 */
#include "web/views/layout.hpp"

#include "config/config.hpp"
#include "highlight/code_theme.hpp"
#include "util/format.hpp"
#include "web/views/avatar.hpp"

namespace vq::web::views {

namespace {

constexpr std::string_view productName = "Vellumquire";

// An empty title leaves just the product name; "Issues" gives "Issues — Vellumquire".
void head(html::Builder& b, std::string_view title) {
    auto scope = b.Scoped("head");
    b.Open("meta", {{"charset", "UTF-8"}});
    b.Open("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
    b.Element("title", title.empty() ? std::string(productName)
                                     : std::string(title) + " — " + std::string(productName));
    // Blocking on purpose: the theme must be set before the first paint.
    b.Element("script", {{"src", "/assets/theme.js"}});
    b.Open("link", {{"rel", "icon"}, {"type", "image/svg+xml"}, {"href", "/assets/favicon.svg"}});
    b.Open("link", {{"rel", "stylesheet"}, {"href", "/assets/css/main.css"}});
    // The version is part of the address, so a changed theme is fetched anew instead of coming
    // from the browser's cache.
    b.Open("link", {{"rel", "stylesheet"},
                    {"href", "/assets/code-theme.css?v=" + highlight::CodeThemeVersion()}});
    // Deferred, so it runs after the document has been parsed and can find its elements.
    b.Element("script", {{"src", "/assets/app.js"}, {"defer", true}});
}

void header(html::Builder& b, const db::SessionUser* user, const config::Config& cfg) {
    auto scope = b.Scoped("header", {{"class", "site-header"}});
    auto nav = b.Scoped("nav", {{"class", "site-nav"}});
    {
        auto logo = b.Scoped("a", {{"href", "/"}, {"class", "site-logo"}});
        // Decorative, since the name follows as text: the empty alt and aria-hidden keep screen
        // readers from announcing the logo as well.
        b.Open("img", {{"src", "/assets/favicon.svg"},
                       {"class", "logo-icon"},
                       {"alt", ""},
                       {"aria-hidden", "true"}});
        b.Element("span", {{"class", "logo-text"}}, productName);
    }
    auto links = b.Scoped("div", {{"class", "nav-links"}});
    if (!user) {
        b.Element("a", {{"href", "/login"}, {"class", "btn btn-sm"}}, "Sign in");
        b.Element("a", {{"href", "/register"}, {"class", "btn btn-sm btn-primary"}}, "Register");
        // Everything below reads user, so the signed-out header has to end here; the open elements
        // are closed by their guards.
        return;
    }
    {
        auto account = b.Scoped("a", {{"href", "/settings"}, {"class", "nav-user"}});
        Avatar(b, user->ID, user->AvatarVersion, 24);
        b.Element("span", {}, html::Name{util::DisplayName(cfg, user->Username)});
    }
    // A form post, not a link, so signing out passes the cross-origin check.
    auto form =
        b.Scoped("form", {{"method", "POST"}, {"action", "/logout"}, {"class", "inline-form"}});
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-sm"}}, "Sign out");
}

}  // namespace

void Layout(html::Builder& b, std::string_view title, const db::SessionUser* user,
            const config::Config* cfg, const html::Content& content) {
    // Gives header a config to refer to when the caller has none. It is static, so it is built
    // once and shared by later calls.
    static const config::Config noConfig;
    auto page = b.Scoped("html", {{"lang", "en"}});
    head(b, title);
    auto body = b.Scoped("body");
    // Comes first in the body so that it is the first thing Tab reaches, ahead of the header links
    // it skips.
    b.Element("a", {{"class", "skip-link"}, {"href", "#content"}}, "Skip to content");
    header(b, user, cfg ? *cfg : noConfig);
    {
        auto main = b.Scoped("main", {{"class", "site-main"}});
        b.Add(content);
    }
    auto footer = b.Scoped("footer", {{"class", "site-footer"}});
    // The owner's name comes from the environment, control characters and all.
    b.Element(
        "p", {},
        html::Name{"Vellumquire — hosted by " + (cfg ? cfg->OwnerDisplayName : std::string())});
}

void ContentStart(html::Builder& b) {
    // Focusable by the link alone, so that the next Tab goes on from here.
    b.Element("div", {{"id", "content"}, {"class", "skip-target"}, {"tabindex", "-1"}});
}

}  // namespace vq::web::views
