// Manifests and tags: bodies are stored as blob files, the database says which images have
// them and which tags name them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/crashpoint.hpp"
#include "base/fs.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "db/db.hpp"
#include "http/json.hpp"
#include "util/format.hpp"
#include "web/registry.hpp"
#include "web/server.hpp"

namespace vq::web {
namespace {

// The body up to one byte past the limit, so a larger one can be told apart.
Result<std::string> readLimited(http::Request& r, size_t limit) {
    std::string body;
    char buffer[64 * 1024];
    // The loop runs while the body is not yet past the limit, and each read asks for at most what
    // is left up to limit + 1. With a limit of 10 it stops at 11 bytes at the latest, which is how
    // putManifest tells a body that is too large from one that just fits.
    while (body.size() <= limit) {
        auto n = TRY(r.Read(buffer, std::min(sizeof buffer, limit + 1 - body.size())));
        if (n == 0) break;
        body.append(buffer, n);
    }
    return body;
}

// Null means the parameter is absent. One given without a value yields an empty string, and of a
// repeated one the first value counts.
const std::string* firstQueryValue(http::Request& r, const char* key) {
    const auto& query = r.Query();
    auto it = query.find(key);
    if (it == query.end() || it->second.empty()) return nullptr;
    return &it->second.front();
}

}  // namespace

void Server::registryManifest(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                              const std::string& image, const std::string& reference) {
    const bool byDigest = validDigest(reference);
    if (!byDigest && !util::ValidImageTag(reference)) {
        return registryError(w, 400, "MANIFEST_INVALID", "invalid reference");
    }
    if (r.method == "GET" || r.method == "HEAD") {
        auto found = byDigest ? DB.ManifestByDigest(r.Context(), repo.ID, image, reference)
                              : DB.ManifestByTag(r.Context(), repo.ID, image, reference);
        // Two layers are checked: a failed Result is a database error, while a successful one
        // holding nothing means there is no such row.
        if (!found) return registryError(w, 500, "UNKNOWN", found.error().Message());
        if (!*found) return registryError(w, 404, "MANIFEST_UNKNOWN", "manifest unknown");
        const std::string digest = byDigest ? reference : (*found)->Digest;
        return serveDigest(w, r, digest, (*found)->MediaType);
    }
    if (r.method == "PUT") return putManifest(w, r, repo, image, reference, byDigest);
    if (r.method == "DELETE") return deleteManifest(w, r, repo, image, reference, byDigest);
    registryError(w, 405, "UNSUPPORTED", "method not allowed");
}

void Server::putManifest(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                         const std::string& image, const std::string& reference, bool byDigest) {
    auto body = readLimited(r, kMaxManifestBytes);
    if (!body && serverBodyFailure(w, body.error())) return;
    if (!body) return registryError(w, 400, "MANIFEST_INVALID", "could not read body");
    // The size is checked before the digest, because an oversized body was cut off by readLimited
    // and its hash would say nothing about what the client sent.
    if (body->size() > kMaxManifestBytes) {
        return registryError(w, 413, "MANIFEST_INVALID", "manifest too large");
    }
    if (byDigest && bodyDigest(*body) != reference) {
        return registryError(w, 400, "DIGEST_INVALID", "reference digest does not match body");
    }
    const std::string contentType = r.header.Get("Content-Type");
    // Parameters are cut off: "application/json; charset=utf-8" becomes "application/json".
    // Without a semicolon find gives npos and substr keeps the whole value.
    std::string mediaType(
        TrimSpace(std::string_view(contentType).substr(0, contentType.find(';'))));
    // An empty tag marks a push by digest. The conditional builds a temporary string that lives
    // only until this statement ends, so storeManifest must not keep the view.
    auto digest = storeManifest(r.Context(), repo, image, *body, std::move(mediaType),
                                byDigest ? "" : reference);
    if (!digest) {
        // Only refusals made by refuseManifest carry this type and become a 400 with their own
        // code. Every other failure is the server's and gives 500.
        if (const auto* refused = digest.error().As<manifestRefused>()) {
            return registryError(w, 400, refused->code, refused->msg);
        }
        return registryError(w, 500, "UNKNOWN", digest.error().Message());
    }
    w.Header().Set("Location", imageBase(repo, image) + "/manifests/" + *digest);
    w.Header().Set("Docker-Content-Digest", *digest);
    w.WriteHeader(201);
}

Result<std::string> Server::storeManifest(const Context& ctx, const db::Repo& repo,
                                          const std::string& image, std::string_view body,
                                          std::string mediaType, std::string_view tag) {
    auto refs = decodeManifestRefs(body);
    if (!refs) return Fail(refuseManifest("MANIFEST_INVALID", "manifest is not valid JSON"));
    if (mediaType.empty()) mediaType = refs->MediaType;
    if (mediaType.empty()) {
        return Fail(refuseManifest("MANIFEST_INVALID", "manifest has no media type"));
    }

    // Held from the link checks until the row is written. The sweep, the deletions and the purges
    // take the same lock, so none of them can remove a blob between its check here and the moment
    // this manifest refers to it.
    std::lock_guard lock(registryMu);
    for (const auto& blob : refs->blobs()) {
        if (!validDigest(blob)) {
            return Fail(refuseManifest("MANIFEST_INVALID", "unsupported digest " + blob));
        }
        if (!TRY(DB.BlobLinked(ctx, repo.ID, image, blob))) {
            return Fail(refuseManifest("MANIFEST_BLOB_UNKNOWN", "blob " + blob + " not uploaded"));
        }
    }
    for (const auto& child : refs->children()) {
        if (!validDigest(child)) {
            return Fail(refuseManifest("MANIFEST_INVALID", "unsupported digest " + child));
        }
        // TRY passes on a database failure, and the negation then tests for a missing row. An
        // index can therefore only be pushed after all its children.
        if (!TRY(DB.ManifestByDigest(ctx, repo.ID, image, child))) {
            return Fail(
                refuseManifest("MANIFEST_BLOB_UNKNOWN", "manifest " + child + " not uploaded"));
        }
    }
    const std::string digest = bodyDigest(body);
    // The file comes before the row. A crash between the two leaves a file no row names, which the
    // start-up sweep deletes. The other order could leave a row without a file, and imageRefs
    // fails for the whole image when it cannot read one manifest.
    TRY(writeBlob(digest, body));
    CrashPoint("manifest-file");
    const std::string previous =
        TRY(DB.PutManifest(ctx, repo.ID, image, tag, digest, mediaType, db::NowISO()));
    // Pushing the same body again under its tag gives previous equal to digest, so nothing is
    // dropped. A clean-up failure is only logged by dropUnused and does not fail the push.
    if (!previous.empty() && previous != digest) dropUnused(ctx, repo.ID, image, {previous}, {});
    return digest;
}

Result<void> Server::writeBlob(std::string_view digest, std::string_view bytes) {
    const std::string target = blobPath(digest);
    struct stat existing;
    // Only a file of the right size counts as stored: one cut short by a crash is rewritten.
    if (::stat(target.c_str(), &existing) == 0 &&
        static_cast<size_t>(existing.st_size) == bytes.size()) {
        return {};
    }
    // The temporary file sits in the target's own directory, because rename cannot move a file
    // across file systems.
    const std::string dir = target.substr(0, target.rfind('/'));
    TRY(MkdirAll(dir, 0755));
    const std::string temp = dir + "/.manifest-" + RandomHex(8);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(PathError("open", temp, errno));
    // A write may take fewer bytes than offered. If 60 of 100 go through, the next round starts at
    // offset 60 with 40 left.
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close and unlink may overwrite errno.
            int err = errno;
            ::close(fd);
            ::unlink(temp.c_str());
            return Fail(PathError("write", temp, err));
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so the file gets its final name only
    // after close succeeds.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return Fail(PathError("close", temp, err));
    }
    // The rename replaces a file of the wrong size in one step, so a reader opening the target
    // finds either the old file or the complete new one.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(temp.c_str());
        return Fail(PathError("rename", temp, err));
    }
    return {};
}

