// Blob uploads and blob storage: one file per digest under registry/blobs, shared by every
// repository and image, and open uploads under registry/uploads until they are finished.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "base/crashpoint.hpp"
#include "base/fs.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "db/db.hpp"
#include "http/fileserve.hpp"
#include "web/registry.hpp"
#include "web/server.hpp"

namespace vq::web {
namespace {

// An upload starts as an empty file under a random id, grows by appends while a running SHA-256
// follows it, and ends in finishUpload, which renames it away from its id before the digest is
// checked. commitBlob then moves the file to the path made from its digest and links that digest
// to the image in the database. UploadLock separates requests on one open upload, hashesMu guards
// the table of running hashes, and registryMu keeps storing with linking apart from unlinking with
// removal. Because blob files are shared, registryBlob asks the database for the image's own link
// before it serves or deletes anything.
constexpr size_t kCopyBuffer = 256 * 1024;
// Counted from the file's last modification, so each chunk that arrives renews it.
constexpr auto kUploadLifetime = std::chrono::hours(24);

// Holds one upload id against every other request on it: the appends of a PATCH or PUT and
// the finish that moves the file away. Without it a PATCH still streaming when the PUT's
// finish hashed the file would write into the blob after it was verified.
class UploadLock {
public:
    // The use is counted under tableMu_ before waiting on the entry, so a leaving holder cannot
    // erase an entry someone waits for. With one holder and one waiter users is 2; the holder
    // leaves it at 1 and the waiter, when done, at 0.
    explicit UploadLock(const std::string& id) : id_(id) {
        {
            std::lock_guard lock(tableMu_);
            auto& entry = table_[id_];
            if (!entry) entry = std::make_unique<Entry>();
            ++entry->users;
            entry_ = entry.get();
        }
        // Locked after tableMu_ is released; otherwise a slow upload on one id would block
        // requests on every other id.
        entry_->mu.lock();
    }
    ~UploadLock() {
        // The mutex is unlocked before the count drops, because erasing the entry destroys it.
        // Until then this object's own use keeps the entry alive.
        entry_->mu.unlock();
        std::lock_guard lock(tableMu_);
        if (--entry_->users == 0) table_.erase(id_);
    }
    UploadLock(const UploadLock&) = delete;
    UploadLock& operator=(const UploadLock&) = delete;

private:
    struct Entry {
        std::mutex mu;
        // Holders and waiters together, guarded by tableMu_ and not by mu.
        int users = 0;
    };
    static inline std::mutex tableMu_;
    static inline std::map<std::string, std::unique_ptr<Entry>> table_;
    std::string id_;
    Entry* entry_ = nullptr;
};

// Any stat failure gives nullopt, which the upload handlers answer as an unknown upload.
std::optional<int64_t> fileSize(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<int64_t>(info.st_size);
}

void uploadUnknown(http::ResponseWriter& w) {
    registryError(w, 404, "BLOB_UPLOAD_UNKNOWN", "upload not found");
}

// The SHA-256 of each upload, kept up to date while chunks arrive so that a finish need not
// read the file again. A hash counts only while it has seen every byte of its file: it is
// dropped at the first append that fails or finds the file of another length, and the finish
// then hashes the file itself. Entries are touched only under their upload's lock.
struct RunningHash {
    RunningHash() : md(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md, EVP_sha256(), nullptr); }
    ~RunningHash() { EVP_MD_CTX_free(md); }
    // The context is owned and freed in the destructor, so a copy would free it twice.
    RunningHash(const RunningHash&) = delete;
    RunningHash& operator=(const RunningHash&) = delete;
    EVP_MD_CTX* md;
    // Bytes hashed so far; comparing this with the file's length decides whether the hash still
    // counts.
    int64_t size = 0;
};

// Guards the map alone. Hashing runs outside it, on an entry takeHash has moved out, so uploads do
// not wait for one another's data.
std::mutex hashesMu;
std::map<std::string, std::unique_ptr<RunningHash>> hashes;

// Called for a new, empty upload, so the hash begins at byte 0. The table lives in memory: an
// upload that outlasts the process has no entry and is hashed from its file at the finish.
void startHash(const std::string& id) {
    std::lock_guard lock(hashesMu);
    hashes[id] = std::make_unique<RunningHash>();
}

std::unique_ptr<RunningHash> takeHash(const std::string& id) {
    std::lock_guard lock(hashesMu);
    auto it = hashes.find(id);
    if (it == hashes.end()) return nullptr;
    auto hash = std::move(it->second);
    hashes.erase(it);
    return hash;
}

// Appends the request body to the upload, which holds `sizeBefore` bytes, hashing it on the
// way when the upload's hash has seen those bytes.
Result<int64_t> appendBody(const std::string& id, const std::string& path, http::Request& r,
                           int64_t sizeBefore) {
    // The hash is out of the table during the append and returns only on success, so every failure
    // path drops it without further work.
    auto hash = takeHash(id);
    // If the hash has seen 100 bytes and the file holds 150, continuing would give the digest of
    // other content.
    if (hash && hash->size != sizeBefore) hash.reset();
    auto appended = appendUpload(path, [&](char* buffer, size_t size) -> Result<size_t> {
        auto n = r.Read(buffer, size);
        // A block is hashed before it is written. When the write then fails, the hash is ahead of
        // the file, but it is discarded with the failed append.
        if (n && hash) EVP_DigestUpdate(hash->md, buffer, *n);
        return n;
    });
    if (appended && hash) {
        hash->size += *appended;
        std::lock_guard lock(hashesMu);
        hashes[id] = std::move(hash);
    }
    return appended;
}

// The size and digest of a finished upload's file, when its hash saw all of it.
std::optional<std::pair<int64_t, std::string>> finishedHash(std::unique_ptr<RunningHash> hash,
                                                            const std::string& path) {
    // A file that cannot be examined compares unequal too, as an empty optional differs from any
    // number.
    if (!hash || fileSize(path) != hash->size) return std::nullopt;
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(hash->md, sum, &length);
    return std::pair{hash->size,
                     "sha256:" + HexEncode(std::string_view(reinterpret_cast<char*>(sum), length))};
}

}  // namespace

