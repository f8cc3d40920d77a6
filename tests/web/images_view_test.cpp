// The Images page built from plain records: grouping, sizes and the viewer's controls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "web/views/images.hpp"

namespace vq::web::views {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string renderTags(const db::SessionUser* viewer, const std::vector<db::ImageTag>& tags,
                       const std::map<std::string, int64_t>& sizes) {
    config::Config cfg;
    cfg.PublicHost = "example.org";
    db::Repo repo;
    repo.Name = "Web";
    html::Builder b;
    ImageList(b, cfg, viewer, repo, tags, sizes);
    return b.Take();
}

TEST(ImageList, GroupsTagsByImageWithSizesAndControlsForTheAdministrator) {
    const std::string digest = "sha256:" + std::string(64, 'a');
    const std::vector<db::ImageTag> tags = {
        {"", "latest", digest, "2024-03-05T08:00:00Z"},
        {"api/", "2.0", digest, "2024-03-04T08:00:00Z"},
        {"api/", "1.0", digest, "2024-03-01T08:00:00Z"},
    };
    // The image named after the repository links nothing of its own.
    const std::map<std::string, int64_t> sizes = {{"api/", 1536}};
    db::SessionUser admin;
    admin.Username = "admin";
    admin.IsAdmin = true;

    const std::string page = renderTags(&admin, tags, sizes);
    EXPECT_THAT(page, HasSubstr(">example.org/web</code><div class=\"release-item-meta\">"
                                "<span>1 tag</span><span>0 B</span></div>"));
    EXPECT_THAT(page, HasSubstr(">example.org/web/api</code><div class=\"release-item-meta\">"
                                "<span>2 tags</span><span>1.5 KB</span></div>"));
    EXPECT_THAT(page, HasSubstr("Delete every tag and layer of web/api?"));
    EXPECT_THAT(page, HasSubstr("<input type=\"hidden\" name=\"image\" value=\"api/\">"));
    EXPECT_THAT(page, HasSubstr("<time class=\"text-muted\" datetime=\"2024-03-04T08:00:00Z\">"
                                "2024-03-04</time>"));
    EXPECT_LT(page.find(">2.0<"), page.find(">1.0<"));

    const std::string anonymous = renderTags(nullptr, tags, sizes);
    EXPECT_THAT(anonymous, Not(HasSubstr("<form")));
    EXPECT_THAT(anonymous, Not(HasSubstr("confirm-details")));

    const std::string empty = renderTags(nullptr, {}, {});
    EXPECT_THAT(empty, HasSubstr("<div class=\"empty-state\"><p>No images yet.</p></div>"));
}

}  // namespace
}  // namespace vq::web::views
