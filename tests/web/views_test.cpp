/*
 * Renders web views into an html::Builder and compares the markup with literal HTML. The helpers
 * layout and pagination each make a fresh builder, call the view and return what Take() hands
 * back, so one case is one string comparison. Where the whole output matters the match is exact,
 * including attribute order and escaping, so even a harmless reordering in a view fails here. The
 * remaining tests search the output for single fragments and leave the rest of the markup free to
 * change.
 */
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "highlight/code_theme.hpp"
#include "web/views/avatar.hpp"
#include "web/views/layout.hpp"
#include "web/views/pagination.hpp"

namespace vq::web::views {
namespace {

// The title goes in as it stands, so a caller passes text that is already escaped, such as "Repos
// &lt;new&gt; — Vellumquire". The version in the code-theme address is asked for at run time, so a
// changed theme does not break the full-page expectations.
std::string head(std::string_view title) {
    return "<head><meta charset=\"UTF-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           std::string(title) +
           "</title>"
           "<script src=\"/assets/theme.js\"></script>"
           "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/assets/favicon.svg\">"
           "<link rel=\"stylesheet\" href=\"/assets/css/main.css\">"
           "<link rel=\"stylesheet\" href=\"/assets/code-theme.css?v=" +
           highlight::CodeThemeVersion() +
           "\">"
           "<script src=\"/assets/app.js\" defer></script></head>";
}

// The same for visitors and signed-in users, so both full-page expectations splice it in.
const std::string logo =
    "<a href=\"/\" class=\"site-logo\"><img src=\"/assets/favicon.svg\" class=\"logo-icon\" "
    "alt=\"\" aria-hidden=\"true\"><span class=\"logo-text\">Vellumquire</span></a>";

// Both user and cfg may be null. The callback stands in for a page body: the heading has an
// attribute, and the paragraph's text contains markup to show that Element escapes text, turning
// <b> into &lt;b&gt;.
std::string layout(std::string_view title, const db::SessionUser* user, const config::Config* cfg) {
    html::Builder b;
    Layout(b, title, user, cfg, [](html::Builder& page) {
        page.Element("h1", {{"class", "page-title"}}, "Repositories");
        page.Element("p", "<b>escaped</b>");
    });
    return b.Take();
}

TEST(Layout, AnonymousVisitor) {
    config::Config cfg;
    cfg.OwnerDisplayName = "Ada & Co";
    // A null user selects the sign-in and register links. Three inputs have to come out escaped:
    // the title, the paragraph and the owner name, where "Ada & Co" becomes "Ada &amp; Co". A
    // title that is not empty is followed by a dash and the site name.
    EXPECT_EQ(layout("Repos <new>", nullptr, &cfg),
              "<html lang=\"en\">" + head("Repos &lt;new&gt; — Vellumquire") +
                  "<body><a class=\"skip-link\" href=\"#content\">Skip to content</a>"
                  "<header class=\"site-header\"><nav class=\"site-nav\">" +
                  logo +
                  "<div class=\"nav-links\">"
                  "<a href=\"/login\" class=\"btn btn-sm\">Sign in</a>"
                  "<a href=\"/register\" class=\"btn btn-sm btn-primary\">Register</a>"
                  "</div></nav></header>"
                  "<main class=\"site-main\"><h1 class=\"page-title\">Repositories</h1>"
                  "<p>&lt;b&gt;escaped&lt;/b&gt;</p></main>"
                  "<footer class=\"site-footer\"><p>Vellumquire — hosted by Ada &amp; Co</p>"
                  "</footer></body></html>");
}

TEST(Layout, SignedInUser) {
    config::Config cfg;
    cfg.OwnerDisplayName = "Ada";
    db::SessionUser user{.ID = 7,
                         .Username = "bob<script>",
                         .IsAdmin = false,
                         .AvatarVersion = 3,
                         .SessionCreatedAt = {}};
    // With an empty title the head holds the site name alone, without a dash before it. User 7
    // with avatar version 3 leads to /avatars/7.png?v=3, and the angle brackets in the user name
    // must arrive escaped inside the span.
    EXPECT_EQ(layout("", &user, &cfg),
              "<html lang=\"en\">" + head("Vellumquire") +
                  "<body><a class=\"skip-link\" href=\"#content\">Skip to content</a>"
                  "<header class=\"site-header\"><nav class=\"site-nav\">" +
                  logo +
                  "<div class=\"nav-links\"><a href=\"/settings\" class=\"nav-user\">"
                  "<picture class=\"avatar\" style=\"width:24px;height:24px\">"
                  "<source srcset=\"/avatars/7.png?v=3\" type=\"image/png\">"
                  "<img src=\"data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///"
                  "yH5BAEAAAAALAAAAAABAAEAAAIBRAA7\" alt=\"\" width=\"24\" height=\"24\" "
                  "class=\"avatar-img\"></picture><span>bob&lt;script&gt;</span></a>"
                  "<form method=\"POST\" action=\"/logout\" class=\"inline-form\">"
                  "<button type=\"submit\" class=\"btn btn-sm\">Sign out</button></form>"
                  "</div></nav></header>"
                  "<main class=\"site-main\"><h1 class=\"page-title\">Repositories</h1>"
                  "<p>&lt;b&gt;escaped&lt;/b&gt;</p></main>"
                  "<footer class=\"site-footer\"><p>Vellumquire — hosted by Ada</p>"
                  "</footer></body></html>");
}

TEST(Layout, AdminShowsTheOwnerNameAndNoConfigNamesNoOwner) {
    config::Config cfg;
    cfg.OwnerDisplayName = "The Owner";
    db::SessionUser admin{
        .ID = 1, .Username = "admin", .IsAdmin = true, .AvatarVersion = 0, .SessionCreatedAt = {}};
    // An admin is shown under OwnerDisplayName instead of Username. The second search is for
    // ">admin<", the name as the whole text of an element, so the word may still occur inside an
    // attribute.
    std::string page = layout("x", &admin, &cfg);
    EXPECT_NE(page.find("<span>The Owner</span></a>"), std::string::npos);
    EXPECT_EQ(page.find(">admin<"), std::string::npos);

    // With neither user nor configuration the page must still render: the footer keeps its wording
    // and the name after "hosted by " is simply empty.
    std::string bare = layout("x", nullptr, nullptr);
    EXPECT_NE(bare.find("<p>Vellumquire — hosted by </p>"), std::string::npos);
}

std::string pagination(int64_t page, int64_t pages, std::string_view pattern) {
    html::Builder b;
    Pagination(b, page, pages, pattern);
    return b.Take();
}

TEST(Pagination, Cases) {
    const std::string open = "<nav class=\"pagination\" aria-label=\"Pagination\">";
    struct Case {
        // A total of 0 or 1 pages gives no markup at all. Otherwise both side containers are
        // written and the one without a target stays empty: the previous one on page 1 of 3, the
        // next one on page 3 of 3. In the last row {page} occurs twice and both places are filled,
        // so page 5 links to p=4&amp;again=4 and p=6&amp;again=6, with the ampersand escaped for
        // the attribute.
        int64_t page, pages;
        std::string pattern, want;
    } cases[] = {
        {1, 1, "?page={page}", ""},
        {1, 0, "?page={page}", ""},
        {1, 3, "/r/issues?state=open&page={page}",
         open + "<div class=\"pagination-prev\"></div>"
                "<span class=\"pagination-info\">Page 1 of 3</span>"
                "<div class=\"pagination-next\"><a href=\"/r/issues?state=open&amp;page=2\" "
                "class=\"pagination-btn\">Next →</a></div></nav>"},
        {3, 3, "?page={page}",
         open + "<div class=\"pagination-prev\"><a href=\"?page=2\" class=\"pagination-btn\">"
                "← Previous</a></div><span class=\"pagination-info\">Page 3 of 3</span>"
                "<div class=\"pagination-next\"></div></nav>"},
        {5, 12, "?p={page}&again={page}",
         open + "<div class=\"pagination-prev\"><a href=\"?p=4&amp;again=4\" "
                "class=\"pagination-btn\">← Previous</a></div>"
                "<span class=\"pagination-info\">Page 5 of 12</span>"
                "<div class=\"pagination-next\"><a href=\"?p=6&amp;again=6\" "
                "class=\"pagination-btn\">Next →</a></div></nav>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pagination(c.page, c.pages, c.pattern), c.want) << c.page << "/" << c.pages;
    }
}

TEST(Avatar, PlaceholderFontSizeRoundsHalfAwayFromZero) {
    struct Case {
        // The expected sizes fit 45 percent of the width: 24 gives 10.8 and so 11px, 32 gives 14.4
        // and so 14px. Size 10 is the deciding row, because 4.5 must become 5, where rounding half
        // to even would give 4.
        int size;
        std::string fontSize;
    } cases[] = {{24, "11px"}, {32, "14px"}, {40, "18px"}, {10, "5px"}, {128, "58px"}};
    for (const Case& c : cases) {
        html::Builder b;
        // Without a user id the placeholder is drawn, and the version 4 passed beside it leaves no
        // trace in the output.
        Avatar(b, std::nullopt, 4, c.size);
        std::string s = std::to_string(c.size);
        EXPECT_EQ(b.Take(), "<span class=\"avatar avatar-placeholder\" style=\"width:" + s +
                                "px;height:" + s + "px;font-size:" + c.fontSize + "\">?</span>");
    }
}

TEST(Avatar, AddressCarriesTheVersionOnlyWhenGiven) {
    html::Builder b;
    Avatar(b, 42, std::nullopt, 40);
    std::string out = b.Take();
    EXPECT_NE(out.find("<source srcset=\"/avatars/42.png\" type=\"image/png\">"),
              std::string::npos);
    EXPECT_NE(out.find("width=\"40\" height=\"40\""), std::string::npos);
    EXPECT_NE(out.find("style=\"width:40px;height:40px\""), std::string::npos);
    // Version 0 is a real version, unlike std::nullopt, and must still give ?v=0; a view that
    // compared the number with zero to decide would fail here.
    Avatar(b, 42, 0, 40);
    EXPECT_NE(b.Take().find("srcset=\"/avatars/42.png?v=0\""), std::string::npos);
}

}  // namespace
}  // namespace vq::web::views