Result<int64_t> appendUpload(const std::string& path,
                             const std::function<Result<size_t>(char*, size_t)>& read) {
    // Without O_CREAT, an append cannot bring back an upload that was deleted or finished.
    // O_APPEND puts each write at the current end of the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", path, errno));
    std::vector<char> buffer(kCopyBuffer);
    int64_t written = 0;
    // Closes the descriptor on the error paths. The error is built before the call, so close
    // cannot change the errno it reports; bytes already written stay in the file.
    auto fail = [&](Error err) -> Result<int64_t> {
        ::close(fd);
        return Fail(std::move(err));
    };
    for (;;) {
        auto n = read(buffer.data(), buffer.size());
        if (!n) return fail(n.error());
        if (*n == 0) break;
        // write may take less than asked: of 1000 bytes it may accept 600, and the next round
        // sends the other 400 from offset 600. An interrupted call wrote nothing and is repeated
        // from the same offset.
        for (size_t done = 0; done < *n;) {
            ssize_t put = ::write(fd, buffer.data() + done, *n - done);
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return fail(PathError("write", path, errno));
            done += static_cast<size_t>(put);
        }
        written += static_cast<int64_t>(*n);
    }
    // Some filesystems report a delayed write error only at close, so its result decides success
    // as well.
    if (::close(fd) != 0) return Fail(PathError("close", path, errno));
    return written;
}

// The first colon becomes a directory separator: "sha256:ab..." lies at blobs/sha256/ab... below
// the registry directory.
std::string Server::blobPath(std::string_view digest) const {
    std::string name(digest);
    if (auto colon = name.find(':'); colon != std::string::npos) name[colon] = '/';
    return JoinPath({Cfg.RegistryDir(), "blobs", name});
}

