// The repository settings page built from fixed inputs: which card shows a form or a sentence,
// the label and secret lists, the notices, and the delete field's pattern.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "config/config.hpp"
#include "web/views/repos_shell.hpp"

namespace vq::web::views {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The defaults describe a repository with one name and default branch but no branches, labels,
// secrets or notices, so a test sets just the fields it is about. Because every member has a
// default, page({}) is a complete call as well.
struct Inputs {
    db::Repo repo{.ID = 7, .Name = "my.repo", .DefaultBranch = "main"};
    std::vector<std::string> branches;
    std::string format = "sha1";
    std::vector<db::Label> labels;
    std::vector<db::CiSecret> secrets;
    std::string success;
    std::string error;
};

// Renders the whole page for an administrator and returns it as one string. RepoSettings receives
// the user by address, so admin has to stay alive until that call has returned.
std::string page(const Inputs& in) {
    config::Config cfg;
    const db::SessionUser admin{.ID = 1, .Username = "admin", .IsAdmin = true};
    html::Builder b;
    RepoSettings(b, cfg, &admin, in.repo, in.branches, in.format, in.labels, in.secrets, in.success,
                 in.error);
    return b.Take();
}

// Moves on by one byte after a hit, not by the length of the part, so overlapping hits count too:
// "aa" is found twice in "aaa". An exact count therefore also rules out longer runs of a repeated
// character.
size_t count(const std::string& text, std::string_view part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(RepoSettings, EmptyRepositoryGetsHintAndFormatForm) {
    Inputs in;
    in.format = "";
    // The markup is there to be escaped: the description must come back inside the input's value
    // as entities, never as a live tag.
    in.repo.Description = "<b>desc</b>";
    const std::string out = page(in);
    EXPECT_THAT(out, HasSubstr("<title>Settings — my.repo — Vellumquire</title>"));
    EXPECT_THAT(out, HasSubstr("<p class=\"form-hint\">No branches yet — push your first commit "
                               "to set the default branch.</p>"));
    EXPECT_THAT(out, Not(HasSubstr("id=\"default_branch\"")));
    EXPECT_THAT(out,
                HasSubstr("<form method=\"POST\" action=\"/my.repo/settings/object-format\">"));
    EXPECT_THAT(out, HasSubstr("Change hash format</button>"));
    // An unreadable format marks no option.
    EXPECT_THAT(out, Not(HasSubstr(" selected>SHA")));
    EXPECT_THAT(out, HasSubstr("value=\"&lt;b&gt;desc&lt;/b&gt;\""));
    // No labels, no secrets: heading and add form, no list.
    EXPECT_THAT(out, Not(HasSubstr("label-settings-list")));
    // The label form and the secret form share this class, hence two.
    EXPECT_EQ(count(out, "class=\"label-add-form\""), 2u);
    EXPECT_THAT(out, Not(HasSubstr("form-success")));
    EXPECT_THAT(out, Not(HasSubstr("form-error")));
    // Both confirmations start closed: no attribute after the class.
    EXPECT_EQ(count(out, "<details class=\"confirm-details\">"), 2u);
}

TEST(RepoSettings, BranchesGiveSelectAndFormatSentence) {
    Inputs in;
    // The default branch comes second in the list, so the selected mark below must follow the name
    // and not simply fall on the first option.
    in.branches = {"dev", "main"};
    in.format = "sha256";
    in.repo.IsPinned = true;
    in.repo.IssueTemplate = "## <Bug>";
    const std::string out = page(in);
    EXPECT_THAT(out, HasSubstr("<select id=\"default_branch\" name=\"default_branch\" "
                               "class=\"branch-select\"><option value=\"dev\">dev</option>"
                               "<option value=\"main\" selected>main</option></select>"));
    EXPECT_THAT(out, HasSubstr("<p>This repository uses SHA-256. The format can only change while "
                               "the repository is empty.</p>"));
    EXPECT_THAT(out, Not(HasSubstr("object-format")));
    EXPECT_THAT(out, HasSubstr("<input type=\"checkbox\" name=\"is_pinned\" value=\"1\" checked>"));
    EXPECT_THAT(out, HasSubstr("<input type=\"checkbox\" name=\"is_private\" value=\"1\">"));
    // An HTML parser drops one newline directly after the opening textarea tag. The page writes
    // that newline itself, so a template that begins with a blank line keeps it when the form is
    // saved again.
    EXPECT_THAT(out, HasSubstr(">\n## &lt;Bug&gt;</textarea>"));

    // A default branch that is not listed selects nothing; an unreadable format leaves a gap.
    in.repo.DefaultBranch = "gone";
    in.format = "";
    const std::string unlisted = page(in);
    // Covers the whole page: with branches present the format is a sentence and not a select, so
    // no other option may carry the mark either.
    EXPECT_THAT(unlisted, Not(HasSubstr(" selected>")));
    EXPECT_THAT(unlisted, HasSubstr("This repository uses . The format"));
}

TEST(RepoSettings, LabelsSecretsAndNotices) {
    Inputs in;
    in.labels = {{.ID = 3, .Name = "bug <x>", .Color = "#ff0000"},
                 {.ID = 4, .Name = "ui", .Color = "#00FF00"}};
    // The secrets cover a filled description, an empty one and one that is not set. The last two
    // must look the same, with the dots following the name directly and no blank element between.
    in.secrets = {{.ID = 9, .Name = "TOKEN", .Description = "deploy key"},
                  {.ID = 10, .Name = "EMPTY", .Description = ""},
                  {.ID = 11, .Name = "NONE"}};
    in.success = "Settings saved.";
    in.error = "Bad <thing>";
    const std::string out = page(in);
    EXPECT_THAT(out, HasSubstr("<span class=\"label-settings-swatch\" style=\"background:#ff0000\">"
                               "</span><span class=\"label-settings-name\">bug &lt;x&gt;</span>"
                               "<form method=\"POST\" action=\"/my.repo/settings/labels/delete\">"
                               "<input type=\"hidden\" name=\"id\" value=\"3\">"));
    EXPECT_THAT(out, HasSubstr("<span class=\"label-settings-name\"><code>TOKEN</code></span>"
                               "<span class=\"text-muted\">deploy key</span>"
                               "<span class=\"text-muted\">●●●●●●</span>"));
    EXPECT_THAT(out,
                HasSubstr("<code>EMPTY</code></span><span class=\"text-muted\">●●●●●●</span>"));
    EXPECT_THAT(out, HasSubstr("<code>NONE</code></span><span class=\"text-muted\">●●●●●●</span>"));
    // One run of six dots for each secret. A run of seven would be counted twice by count(), so
    // this pins the length as well.
    EXPECT_EQ(count(out, "●●●●●●"), 3u);
    // One list holds the labels and the other the secrets; both use the same class.
    EXPECT_EQ(count(out, "class=\"label-settings-list\""), 2u);
    // Success first, then the error, both escaped.
    const size_t success = out.find("<p class=\"form-success\">Settings saved.</p>");
    const size_t error = out.find("<p class=\"form-error\">Bad &lt;thing&gt;</p>");
    // A missing notice gives npos, the largest size_t, which could satisfy the order checks below,
    // so both must be found first.
    ASSERT_NE(success, std::string::npos);
    ASSERT_NE(error, std::string::npos);
    EXPECT_LT(success, error);
    // The closing quote after settings matters: without it the search would also accept longer
    // actions such as the label delete form's.
    EXPECT_LT(error, out.find("<form method=\"POST\" action=\"/my.repo/settings\""));
}

TEST(EscapeRegexp, MetacharactersOnly) {
    // The dash and the underscore stay bare, since a Unicode-mode regular expression in a browser
    // rejects a needless escape such as \- outside a class. Bytes of non-ASCII letters pass
    // through unchanged.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"my.repo", "my\\.repo"},
        {"a-b_c", "a-b_c"},
        {".*+?^${}()|[]\\", "\\.\\*\\+\\?\\^\\$\\{\\}\\(\\)\\|\\[\\]\\\\"},
        {"ü.ß", "ü\\.ß"},
        {"", ""},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(escapeRegexp(text), want) << text;
    // As a whole-value pattern it takes the name only.
    const re2::RE2 pattern(escapeRegexp("my.repo"));
    // FullMatch needs the pattern to cover the whole text, as a browser does for an input's
    // pattern attribute. With the dot left unescaped, "myxrepo" would match as well.
    EXPECT_TRUE(re2::RE2::FullMatch("my.repo", pattern));
    EXPECT_FALSE(re2::RE2::FullMatch("myxrepo", pattern));
    EXPECT_THAT(page({}), HasSubstr("pattern=\"my\\.repo\""));
}

}  // namespace
}  // namespace vq::web::views
