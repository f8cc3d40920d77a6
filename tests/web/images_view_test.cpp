// The Images page built from plain records: grouping, sizes and the viewer's controls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "web/views/images.hpp"

namespace vq::web::views {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Renders ImageList into a string from plain records, with no database or server behind it. The
// repository is called "Web" on purpose: image names come out in lower case as example.org/web,
// while form actions keep /Web/. The tests compare fragments of the markup and the positions of
// rows. An administrator as viewer brings the delete forms, and a null viewer stands for an
// anonymous reader.
std::string renderTags(const db::SessionUser* viewer, const std::vector<db::ImageTag>& tags,
                       const std::map<std::string, int64_t>& sizes,
                       const std::vector<db::UntaggedManifest>& untagged = {}) {
    config::Config cfg;
    cfg.PublicHost = "example.org";
    db::Repo repo;
    repo.Name = "Web";
    html::Builder b;
    ImageList(b, cfg, viewer, repo, tags, untagged, sizes);
    return b.Take();
}

TEST(ImageList, GroupsTagsByImageWithSizesAndControlsForTheAdministrator) {
    const std::string digest = "sha256:" + std::string(64, 'a');
    // The first field is the image path below the repository: empty for the image named after it,
    // otherwise ending in a slash. The three rows make two images.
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
    // The empty path has no entry in sizes, and a missing size shows as 0 B. One tag takes the
    // singular.
    EXPECT_THAT(page, HasSubstr(">example.org/web</code><div class=\"release-item-meta\">"
                                "<span>1 tag</span><span>0 B</span></div>"));
    // 1536 / 1024 gives 1.5 KB.
    EXPECT_THAT(page, HasSubstr(">example.org/web/api</code><div class=\"release-item-meta\">"
                                "<span>2 tags</span><span>1.5 KB</span></div>"));
    EXPECT_THAT(page, HasSubstr("Delete every tag and layer of web/api?"));
    // The form sends the path as stored, slash included, though the heading shows web/api.
    EXPECT_THAT(page, HasSubstr("<input type=\"hidden\" name=\"image\" value=\"api/\">"));
    EXPECT_THAT(page, HasSubstr("<time class=\"text-muted\" datetime=\"2024-03-04T08:00:00Z\">"
                                "2024-03-04</time>"));
    // Tag 2.0 is dated three days after 1.0 and stays above it. The angle brackets tie the match
    // to a whole text node.
    EXPECT_LT(page.find(">2.0<"), page.find(">1.0<"));

    const std::string anonymous = renderTags(nullptr, tags, sizes);
    EXPECT_THAT(anonymous, Not(HasSubstr("<form")));
    EXPECT_THAT(anonymous, Not(HasSubstr("confirm-details")));

    // With neither tags nor untagged manifests the page says so instead of showing an empty list.
    const std::string empty = renderTags(nullptr, {}, {});
    EXPECT_THAT(empty, HasSubstr("<div class=\"empty-state\"><p>No images yet.</p></div>"));
}

TEST(ImageList, UntaggedManifestsAreRowsAfterTheTags) {
    // The digests differ in their repeated letter, so a search for one cannot hit another.
    const std::string tagged = "sha256:" + std::string(64, 'a');
    const std::string loose = "sha256:" + std::string(64, 'b');
    const std::string alone = "sha256:" + std::string(64, 'c');
    const std::vector<db::ImageTag> tags = {{"api/", "1.0", tagged, "2024-03-01T08:00:00Z"}};
    // "0digest" sorts before "api/": the page keeps image path order across both lists.
    const std::vector<db::UntaggedManifest> untagged = {
        {"0digest", alone, "2024-03-02T08:00:00Z"},
        {"api/", loose, "2024-03-05T08:00:00Z"},
    };
    db::SessionUser admin;
    admin.IsAdmin = true;

    // Only 0digest has a size here: 2048 / 1024 is shown as 2.0 KB.
    const std::string page = renderTags(&admin, tags, {{"0digest", 2048}}, untagged);
    EXPECT_THAT(page, HasSubstr(">Delete all</summary>"));
    // An image that has lost its last tag keeps its heading and its delete control as long as a
    // manifest remains.
    EXPECT_THAT(page, HasSubstr(">example.org/web/0digest</code><div class=\"release-item-meta\">"
                                "<span>0 tags</span><span>2.0 KB</span></div>"));
    EXPECT_THAT(page, HasSubstr("Delete every tag and layer of web/0digest?"));
    EXPECT_LT(page.find("web/0digest"), page.find("web/api"));
    // A newer untagged manifest still follows the tags.
    EXPECT_LT(page.find(">1.0<"), page.find(loose));
    // The visible digest is the first 19 characters, "sha256:" and 12 hex digits, while the title
    // and the hidden field carry it whole. With no tag to name, the form identifies the manifest
    // by image and digest.
    EXPECT_THAT(page, HasSubstr("<li class=\"image-tag\"><span class=\"badge\">untagged</span>"
                                "<code class=\"image-digest\" title=\"" +
                                loose + "\">" + loose.substr(0, 19) +
                                "</code><time class=\"text-muted\" "
                                "datetime=\"2024-03-05T08:00:00Z\">2024-03-05</time>"
                                "<form method=\"POST\" action=\"/Web/images/delete\" "
                                "class=\"inline-form image-tag-delete\">"
                                "<input type=\"hidden\" name=\"image\" value=\"api/\">"
                                "<input type=\"hidden\" name=\"digest\" value=\"" +
                                loose +
                                "\">"
                                "<button type=\"submit\" class=\"btn btn-xs\">Delete</button>"
                                "</form></li>"));

    // One untagged manifest and no tags is still a list, so the empty state must not appear. The
    // anonymous reader sees the row without its form.
    const std::string anonymous = renderTags(nullptr, {}, {}, {untagged[0]});
    EXPECT_THAT(anonymous, HasSubstr(">untagged</span>"));
    EXPECT_THAT(anonymous, Not(HasSubstr("<form")));
    EXPECT_THAT(anonymous, Not(HasSubstr("No images yet.")));
}

}  // namespace
}  // namespace vq::web::views