// The id goes into the path as it is, which is why registryUpload checks a client's id with
// validUploadID first.
std::string Server::uploadPath(std::string_view id) const {
    return JoinPath({Cfg.RegistryDir(), "uploads", id});
}

// Runs whenever a new upload is opened. A ".final" file left by a crash during a finish is in the
// same directory and ages out the same way.
void Server::sweepUploads() {
    const std::string dir = JoinPath({Cfg.RegistryDir(), "uploads"});
    DIR* listing = ::opendir(dir.c_str());
    if (listing == nullptr) return;
    const auto cutoff = std::chrono::system_clock::now() - kUploadLifetime;
    while (dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info;
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        // The running hash goes only when the file went, so a file that could not be removed keeps
        // its entry.
        if (modified < cutoff && ::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) {
            takeHash(std::string(name));
        }
    }
    ::closedir(listing);
}

Result<std::string> Server::newUpload() {
    sweepUploads();
    std::string id = RandomHex(16);
    TRY(MkdirAll(JoinPath({Cfg.RegistryDir(), "uploads"}), 0755));
    const std::string path = uploadPath(id);
    // O_EXCL makes an id that is already in use fail here instead of letting two uploads share one
    // file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(PathError("open", path, errno));
    ::close(fd);
    return id;
}

// A POST without a reference opens an upload; every other request must name an open one by its id.
// Changes to an existing upload run under its UploadLock, while a status GET takes no lock and so
// does not wait for a running PATCH.
void Server::registryUpload(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                            const std::string& image, const std::string& reference) {
    const std::string base = imageBase(repo, image);
    auto setLocation = [&](const std::string& id) {
        w.Header().Set("Location", base + "/blobs/uploads/" + id);
    };

    if (reference.empty() && r.method == "POST") {
        const auto& query = r.Query();
        // An absent parameter and an empty one both give an empty string, so the tests below treat
        // them alike.
        auto first = [&](const char* key) {
            auto it = query.find(key);
            return it == query.end() || it->second.empty() ? std::string() : it->second.front();
        };
        const std::string digest = first("digest");
        const std::string mount = first("mount");
        auto id = newUpload();
        if (!id) return registryError(w, 500, "UNKNOWN", id.error().Message());
        startHash(*id);
        // With a digest and no mount, the body is the whole blob and the upload is finished in
        // this request. No lock is taken, since the id has not been sent to the client.
        if (!digest.empty() && mount.empty()) {
            if (auto appended = appendBody(*id, uploadPath(*id), r, 0); !appended) {
                takeHash(*id);
                ::unlink(uploadPath(*id).c_str());
                return registryError(w, 500, "UNKNOWN", appended.error().Message());
            }
            return finishUpload(w, r, repo, image, *id, digest, base);
        }
        // Mounting from another repository is not offered: the client uploads the blob.
        setLocation(*id);
        w.Header().Set("Docker-Upload-UUID", *id);
        w.Header().Set("Range", "0-0");
        w.WriteHeader(202);
        return;
    }

    // This also catches an empty reference with a method other than POST. The check must come
    // before uploadPath, because the reference is client text that becomes a file name.
    if (!validUploadID(reference)) return uploadUnknown(w);
    const std::string& id = reference;
    const std::string path = uploadPath(id);

    if (r.method == "GET") {
        auto size = fileSize(path);
        if (!size) return uploadUnknown(w);
        setLocation(id);
        w.Header().Set("Docker-Upload-UUID", id);
        w.Header().Set("Range", rangeHeader(*size));
        w.WriteHeader(204);
        return;
    }
    if (r.method == "PATCH") {
        // Taken before the size is read: the size is both the expected chunk start and the base
        // for the running hash, so no other append may come between.
        UploadLock lock(id);
        auto size = fileSize(path);
        if (!size) return uploadUnknown(w);
        const std::string contentRange = r.header.Get("Content-Range");
        if (!contentRange.empty()) {
            // Only the start is read: "100-199" gives 100, which must equal the bytes already
            // stored. A refused client learns the current range and can resume from there; without
            // the header the chunk is simply appended.
            auto start =
                ParseInt64(std::string_view(contentRange).substr(0, contentRange.find('-')));
            if (!start || *start != *size) {
                setLocation(id);
                w.Header().Set("Range", rangeHeader(*size));
                return registryError(w, 416, "BLOB_UPLOAD_INVALID", "chunk out of order");
            }
        }
        auto appended = appendBody(id, path, r, *size);
        if (!appended) return registryError(w, 500, "UNKNOWN", appended.error().Message());
        setLocation(id);
        w.Header().Set("Docker-Upload-UUID", id);
        // With 100 bytes before and 100 appended, the size is 200 and the range "0-199".
        w.Header().Set("Range", rangeHeader(*size + *appended));
        w.WriteHeader(202);
        return;
    }
    if (r.method == "PUT") {
        UploadLock lock(id);
        auto size = fileSize(path);
        if (!size) return uploadUnknown(w);
        // The PUT may carry the last chunk; an empty body appends nothing. A failed append returns
        // before finishUpload, so the id remains open.
        if (auto appended = appendBody(id, path, r, *size); !appended) {
            return registryError(w, 500, "UNKNOWN", appended.error().Message());
        }
        const auto& query = r.Query();
        auto digest = query.find("digest");
        // A missing digest is passed on as an empty string, which finishUpload refuses after it
        // has spent the upload.
        return finishUpload(w, r, repo, image, id,
                            digest == query.end() || digest->second.empty()
                                ? std::string()
                                : digest->second.front(),
                            base);
    }
    if (r.method == "DELETE") {
        UploadLock lock(id);
        // Under the lock, so a running append ends before the file goes.
        if (::unlink(path.c_str()) != 0) return uploadUnknown(w);
        takeHash(id);
        w.WriteHeader(204);
        return;
    }
    registryError(w, 405, "UNSUPPORTED", "method not allowed");
}

