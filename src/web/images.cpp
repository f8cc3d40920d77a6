// The Images pages of a repository, and the import of images that CI builds: an archive of a
// `dir:` layout enters the registry through the same blob commit and manifest store as a push.
#include "web/views/images.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>

#include "base/text.hpp"
#include "db/db.hpp"
#include "http/respond.hpp"
#include "web/helpers.hpp"
#include "web/registry.hpp"
#include "web/server.hpp"
#include "web/session.hpp"

namespace vq::web {
namespace {

constexpr int kMaxArchiveEntries = 1000;

// Feeds libarchive from the source, keeping the source's own failure so that it is returned
// as it came (a cancelled context stays recognisable).
struct ArchiveInput {
    explicit ArchiveInput(ci::Source& s) : source(&s) {}
    ci::Source* source;
    std::vector<char> buffer = std::vector<char>(256 * 1024);
    Error err;
};

la_ssize_t readArchive(struct archive* a, void* data, const void** out) {
    auto* input = static_cast<ArchiveInput*>(data);
    auto n = input->source->Read(input->buffer.data(), input->buffer.size());
    if (!n) {
        input->err = n.error();
        archive_set_error(a, EIO, "%s", n.error().Message().c_str());
        return -1;
    }
    *out = input->buffer.data();
    return static_cast<la_ssize_t>(*n);
}

Error archiveError(struct archive* a, const ArchiveInput& input) {
    Error cause = input.err;
    if (!cause) {
        const char* text = archive_error_string(a);
        cause = Error(text ? text : "unreadable archive");
    }
    return Wrap(cause, "read image archive");
}

// The upload files of blobs read and not committed, removed whatever way the import ends.
struct StagedUploads {
    std::map<std::string, std::string> paths;  // digest -> upload file
    ~StagedUploads() {
        for (const auto& [digest, path] : paths) ::unlink(path.c_str());
    }
    std::optional<std::string> take(const std::string& digest) {
        auto it = paths.find(digest);
        if (it == paths.end()) return std::nullopt;
        std::string path = std::move(it->second);
        paths.erase(it);
        return path;
    }
};

}  // namespace

Result<std::string> Server::ImportImage(const Context& ctx, const std::string& repoName,
                                        const std::string& imagePath,
                                        const std::vector<std::string>& tags, ci::Source& archive) {
    auto found = TRY(DB.RepoByNameFold(ctx, repoName));
    if (!found) return Fail("repository {} not found", repoName);
    const db::Repo repo = std::move(*found);

    StagedUploads staged;
    ArchiveInput input(archive);
    std::unique_ptr<struct archive, int (*)(struct archive*)> reader(archive_read_new(),
                                                                     archive_read_free);
    archive_read_support_format_tar(reader.get());
    if (archive_read_open(reader.get(), &input, nullptr, readArchive, nullptr) != ARCHIVE_OK) {
        return Fail(archiveError(reader.get(), input));
    }
    // Entry data, with a failure reported as the archive's.
    auto readData = [&](char* buffer, size_t size) -> Result<size_t> {
        la_ssize_t n = archive_read_data(reader.get(), buffer, size);
        if (n < 0) return Fail(archiveError(reader.get(), input));
        return static_cast<size_t>(n);
    };

    std::optional<std::string> manifest;
    for (int entries = 0;; ++entries) {
        struct archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status < ARCHIVE_WARN) return Fail(archiveError(reader.get(), input));
        if (entries == kMaxArchiveEntries) {
            return Fail("image archive has more than {} entries", kMaxArchiveEntries);
        }
        // Links are never followed, hard links included, which tar records with a file type.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
            continue;
        }
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = CleanPath(rawName ? rawName : "");
        if (name == "manifest.json") {
            std::string bytes;
            char buffer[64 * 1024];
            while (bytes.size() <= kMaxManifestBytes) {
                const size_t want = std::min(sizeof buffer, kMaxManifestBytes + 1 - bytes.size());
                const size_t n = TRY(readData(buffer, want));
                if (n == 0) break;
                bytes.append(buffer, n);
            }
            if (bytes.size() > kMaxManifestBytes) return Fail("manifest too large");
            manifest = std::move(bytes);
            continue;
        }
        const std::string digest = "sha256:" + name;
        if (!validDigest(digest)) continue;
        const std::string path = uploadPath(TRY(newUpload()));
        if (auto earlier = staged.take(digest)) ::unlink(earlier->c_str());
        staged.paths[digest] = path;
        TRY(appendUpload(path, readData));
    }

    if (!manifest) return Fail("image archive has no manifest.json");
    auto refs = decodeManifestRefs(*manifest);
    if (!refs) return Fail("manifest is not valid JSON");
    for (const auto& blob : refs->blobs()) {
        // A blob not in the archive may be linked already; the manifest store checks.
        auto path = staged.take(blob);
        if (!path) continue;
        if (auto committed = commitBlob(ctx, repo.ID, imagePath, *path, blob); !committed) {
            return Fail(Wrap(committed.error(), "blob " + blob));
        }
    }
    std::string digest;
    for (const auto& tag : tags) {
        digest = TRY(storeManifest(ctx, repo, imagePath, *manifest, "", tag));
    }
    return digest;
}

