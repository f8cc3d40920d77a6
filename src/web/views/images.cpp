/*
 * Builds a repository's Images page from two flat lists, tags and untagged manifests, and a map of
 * sizes. The lists are first folded into one group per image path, then each group becomes a list
 * item with its name, tag count, size and rows. The groups point into the caller's lists and copy
 * no rows. Administrators also get delete forms, and the hidden fields of those forms tell the
 * server how much to delete.
 */
#include "web/views/images.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "config/config.hpp"
#include "util/format.hpp"
#include "web/registry.hpp"
#include "web/views/layout.hpp"
#include "web/views/repos_shell.hpp"
#include "web/views/text.hpp"

namespace vq::web::views {
namespace {

// One image's rows, borrowed from the vectors given to ImageList, which must not change while a
// group is in use. Either list may be empty, but not both, since a group is made for a row about
// to be added.
struct imageGroup {
    std::string path;
    std::vector<const db::ImageTag*> tags;
    std::vector<const db::UntaggedManifest*> untagged;
};

// Finds the group by a linear search and appends an empty one when there is none, so a path has
// one group at most. The returned reference is for immediate use: a later call may grow the vector
// and move the groups.
imageGroup& groupOf(std::vector<imageGroup>& groups, const std::string& path) {
    auto it = std::ranges::find(groups, path, &imageGroup::path);
    if (it != groups.end()) return *it;
    return groups.emplace_back(imageGroup{path, {}, {}});
}

// The tags and untagged manifests grouped by image, in image path order (the order both lists
// come in, so the groups keep their rows' order).
std::vector<imageGroup> groupByImage(const std::vector<db::ImageTag>& tags,
                                     const std::vector<db::UntaggedManifest>& untagged) {
    std::vector<imageGroup> groups;
    // The loop variable has to be a reference, as its address is stored; a copy would leave a
    // dangling pointer.
    for (const auto& tag : tags) groupOf(groups, tag.Image).tags.push_back(&tag);
    for (const auto& manifest : untagged) {
        groupOf(groups, manifest.Image).untagged.push_back(&manifest);
    }
    // An image with untagged manifests alone is appended after the tagged ones: tags of a and c,
    // then a manifest of b, give a, c, b, which this sorts to a, b, c. Paths are unique here, so
    // the unstable sort has no ties to reorder.
    std::ranges::sort(groups, {}, &imageGroup::path);
    return groups;
}

// A delete button opening its confirmation; the form posts the image path when there is one.
void confirmDelete(html::Builder& b, std::string_view summary, std::string_view question,
                   std::string_view action, const std::string* image, std::string_view button) {
    // The browser opens and closes a details element by itself, so the confirmation needs no
    // script.
    auto details = b.Scoped("details", {{"class", "confirm-details"}});
    b.Element("summary", {{"class", "btn btn-sm btn-danger"}}, summary);
    auto popup = b.Scoped("div", {{"class", "confirm-popup"}});
    b.Text(question);
    auto form =
        b.Scoped("form", {{"method", "POST"}, {"action", action}, {"class", "inline-form"}});
    if (image) b.Open("input", {{"type", "hidden"}, {"name", "image"}, {"value", *image}});
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-sm btn-danger"}}, button);
}

void tagRow(html::Builder& b, const db::Repo& repo, const db::ImageTag& tag, bool admin) {
    auto item = b.Scoped("li", {{"class", "image-tag"}});
    b.Element("span", {{"class", "badge"}}, tag.Tag);
    // Shows at most 19 characters, for a sha256 digest the 7 of "sha256:" and 12 hex digits. A
    // shorter digest is shown whole, and the title holds the full value.
    b.Element("code", {{"class", "image-digest"}, {"title", tag.Digest}}, tag.Digest.substr(0, 19));
    b.Element("time", {{"class", "text-muted"}, {"datetime", tag.UpdatedAt}},
              util::FormatDate(tag.UpdatedAt));
    if (!admin) return;
    // The whole-image delete posts to this same address with the image field alone. The tag field
    // is what narrows the request to one tag, so the two hidden inputs must stay together.
    auto form = b.Scoped("form", {{"method", "POST"},
                                  {"action", "/" + repo.Name + "/images/delete"},
                                  {"class", "inline-form image-tag-delete"}});
    b.Open("input", {{"type", "hidden"}, {"name", "image"}, {"value", tag.Image}});
    b.Open("input", {{"type", "hidden"}, {"name", "tag"}, {"value", tag.Tag}});
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-xs"}}, "Delete tag");
}

// Like tagRow, but with no tag to name the row, its delete form identifies the manifest by digest,
// and the date is that of creation.
void untaggedRow(html::Builder& b, const db::Repo& repo, const db::UntaggedManifest& manifest,
                 bool admin) {
    auto item = b.Scoped("li", {{"class", "image-tag"}});
    b.Element("span", {{"class", "badge"}}, "untagged");
    b.Element("code", {{"class", "image-digest"}, {"title", manifest.Digest}},
              manifest.Digest.substr(0, 19));
    b.Element("time", {{"class", "text-muted"}, {"datetime", manifest.CreatedAt}},
              util::FormatDate(manifest.CreatedAt));
    if (!admin) return;
    auto form = b.Scoped("form", {{"method", "POST"},
                                  {"action", "/" + repo.Name + "/images/delete"},
                                  {"class", "inline-form image-tag-delete"}});
    b.Open("input", {{"type", "hidden"}, {"name", "image"}, {"value", manifest.Image}});
    b.Open("input", {{"type", "hidden"}, {"name", "digest"}, {"value", manifest.Digest}});
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-xs"}}, "Delete");
}

}  // namespace

void ImageList(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
               const db::Repo& repo, const std::vector<db::ImageTag>& tags,
               const std::vector<db::UntaggedManifest>& untagged,
               const std::map<std::string, int64_t>& sizes) {
    const bool admin = viewer && viewer->IsAdmin;
    // Emptiness is judged on the groups, so a repository with nothing but untagged manifests still
    // gets the list and the "Delete all" button.
    const auto images = groupByImage(tags, untagged);
    const std::string base = "/" + repo.Name + "/images";
    Layout(b, "Images — " + repo.Name, viewer, &cfg, [&](html::Builder& page) {
        auto container = page.Scoped("div", {{"class", "container"}});
        RepoHeader(page, repo);
        RepoNav(page, cfg, repo, "images", viewer);
        {
            auto header = page.Scoped("div", {{"class", "list-header"}});
            page.Element("h2", {{"class", "list-heading"}}, "Images");
            if (admin && !images.empty()) {
                confirmDelete(page, "Delete all", "Delete every image and tag of this repository?",
                              base + "/delete-all", nullptr, "Yes, delete all");
            }
        }
        if (images.empty()) {
            auto empty = page.Scoped("div", {{"class", "empty-state"}});
            page.Element("p", "No images yet.");
            if (admin) {
                auto hint = page.Scoped("p", {{"class", "text-muted"}});
                page.Text("Push one with ");
                // Docker accepts only lower case in a repository name, so the example is lowered:
                // a repository MyApp is shown as myapp.
                page.Element("code", "docker push " + cfg.PublicHost + "/" +
                                         ToLowerASCII(repo.Name) + ":TAG");
                page.Text(".");
            }
            return;
        }
        auto list = page.Scoped("ul", {{"class", "issue-list"}});
        for (const auto& image : images) {
            // The name is for display; the size lookup and the delete form use image.path, the key
            // the rows were grouped by.
            const std::string name = imageName(repo, image.path);
            auto item = page.Scoped("li", {{"class", "issue-item"}});
            {
                auto header = page.Scoped("div", {{"class", "release-item-header"}});
                {
                    auto main = page.Scoped("div", {{"class", "release-item-main"}});
                    page.Element("code", {{"class", "release-item-title"}},
                                 cfg.PublicHost + "/" + name);
                    auto meta = page.Scoped("div", {{"class", "release-item-meta"}});
                    // Counts tags alone: an image with two untagged manifests and no tag shows a
                    // count of 0 above two rows.
                    page.Element(
                        "span", countLabel(static_cast<int64_t>(image.tags.size()), "tag", "tags"));
                    auto size = sizes.find(image.path);
                    page.Element("span", util::FormatBytes(size == sizes.end() ? 0 : size->second));
                }
                if (admin) {
                    confirmDelete(page, "Delete image",
                                  "Delete every tag and layer of " + name + "?", base + "/delete",
                                  &image.path, "Yes, delete");
                }
            }
            auto tagList = page.Scoped("ul", {{"class", "image-tags"}});
            for (const auto* tag : image.tags) tagRow(page, repo, *tag, admin);
            for (const auto* manifest : image.untagged) untaggedRow(page, repo, *manifest, admin);
        }
    });
}

}  // namespace vq::web::views