void Server::finishUpload(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                          const std::string& image, const std::string& id,
                          const std::string& digest, const std::string& base) {
    // The id is spent whatever follows, and its running hash with it.
    auto hash = takeHash(id);
    // The suffix makes the name fail validUploadID, so no request can address the file while it is
    // being checked and stored.
    const std::string final = uploadPath(id) + ".final";
    if (::rename(uploadPath(id).c_str(), final.c_str()) != 0) return uploadUnknown(w);
    CrashPoint("blob-final");
    if (!validDigest(digest)) {
        ::unlink(final.c_str());
        return registryError(w, 400, "DIGEST_INVALID", "digest must be sha256:<hex>");
    }
    // Empty when the running hash missed any bytes; commitBlob then reads the file itself.
    const auto hashed = finishedHash(std::move(hash), final);
    if (auto committed = commitBlob(r.Context(), repo.ID, image, final, digest, hashed);
        !committed) {
        // A mismatch is the client's error and gives 400; other failures to hash, store or link
        // give 500.
        if (committed.error().Is(errDigestMismatch)) {
            return registryError(w, 400, "DIGEST_INVALID", errDigestMismatch.Message());
        }
        return registryError(w, 500, "UNKNOWN", committed.error().Message());
    }
    w.Header().Set("Location", base + "/blobs/" + digest);
    w.Header().Set("Docker-Content-Digest", digest);
    w.WriteHeader(201);
}

// Consumes the file at path: it is moved into place, or removed when it duplicates a stored blob,
// does not match or cannot be stored.
Result<void> Server::commitBlob(const Context& ctx, int64_t repoID, std::string_view image,
                                const std::string& path, std::string_view digest,
                                std::optional<std::pair<int64_t, std::string>> known) {
    auto hashed =
        known ? Result<std::pair<int64_t, std::string>>(std::move(*known)) : fileDigest(path);
    if (!hashed || hashed->second != digest) {
        ::unlink(path.c_str());
        if (!hashed) return Fail(hashed.error());
        return Fail(errDigestMismatch);
    }
    // Taken after the hashing, so reading a large file holds up nobody. It must cover both storing
    // and linking: a DELETE between them could find the digest unreferenced and remove the file
    // about to be linked.
    std::lock_guard lock(registryMu);
    if (auto stored = storeBlob(path, digest); !stored) {
        ::unlink(path.c_str());
        return stored;
    }
    CrashPoint("blob-stored");
    // Linked last, so the database does not name a blob before its file is in place.
    return DB.LinkBlob(ctx, repoID, image, digest, hashed->first);
}

