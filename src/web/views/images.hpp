// The Images page of a repository: its registry images with their tags, sizes and pull names.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/registry.hpp"
#include "db/repos.hpp"
#include "db/users.hpp"
#include "html/html.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web::views {

// `tags` and `untagged` in the order the page shows them: by image path, each image's newest
// first; `untagged` holds no child of an index; `sizes` by image path. `viewer` is null for an
// anonymous visitor.
void ImageList(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
               const db::Repo& repo, const std::vector<db::ImageTag>& tags,
               const std::vector<db::UntaggedManifest>& untagged,
               const std::map<std::string, int64_t>& sizes);

}  // namespace vq::web::views
