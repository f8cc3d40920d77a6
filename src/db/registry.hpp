// The container registry's per-image index: which blobs an image links, which manifests it
// stores and which tags name them. The bodies are files keyed by digest, outside the database.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vq::db {

struct Manifest {
    std::string Digest;
    std::string MediaType;
};

struct ImageTag {
    std::string Image;
    std::string Tag;
    std::string Digest;  // the manifest the tag names
    std::string UpdatedAt;
};

// A stored manifest that no tag names.
struct UntaggedManifest {
    std::string Image;
    std::string Digest;
    std::string CreatedAt;
};

struct ImageRef {
    int64_t RepoID = 0;
    std::string Image;
};

// Several of these run more than one statement without a transaction: their callers hold the
// registry lock around every change of registry data.
class RegistryQueries {
public:
    // Links a blob to an image; an existing link keeps its first size.
    Result<void> LinkBlob(const Context& ctx, int64_t repoID, std::string_view image,
                          std::string_view digest, int64_t size);
    Result<void> UnlinkBlob(const Context& ctx, int64_t repoID, std::string_view image,
                            std::string_view digest);
    Result<bool> BlobLinked(const Context& ctx, int64_t repoID, std::string_view image,
                            std::string_view digest);
    // True while any repository and image still links or stores the digest.
    Result<bool> DigestReferenced(const Context& ctx, std::string_view digest);
    // Stores the manifest and points the tag (when not empty) at it; gives the digest the tag
    // named before, empty when none.
    Result<std::string> PutManifest(const Context& ctx, int64_t repoID, std::string_view image,
                                    std::string_view tag, std::string_view digest,
                                    std::string_view mediaType, std::string_view now);
    Result<std::optional<Manifest>> ManifestByDigest(const Context& ctx, int64_t repoID,
                                                     std::string_view image,
                                                     std::string_view digest);
    Result<std::optional<Manifest>> ManifestByTag(const Context& ctx, int64_t repoID,
                                                  std::string_view image, std::string_view tag);
    // Removes the image's tags naming the digest, then the manifest row; true when that row
    // existed.
    Result<bool> DeleteManifest(const Context& ctx, int64_t repoID, std::string_view image,
                                std::string_view digest);
    // Gives the digest the tag named, empty when there was no such tag.
    Result<std::string> DeleteTag(const Context& ctx, int64_t repoID, std::string_view image,
                                  std::string_view tag);
    // Removes the manifest row unless a tag of the image still names it.
    Result<bool> DeleteUntaggedManifest(const Context& ctx, int64_t repoID, std::string_view image,
                                        std::string_view digest);
    // Removes the tags, manifests and blob links of one image, or of every image of the
    // repository when none is given.
    Result<void> DeleteImages(const Context& ctx, int64_t repoID,
                              std::optional<std::string_view> image);
    Result<std::vector<std::string>> ListTags(const Context& ctx, int64_t repoID,
                                              std::string_view image);
    Result<std::vector<ImageTag>> ListImageTags(const Context& ctx, int64_t repoID);
    // Ordered like the tags: by image path, newest first, then digest.
    Result<std::vector<UntaggedManifest>> ListUntaggedManifests(const Context& ctx, int64_t repoID);
    // The bytes of each image's blob links; manifests do not count.
    Result<std::map<std::string, int64_t>> ImageSizes(const Context& ctx, int64_t repoID);
    Result<std::vector<ImageRef>> RegistryImages(const Context& ctx);
    Result<std::vector<std::string>> ManifestDigests(const Context& ctx, int64_t repoID,
                                                     std::string_view image);
    Result<std::vector<std::string>> BlobDigests(const Context& ctx, int64_t repoID,
                                                 std::string_view image);
    // Every digest the repository (or the one image) links as a blob or stores as a manifest,
    // each once.
    Result<std::vector<std::string>> RepoDigests(const Context& ctx, int64_t repoID,
                                                 std::optional<std::string_view> image);
};

}  // namespace vq::db