// commitBlob calls this with registryMu held, so the size comparison and the rename are not
// interleaved with a removal.
Result<void> Server::storeBlob(const std::string& path, std::string_view digest) {
    const std::string target = blobPath(digest);
    // An existing file of another size is a copy cut short by a crash: it is replaced, never
    // served again.
    if (auto existing = fileSize(target); existing && existing == fileSize(path)) {
        // The content is already there, so the incoming file is dropped and the stored one serves
        // both.
        if (::unlink(path.c_str()) != 0) return Fail(PathError("remove", path, errno));
        return {};
    }
    TRY(MkdirAll(target.substr(0, target.rfind('/')), 0755));
    // The rename replaces a shorter leftover in one step, so readers see the old file or the new
    // one, not a mixture. Both paths must lie on one filesystem.
    if (::rename(path.c_str(), target.c_str()) != 0) {
        return Fail(PathError("rename", path, errno));
    }
    return {};
}

void Server::registryBlob(http::ResponseWriter& w, http::Request& r, const db::Repo& repo,
                          const std::string& image, const std::string& digest) {
    if (!validDigest(digest)) {
        return registryError(w, 400, "DIGEST_INVALID", "digest must be sha256:<hex>");
    }
    auto linked = DB.BlobLinked(r.Context(), repo.ID, image, digest);
    if (!linked) return registryError(w, 500, "UNKNOWN", linked.error().Message());
    // A digest stored for another image is still unknown here: having the file is not enough
    // without this image's link.
    if (!*linked) return registryError(w, 404, "BLOB_UNKNOWN", "blob unknown to registry");
    if (r.method == "GET" || r.method == "HEAD") {
        return serveDigest(w, r, digest, "application/octet-stream");
    }
    if (r.method == "DELETE") {
        {
            // Held from the unlink through the reference check and the removal, so that no commit
            // can link the same digest in between.
            std::lock_guard lock(registryMu);
            auto unlinked = DB.UnlinkBlob(r.Context(), repo.ID, image, digest);
            if (!unlinked) return registryError(w, 500, "UNKNOWN", unlinked.error().Message());
            // If two images share the blob, the first DELETE leaves the file in place and the
            // second removes it.
            removeUnreferenced(r.Context(), digest);
        }
        w.WriteHeader(202);
        return;
    }
    registryError(w, 405, "UNSUPPORTED", "method not allowed");
}

void Server::serveDigest(http::ResponseWriter& w, http::Request& r, const std::string& digest,
                         std::string_view contentType) {
    auto content = http::FileContent::Open(blobPath(digest));
    // The link can exist while the file cannot be opened; the client then gets the same 404 code
    // as for an unlinked blob.
    if (!content) return registryError(w, 404, "BLOB_UNKNOWN", "blob file missing");
    w.Header().Set("Content-Type", contentType);
    w.Header().Set("Docker-Content-Digest", digest);
    w.Header().Set("Content-Disposition", "attachment");
    http::ServeContent(w, r, digest, (*content)->ModifiedAt(), **content);
}

// Needs registryMu held by the caller, as the answer about references must still be true when the
// file is removed.
void Server::removeUnreferenced(const Context& ctx, std::string_view digest) {
    auto referenced = DB.DigestReferenced(ctx, digest);
    // When the database cannot answer, the file stays: a leftover costs disk space, while a wrong
    // removal would break other images.
    if (!referenced || *referenced) return;
    ::unlink(blobPath(digest).c_str());
}

}  // namespace vq::web