void Server::deleteManifest(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                            const std::string& image, const std::string& reference, bool byDigest) {
    std::lock_guard lock(registryMu);
    if (!byDigest) {
        // An empty digest in a successful result means that no such tag existed.
        auto digest = DB.DeleteTag(r.Context(), repo.ID, image, reference);
        if (!digest) return registryError(w, 500, "UNKNOWN", digest.error().Message());
        if (digest->empty()) return registryError(w, 404, "MANIFEST_UNKNOWN", "tag unknown");
        // The tag is gone already, and the manifest follows only if no index of the image names it
        // and DeleteUntaggedManifest agrees to remove it.
        dropUnused(r.Context(), repo.ID, image, {*digest}, {});
        w.WriteHeader(202);
        return;
    }
    // This reads every manifest of the image, so a single unreadable one makes the deletion fail
    // with 500 before anything has changed.
    auto used = imageRefs(r.Context(), repo.ID, image);
    if (!used) return registryError(w, 500, "UNKNOWN", used.error().Message());
    if (used->contains(reference)) {
        return registryError(w, 409, "DENIED", "an index still uses this manifest");
    }
    // The references are read while the file still exists, since removeUnreferenced may delete it
    // below. If reading fails the lists stay empty and the row decides the answer.
    auto refs = readManifestRefs(reference);
    manifestRefs named = refs ? *refs : manifestRefs{};
    auto deleted = DB.DeleteManifest(r.Context(), repo.ID, image, reference);
    if (!deleted) return registryError(w, 500, "UNKNOWN", deleted.error().Message());
    if (!*deleted) return registryError(w, 404, "MANIFEST_UNKNOWN", "manifest unknown");
    removeUnreferenced(r.Context(), reference);
    // The children go in as candidates next to the blobs. tryDropUnused works through the
    // manifests first and adds the blobs of each one it deletes, so a whole index can be cleared
    // in one call.
    dropUnused(r.Context(), repo.ID, image, named.children(), named.blobs());
    w.WriteHeader(202);
}

