// The shared pieces of the repository pages: which tabs each viewer gets, the ref picker's
// options, and the escaping of refs and paths in links.
#include "web/views/repos_shell.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "config/config.hpp"

namespace vq::web::views {
namespace {

// The labels of the tab bar in order, with "*" after the active one.
std::string tabs(const config::Config& cfg, const db::Repo& repo, std::string_view active,
                 const db::SessionUser* user) {
    // Renders the real tab bar and reads the labels back out of the HTML, so the tests compare a
    // short line such as "Code Branches* Tags" instead of markup.
    html::Builder b;
    RepoNav(b, cfg, repo, active, user);
    const std::string out = b.Take();
    std::string labels;
    // This is a view into out and owns nothing, so out has to stay in place until the loop is
    // done.
    re2::StringPiece input(out);
    std::string cls, label;
    // Captures the class and the visible text. The class must be exactly "repo-tab" or "repo-tab
    // active"; a link with any other class is passed over and would show up as a missing label.
    // Being static, the pattern is compiled once for all calls.
    static const re2::RE2 tab(
        "<a href=\"[^\"]*\" class=\"(repo-tab(?: active)?)\" data-label=\"[^\"]*\">([^<]*)</a>");
    // Each match moves input past itself, which keeps the labels in document order and ends the
    // loop when no tab is left.
    while (re2::RE2::FindAndConsume(&input, tab, &cls, &label)) {
        if (!labels.empty()) labels += ' ';
        labels += label + (cls == "repo-tab active" ? "*" : "");
    }
    return labels;
}

// The rows spell out two rules. Settings appears for administrators alone. Images follows the
// registry setting: "admin" shows it to administrators, "users" to anyone signed in, "public" to
// everybody; in the private rows it is left to the administrator whatever the setting.
TEST(RepoNav, TabsByViewerRegistrySettingAndVisibility) {
    const db::SessionUser user{.ID = 2, .Username = "alice"};
    const db::SessionUser admin{.ID = 1, .Username = "admin", .IsAdmin = true};
    // These tabs appear for each viewer in the table, so the rows only spell out what is added
    // after them.
    const std::string eight = "Code Branches Tags Commits Issues Patches Releases Pipelines";
    struct Case {
        std::string_view pull;
        bool isPrivate;
        // Null stands for an anonymous visitor.
        const db::SessionUser* viewer;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"admin", false, nullptr, eight},
        {"admin", false, &user, eight},
        {"admin", false, &admin, eight + " Images Settings"},
        {"users", false, nullptr, eight},
        {"users", false, &user, eight + " Images"},
        {"users", false, &admin, eight + " Images Settings"},
        {"public", false, nullptr, eight + " Images"},
        {"public", false, &user, eight + " Images"},
        {"public", true, nullptr, eight},
        {"public", true, &user, eight},
        {"public", true, &admin, eight + " Images Settings"},
        {"users", true, &user, eight},
    };
    for (const auto& c : cases) {
        config::Config cfg;
        cfg.RegistryPull = c.pull;
        db::Repo repo{.Name = "r", .IsPrivate = c.isPrivate, .DefaultBranch = "main"};
        // Names the failing row by setting, visibility and viewer, since the compared tab strings
        // alone do not tell which case produced them. The viewer is dereferenced only when there
        // is one.
        SCOPED_TRACE(std::string(c.pull) + (c.isPrivate ? " private " : " public ") +
                     (c.viewer ? c.viewer->Username : "anonymous"));
        // The active name is empty and matches no tab, so no label gets a star here.
        EXPECT_EQ(tabs(cfg, repo, "", c.viewer), c.want);
    }
}

TEST(RepoNav, ActiveTabAndLinks) {
    config::Config cfg;
    cfg.RegistryPull = "admin";
    const db::SessionUser admin{.ID = 1, .Username = "admin", .IsAdmin = true};
    const db::SessionUser user{.ID = 2, .Username = "alice"};
    // The slash and the blank in the branch name test the one tab link that carries the default
    // branch, the Commits link.
    db::Repo repo{.Name = "my-repo", .DefaultBranch = "release/next beta"};
    const std::string eight = "Code Branches Tags Commits Issues Patches Releases Pipelines";
    EXPECT_EQ(tabs(cfg, repo, "settings", &admin), eight + " Images Settings*");
    EXPECT_EQ(tabs(cfg, repo, "images", &admin), eight + " Images* Settings");
    // A tab that is not shown marks nothing.
    EXPECT_EQ(tabs(cfg, repo, "images", &user), eight);
    // Asking for a tab does not grant it: the viewer decides what is shown, and the active name
    // can merely mark a tab that is already there.
    EXPECT_EQ(tabs(cfg, repo, "settings", &user), eight);

    html::Builder b;
    // Pins the complete markup once. In the Commits link the branch becomes release%2Fnext%20beta;
    // the slash has to be encoded so that the branch stays a single path segment.
    RepoNav(b, cfg, repo, "commits", &admin);
    EXPECT_EQ(
        b.Take(),
        "<div class=\"repo-nav-bar\"><nav class=\"repo-tabs\">"
        "<a href=\"/my-repo\" class=\"repo-tab\" data-label=\"Code\">Code</a>"
        "<a href=\"/my-repo/branches\" class=\"repo-tab\" data-label=\"Branches\">Branches</a>"
        "<a href=\"/my-repo/tags\" class=\"repo-tab\" data-label=\"Tags\">Tags</a>"
        "<a href=\"/my-repo/commits/release%2Fnext%20beta\" class=\"repo-tab active\" "
        "data-label=\"Commits\">Commits</a>"
        "<a href=\"/my-repo/issues\" class=\"repo-tab\" data-label=\"Issues\">Issues</a>"
        "<a href=\"/my-repo/patches\" class=\"repo-tab\" data-label=\"Patches\">Patches</a>"
        "<a href=\"/my-repo/releases\" class=\"repo-tab\" data-label=\"Releases\">Releases</a>"
        "<a href=\"/my-repo/ci\" class=\"repo-tab\" data-label=\"Pipelines\">Pipelines</a>"
        "<a href=\"/my-repo/images\" class=\"repo-tab\" data-label=\"Images\">Images</a>"
        "<a href=\"/my-repo/settings\" class=\"repo-tab\" "
        "data-label=\"Settings\">Settings</a></nav></div>"
        // The skip link's target: the page's own content starts past the tabs.
        "<div id=\"content\" class=\"skip-target\" tabindex=\"-1\"></div>");
}

// The name holds a dot and an underscore, which must reach both the link and the text unchanged.
// The badge sits beside the heading, not inside it.
TEST(RepoHeader, PrivateBadgeOnlyWhenPrivate) {
    for (bool isPrivate : {false, true}) {
        html::Builder b;
        RepoHeader(b, db::Repo{.Name = "x.y_z", .IsPrivate = isPrivate});
        EXPECT_EQ(b.Take(),
                  std::string("<div class=\"repo-header\"><div class=\"repo-title-row\">"
                              "<h1 class=\"page-title\"><a href=\"/x.y_z\">x.y_z</a></h1>") +
                      (isPrivate ? "<span class=\"badge badge-private\">Private</span>" : "") +
                      "</div></div>");
    }
}

// Fixes the repository name to "r" and returns the picker's HTML. The view and path defaults spare
// the calls that are about options and not about where the form leads.
std::string selector(const std::vector<std::string>& branches, const std::vector<std::string>& tags,
                     std::string_view rev, std::string_view view = "tree",
                     std::string_view path = "") {
    html::Builder b;
    BranchSelector(b, "r", branches, tags, rev, view, path);
    return b.Take();
}

TEST(BranchSelector, OptionsGroupsAndDetachedRevision) {
    // With neither branches nor tags there is nothing to choose, so not even an empty form is
    // written, although a revision was given.
    EXPECT_EQ(selector({}, {}, "main"), "");
    // The path goes into the hidden field as plain text, blank included: the browser encodes form
    // values itself on a GET, and encoding them here would do it twice.
    const std::string head =
        "<form method=\"GET\" action=\"/r/branch-switch\" class=\"branch-selector\">"
        "<input type=\"hidden\" name=\"view\" value=\"blob\">"
        "<input type=\"hidden\" name=\"path\" value=\"docs/a b.md\">"
        "<span class=\"branch-selector-icon\">⎇</span>"
        "<select name=\"rev\" class=\"branch-select\" data-autosubmit>";
    // The button inside noscript lets the form be sent when no script is running to submit it on a
    // change.
    const std::string tail =
        "</select><noscript><button type=\"submit\" class=\"btn btn-sm\">Go</button></noscript>"
        "</form>";
    // The revision matches the tag, so that option alone is selected and no detached entry is put
    // in front of the groups.
    EXPECT_EQ(selector({"main", "feature/x"}, {"v1.0"}, "v1.0", "blob", "docs/a b.md"),
              head +
                  "<optgroup label=\"Branches\"><option value=\"main\">main</option>"
                  "<option value=\"feature/x\">feature/x</option></optgroup>"
                  "<optgroup label=\"Tags\"><option value=\"v1.0\" selected>v1.0</option>"
                  "</optgroup>" +
                  tail);

    // A commit id that is neither a branch nor a tag comes first, shortened, and selected;
    // with tags but no branches the Branches group is still there.
    const std::string id = "0123456789abcdef0123456789abcdef01234567";
    // The option's value keeps the full 40 characters and only the label is cut to the first
    // eight, 01234567. No path was given, so the hidden path field is left out altogether.
    EXPECT_EQ(selector({}, {"v1"}, id, "commits"),
              "<form method=\"GET\" action=\"/r/branch-switch\" class=\"branch-selector\">"
              "<input type=\"hidden\" name=\"view\" value=\"commits\">"
              "<span class=\"branch-selector-icon\">⎇</span>"
              "<select name=\"rev\" class=\"branch-select\" data-autosubmit>"
              "<option value=\"" +
                  id +
                  "\" selected>01234567 (detached)</option>"
                  "<optgroup label=\"Branches\"></optgroup>"
                  "<optgroup label=\"Tags\"><option value=\"v1\">v1</option></optgroup>" +
                  tail);
    // Exact comparison: a rev differing in case or a trailing blank is detached; a short one
    // is shown whole; no tags, no Tags group.
    const auto out = selector({"main"}, {}, "Main ");
    // The two blanks in the label are right: one belongs to the revision "Main " and the other
    // separates it from "(detached)". At five characters the revision is below the cut at eight.
    EXPECT_NE(out.find("<option value=\"Main \" selected>Main  (detached)</option>"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Tags"), std::string::npos);

    // Each option reads back as itself: a tag sharing a branch's name, and a branch whose name
    // would be read as given, are offered by their full names under their plain labels.
    const auto clash = selector({"main", "refs/x"}, {"refs/tags/main", "v1"}, "main");
    // The tag arrives already written as refs/tags/main and loses the prefix only in its label.
    // The branch refs/x arrives plain and gets refs/heads/ put in front of it in the value. v1
    // clashes with nothing and keeps its short form in both places.
    EXPECT_NE(
        clash.find("<optgroup label=\"Branches\"><option value=\"main\" selected>main</option>"
                   "<option value=\"refs/heads/refs/x\">refs/x</option></optgroup>"
                   "<optgroup label=\"Tags\"><option value=\"refs/tags/main\">main</option>"
                   "<option value=\"v1\">v1</option></optgroup>"),
        std::string::npos)
        << clash;
    // A full tag name as the revision selects the tag, even though a branch shows the same label,
    // and it must count as known rather than detached.
    const auto tag = selector({"main"}, {"refs/tags/main"}, "refs/tags/main");
    EXPECT_NE(tag.find("<option value=\"refs/tags/main\" selected>main</option>"),
              std::string::npos)
        << tag;
    EXPECT_EQ(tag.find("detached"), std::string::npos) << tag;
}

// The two functions differ in the slash alone. EscapePath keeps it as a separator, empty segments
// included, while EscapeRef turns it into %2F because a ref has to fit in one segment. Escaping
// works on bytes, so ü, two bytes in UTF-8, becomes %C3%BC, and a literal percent sign becomes
// %25.
TEST(EscapePath, SegmentsAndRefs) {
    const std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> cases = {
        // text, EscapePath, EscapeRef
        {"", "", ""},
        {"a/b c?d", "a/b%20c%3Fd", "a%2Fb%20c%3Fd"},
        {"100%", "100%25", "100%25"},
        {"x//y", "x//y", "x%2F%2Fy"},
        {"/lead", "/lead", "%2Flead"},
        {"release/next beta", "release/next%20beta", "release%2Fnext%20beta"},
        {"keep-._~$&+:=@", "keep-._~$&+:=@", "keep-._~$&+:=@"},
        {"!'()*,;#", "%21%27%28%29%2A%2C%3B%23", "%21%27%28%29%2A%2C%3B%23"},
        {"ü/é", "%C3%BC/%C3%A9", "%C3%BC%2F%C3%A9"},
    };
    for (const auto& [text, path, ref] : cases) {
        EXPECT_EQ(EscapePath(text), path) << text;
        EXPECT_EQ(EscapeRef(text), ref) << text;
    }
}

// An absent value reads as the empty string. The search compares whole strings exactly, so a
// change of case or a trailing blank misses, and an empty list does not contain even the empty
// string.
TEST(SharedHelpers, DerefAndSlicesContains) {
    EXPECT_EQ(deref(std::nullopt), "");
    EXPECT_EQ(deref(std::string("x")), "x");
    EXPECT_TRUE(slicesContains({"main", "dev"}, "dev"));
    EXPECT_FALSE(slicesContains({"main", "dev"}, "Dev"));
    EXPECT_FALSE(slicesContains({"main", "dev"}, "dev "));
    EXPECT_FALSE(slicesContains({}, ""));
}

// An unknown format is returned as it was given instead of failing, and the comparison is
// case-sensitive: "SHA1" is unknown and comes back untouched, while "sha1" becomes "SHA-1".
TEST(ObjectFormats, LabelsAndSelect) {
    EXPECT_EQ(ObjectFormatLabel("sha1"), "SHA-1");
    EXPECT_EQ(ObjectFormatLabel("sha256"), "SHA-256");
    EXPECT_EQ(ObjectFormatLabel("md5"), "md5");
    EXPECT_EQ(ObjectFormatLabel("SHA1"), "SHA1");
    html::Builder b;
    objectFormatSelect(b, "sha256");
    EXPECT_EQ(b.Take(),
              "<select id=\"object_format\" name=\"object_format\">"
              "<option value=\"sha1\">SHA-1</option>"
              "<option value=\"sha256\" selected>SHA-256</option></select>");
    html::Builder none;
    // An empty format still gives both options but marks neither, so the page does not claim a
    // format it could not determine.
    objectFormatSelect(none, "");
    EXPECT_EQ(none.Take().find("selected"), std::string::npos);
}

}  // namespace
}  // namespace vq::web::views
