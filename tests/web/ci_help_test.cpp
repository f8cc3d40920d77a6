// The CI help card: closed at first, the badge snippet of the repository, every table row.
#include "web/views/ci_help.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vq::web::views {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CiHelp, StartsClosedWithTheBadgeSnippetAndEveryRow) {
    db::Repo repo;
    repo.Name = "demo";
    html::Builder b;
    ciHelp(b, repo);
    const std::string card = b.Take();

    // The tag closes right after its class attribute, so this prefix also proves that there is no
    // "open" attribute.
    EXPECT_THAT(card, StartsWith("<details class=\"form-card ci-help\"><summary "
                                 "class=\"ci-help-summary\"><span>How to define a pipeline "
                                 "file</span><a href=\"/assets/vellumquire-ci-template.toml\" "
                                 "download=\".vellumquire-ci.toml\""));
    // The address in the snippet is built from the repository's name, here "demo".
    EXPECT_THAT(card, HasSubstr("<code class=\"ci-help-badge-code\">![pipeline](/demo/ci/"
                                "badge.svg)</code>"));
    EXPECT_THAT(card, HasSubstr("<p class=\"ci-help-desc\">Add <code>.vellumquire-ci.toml</code> "
                                "to your repository root."));

    // Each table in its own list, rows in order, the variables' list ending with the registry.
    const std::string open = "<dl class=\"ci-help-vars\">";
    // The search position only moves forward, so the three lists must appear in the order of the
    // loop below.
    size_t at = 0;
    for (const auto* table : {&ciPredefinedVariables, &ciStepOptions, &ciArtifactTypes}) {
        at = card.find(open, at);
        ASSERT_NE(at, std::string::npos);
        std::string rows;
        for (const auto& [name, description] : *table) {
            // Names and descriptions are escaped here as the card must escape them; raw table text
            // would fail for a description holding markup characters.
            rows += "<dt><code>" + html::Escape(name) + "</code></dt><dd>" +
                    html::Escape(description) + "</dd>";
        }
        // The 5 is the length of "</dl>". Including it proves that the list ends after the last
        // expected row, with nothing extra.
        EXPECT_EQ(card.compare(at + open.size(), rows.size() + 5, rows + "</dl>"), 0) << rows;
        at += rows.size();
    }
    // The loop above would pass with a row lost from a table, since it reads the same tables as
    // the card; the fixed counts catch that.
    EXPECT_EQ(ciPredefinedVariables.size(), 11u);
    EXPECT_EQ(ciPredefinedVariables.back().first, "CI_REGISTRY");
    EXPECT_THAT(card, HasSubstr("<dd>push \u00b7 tag \u00b7 manual</dd>"));
    EXPECT_THAT(card, HasSubstr("<dd>Vellumquire base URL</dd>"));
    EXPECT_EQ(ciStepOptions.size(), 7u);
    EXPECT_EQ(ciArtifactTypes.size(), 5u);
}

}  // namespace
}  // namespace vq::web::views