void Server::registryTags(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                          const std::string& image) {
    if (r.method != "GET" && r.method != "HEAD") {
        return registryError(w, 405, "UNSUPPORTED", "method not allowed");
    }
    auto tags = DB.ListTags(r.Context(), repo.ID, image);
    if (!tags) return registryError(w, 500, "UNKNOWN", tags.error().Message());
    std::vector<std::string> list = std::move(*tags);
    // The loop stops at the first tag greater than the given one, so it needs the list in
    // ascending byte order. For a, b, c and last=b only c remains, and the given tag need not
    // exist itself.
    if (const auto* last = firstQueryValue(r, "last"); last && !last->empty()) {
        size_t drop = 0;
        while (drop < list.size() && list[drop] <= *last) ++drop;
        list.erase(list.begin(), list.begin() + static_cast<ptrdiff_t>(drop));
    }
    if (const auto* n = firstQueryValue(r, "n")) {
        // A value that does not parse, is negative or is not below the list's length leaves the
        // list whole, while n=0 gives an empty one.
        auto count = ParseInt64(*n);
        if (count && *count >= 0 && *count < static_cast<int64_t>(list.size())) {
            list.resize(static_cast<size_t>(*count));
        }
    }
    nlohmann::json answer = nlohmann::json::object();
    answer["name"] = imageName(repo, image);
    // Set to an array up front so that an image without tags answers [] and not null.
    answer["tags"] = nlohmann::json::array();
    for (auto& tag : list) answer["tags"].push_back(std::move(tag));
    http::writeJSON(w, 200, answer);
}

}  // namespace vq::web