void Server::imageRoutes(http::Router& group) {
    group.Get("/{repo}/images", handler(&Server::imageList));
    group.Group([&](http::Router& admin) {
        admin.Use(requireAdmin);
        admin.Post("/{repo}/images/delete", handler(&Server::deleteImage));
        admin.Post("/{repo}/images/delete-all", handler(&Server::deleteAllImages));
    });
}

void Server::imageList(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const auto* viewer = User(r);
    const bool admin = viewer && viewer->IsAdmin;
    if (!admin && (repo->IsPrivate || !Cfg.CanPullImages(viewer != nullptr))) {
        return http::Error(w, "Images are not visible to you", 403);
    }
    auto tags = DB.ListImageTags(r.Context(), repo->ID);
    if (!tags) return databaseError(w, tags.error());
    auto untagged = DB.ListUntaggedManifests(r.Context(), repo->ID);
    if (!untagged) return databaseError(w, untagged.error());
    // The platform manifests of an index are untagged too, yet belong to the index's row.
    std::map<std::string, std::set<std::string>> children;
    for (const auto& manifest : *untagged) {
        if (children.contains(manifest.Image)) continue;
        auto& named = children[manifest.Image];
        auto digests = DB.ManifestDigests(r.Context(), repo->ID, manifest.Image);
        if (!digests) return databaseError(w, digests.error());
        for (const auto& digest : *digests) {
            // An unreadable body names nothing: its neighbours are still worth showing.
            auto refs = readManifestRefs(digest);
            if (!refs) continue;
            for (auto& child : refs->children()) named.insert(std::move(child));
        }
    }
    std::erase_if(*untagged, [&](const db::UntaggedManifest& m) {
        return children[m.Image].contains(m.Digest);
    });
    auto sizes = DB.ImageSizes(r.Context(), repo->ID);
    if (!sizes) return databaseError(w, sizes.error());
    Render(w, 200, [&](html::Builder& b) {
        views::ImageList(b, Cfg, viewer, *repo, *tags, *untagged, *sizes);
    });
}

void Server::deleteImage(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    // An unread form names no image, and no image means all of them.
    if (!readForm(w, r)) return;
    const std::string image = r.FormValue("image");
    const std::string tag = r.FormValue("tag");
    const std::string digest = r.FormValue("digest");
    if (!tag.empty()) {
        std::lock_guard lock(registryMu);
        auto named = DB.DeleteTag(r.Context(), repo->ID, image, tag);
        if (!named) return databaseError(w, named.error());
        if (!named->empty()) dropUnused(r.Context(), repo->ID, image, {*named}, {});
    } else if (!digest.empty()) {
        // The digest becomes a file path: anything but a digest names nothing here. A tagged
        // manifest or the child of a kept index stays.
        if (validDigest(digest)) {
            std::lock_guard lock(registryMu);
            dropUnused(r.Context(), repo->ID, image, {digest}, {});
        }
    } else if (auto purged = purgeImages(r, repo->ID, image); !purged) {
        return databaseError(w, purged.error());
    }
    redirectTo(w, r, "/" + repo->Name + "/images");
}

void Server::deleteAllImages(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    if (auto failed = purgeImages(r, repo->ID, std::nullopt); !failed)
        return databaseError(w, failed.error());
    redirectTo(w, r, "/" + repo->Name + "/images");
}

}  // namespace vq::web
