#include "web/releases.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/crashpoint.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "db/db.hpp"
#include "http/fileserve.hpp"
#include "http/respond.hpp"
#include "util/format.hpp"
#include "web/helpers.hpp"
#include "web/limits.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/views/releases.hpp"

namespace vq::web {

namespace {

// Release pages answer a failed database the way they answer a failed release directory.
void releaseStoreError(http::ResponseWriter& w, const Error& cause) {
    serverError(w, "Internal Server Error", cause);
}

constexpr int64_t kReleasesPerPage = 20;

struct ArchiveFormat {
    std::string_view name;
    std::string_view extension;
};
// The order Archive writes them in and the release page lists them in.
constexpr ArchiveFormat sourceArchiveFormats[] = {
    {"zip", ".zip"}, {"tar.gz", ".tar.gz"}, {"tar.zst", ".tar.zst"}};

bool tagNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '+';
}

bool validTagName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!tagNameChar(c)) return false;
    }
    return true;
}

// A file name character kept as it is; every other one becomes "_".
bool safeFilenameChar(UChar32 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Removes the directory with everything in it; a directory that does not exist is no failure.
Result<void> removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return Fail("remove {}: {}", path, ec.message());
    return {};
}

void closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
}

// What a file system holds in one name.
constexpr size_t kMaxFilenameBytes = 255;

// The extension a download keeps when its name is cut: from the last "." (not a leading one),
// with ".tar" before a compressor's suffix.
std::string_view filenameExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    static constexpr std::string_view compressed[] = {"bz",  "bz2", "gz", "lz", "lzma",
                                                      "lzo", "xz",  "z",  "zst"};
    const std::string_view stem = name.substr(0, dot);
    for (std::string_view suffix : compressed) {
        if (EqualFoldASCII(name.substr(dot + 1), suffix) && stem.size() > 4 &&
            EqualFoldASCII(stem.substr(stem.size() - 4), ".tar")) {
            return name.substr(dot - 4);
        }
    }
    return name.substr(dot);
}

// The name cut to kMaxFilenameBytes as browsers cut a download's name: the extension stays and
// the part before it is shortened. The name is ASCII, so every cut falls between characters.
std::string cutFilename(std::string name) {
    if (name.size() <= kMaxFilenameBytes) return name;
    const std::string extension(filenameExtension(name));
    if (extension.size() >= kMaxFilenameBytes) return name.substr(0, kMaxFilenameBytes);
    return name.substr(0, kMaxFilenameBytes - extension.size()) + extension;
}

}  // namespace

std::string sanitizeFilename(std::string_view name) {
    const std::string base = BasePath(name);
    std::string out;
    const auto* bytes = reinterpret_cast<const uint8_t*>(base.data());
    const auto length = static_cast<int32_t>(base.size());
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // Each byte of an invalid sequence counts as one character.
        if (c < 0) i = start + 1;
        if (c >= 0 && safeFilenameChar(c)) {
            out += static_cast<char>(c);
        } else {
            out += '_';
        }
    }
    out = cutFilename(std::move(out));
    if (out.find_first_not_of('.') == std::string::npos) return "_";
    return out;
}

bool duplicateAssetName(const std::vector<http::FormFile>& files) {
    std::set<std::string> seen;
    for (const auto& file : files) {
        if (file.size == 0) continue;
        if (!seen.insert(sanitizeFilename(file.filename)).second) return true;
    }
    return false;
}

// A file held on disk moves into place by a link, so that a release needs its size free once,
// not twice, with the mode a copy would get. Nullopt where the file system cannot link the two
// places (another file system, or one without links): the caller copies.
std::optional<Result<int64_t>> linkUpload(const std::string& path, const http::FormFile& file) {
    // What an earlier attempt cut short may have left; a copy would write over it too.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Fail(PathError("unlink", path, errno));
    }
    if (::link(file.tempPath.c_str(), path.c_str()) != 0) {
        const int err = errno;
        if (err == EXDEV || err == EPERM || err == EMLINK || err == EOPNOTSUPP) return std::nullopt;
        return Fail(PathError("link", path, err));
    }
    if (::chmod(path.c_str(), 0666 & ~CreationMask()) != 0) {
        auto err = PathError("chmod", path, errno);
        ::unlink(path.c_str());
        return Fail(err);
    }
    return file.size;
}

Result<int64_t> writeUpload(const std::string& path, const http::FormFile& file) {
    int in = -1;
    if (!file.tempPath.empty()) {
        if (auto linked = linkUpload(path, file)) return *linked;
        in = ::open(file.tempPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return Fail(PathError("open", file.tempPath, errno));
    }
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) {
        auto err = PathError("open", path, errno);
        closeQuietly(in);
        return Fail(err);
    }
    int64_t written = 0;
    auto writeAll = [&](const char* data, size_t size) -> Result<void> {
        while (size > 0) {
            const auto n = ::write(out, data, size);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Fail(PathError("write", path, errno));
            }
            data += n;
            size -= static_cast<size_t>(n);
            written += n;
        }
        return {};
    };
    Result<void> copied;
    if (in < 0) {
        copied = writeAll(file.content.data(), file.content.size());
    } else {
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const auto n = ::read(in, buffer.data(), buffer.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                copied = Fail(PathError("read", file.tempPath, errno));
                break;
            }
            if (n == 0) break;
            copied = writeAll(buffer.data(), static_cast<size_t>(n));
            if (!copied) break;
        }
    }
    closeQuietly(in);
    // A write the system deferred (a full disk, a network file system) fails only here; the
    // file is then short, and must not become an asset.
    if (::close(out) != 0 && copied) copied = Fail(PathError("close", path, errno));
    if (!copied) return Fail(copied.error());
    return written;
}

Result<std::vector<db::NewAsset>> writeReleaseAssets(const std::string& dir,
                                                     const std::vector<http::FormFile>& files) {
    std::vector<db::NewAsset> assets;
    for (const auto& file : files) {
        if (file.size == 0) continue;
        if (assets.empty()) TRY(MkdirAll(dir, 0755));
        std::string name = sanitizeFilename(file.filename);
        auto size = TRY(writeUpload(dir + "/" + name, file));
        CrashPoint("release-asset");
        assets.push_back({std::move(name), size});
    }
    return assets;
}

void Server::releaseRoutes(http::Router& group) {
    group.Get("/{repo}/releases", handler(&Server::releaseList));
    group.Get("/{repo}/releases/{id}", handler(&Server::releaseDetail));
    group.Get("/{repo}/releases/{id}/assets/{filename}", handler(&Server::releaseAssetDownload));
    group.Get("/{repo}/releases/{id}/source/{filename}", handler(&Server::releaseSourceDownload));
    group.Group([&](http::Router& admin) {
        admin.Use(requireAdmin);
        admin.Get("/{repo}/releases/new", handler(&Server::newRelease));
        // The parse keeps up to the upload limit of the files in memory.
        admin.With(bodyBound(Cfg.MaxUploadBytes))
            .Post("/{repo}/releases", handler(&Server::createRelease));
        admin.Post("/{repo}/releases/{id}/delete", handler(&Server::deleteRelease));
    });
}

std::string Server::releaseDir(int64_t id) const {
    return Cfg.ReleasesDir() + "/" + std::to_string(id);
}

std::optional<db::Release> Server::releaseParam(http::ResponseWriter& w, http::Request& r,
                                                int64_t repoID) {
    const auto id = ParseInt64(r.Param("id"));
    if (!id) {
        http::Error(w, "Not found", 404);
        return std::nullopt;
    }
    auto release = DB.ReleaseInRepo(r.Context(), repoID, *id);
    if (!release) {
        releaseStoreError(w, release.error());
        return std::nullopt;
    }
    if (!*release) http::Error(w, "Not found", 404);
    return std::move(*release);
}

void Server::newRelease(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    Render(w, 200,
           [&](html::Builder& b) { views::NewRelease(b, Cfg, User(r), *repo, "", std::nullopt); });
}

void Server::createRelease(http::ResponseWriter& w, http::Request& r) {
    if (limited(w, r, uploadLimiter, LimitBy::user)) return;
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    // The parsed form's temporary files go with the request, on every path.
    if (auto parsed = parseUploadForm(r, Cfg.MaxUploadBytes); !parsed) {
        // A file part the server could not set aside, or had no room for, is its own failure,
        // not the client's.
        if (serverBodyFailure(w, parsed.error())) return;
        return http::Error(w, "Bad Request", 400);
    }

    const std::string rawTitle = r.FormValue("name");
    const std::string rawNotes = r.FormValue("notes");
    const std::string rawTagName = r.FormValue("tag_name");
    const std::string rawRevision = r.FormValue("revision");
    const bool createTag = r.FormValue("create_tag") == "on";
    const bool sourceBox = r.FormValue("include_source_code") == "on";
    const std::string tagName = createTag ? std::string(TrimUnicodeSpace(rawTagName)) : "";
    const std::string revision = createTag ? std::string(TrimUnicodeSpace(rawRevision)) : "";

    // Refused before anything is written: the tag's message holds the title and the notes.
    const auto checkedTitle = formText(w, r, "name", TextShape::line, Cfg.MaxTitleBytes);
    if (!checkedTitle || tooLong(w, rawTagName, Cfg.MaxTitleBytes)) return;
    const auto checkedNotes =
        formText(w, r, "notes", TextShape::trimmedLines, Cfg.MaxTextBodyBytes);
    if (!checkedNotes) return;
    const std::string& title = *checkedTitle;
    const std::string& notes = *checkedNotes;
    auto showForm = [&](int status, std::string_view message) {
        const views::ReleaseFormValues values{createTag, rawTagName, rawRevision,
                                              rawTitle,  rawNotes,   sourceBox};
        Render(w, status, [&](html::Builder& b) {
            views::NewRelease(b, Cfg, User(r), *repo, message, values);
        });
    };
    if (title.empty()) return showForm(200, "Release title is required");

    const auto ctx = r.Context();
    if (createTag) {
        if (tagName.empty()) return showForm(200, "Tag name is required when creating a git tag");
        if (!gitcmd::StorableRefName(tagName)) return showForm(200, "Invalid tag name.");
        if (!validTagName(tagName)) {
            return showForm(200,
                            "Tag name may only contain letters, digits, dots, hyphens, "
                            "underscores, and plus signs");
        }
        if (revision.empty()) {
            return showForm(200, "Revision is required when creating a git tag");
        }
        auto exists = DB.ReleaseExistsForTag(ctx, repo->ID, tagName);
        if (!exists) return releaseStoreError(w, exists.error());
        if (*exists) return showForm(422, "A release for this tag already exists");
    }
    const bool withSource = sourceBox && createTag;
    const auto& files = r.Files("files");

    // The row comes first and stays hidden until the last file is in place: a process that
    // stops half way leaves a row that start-up finds, and removes with its files and tag.
    const std::string now = db::NowISO();
    auto id = DB.CreateRelease(
        ctx, repo->ID, createTag ? std::optional<std::string_view>(tagName) : std::nullopt, title,
        notes.empty() ? std::nullopt : std::optional<std::string_view>(notes), withSource, now);
    if (!id) {
        if (isUniqueViolation(id.error())) {
            return showForm(422, "A release for this tag already exists");
        }
        return releaseStoreError(w, id.error());
    }
    CrashPoint("release-row");
    const std::string dir = releaseDir(*id);
    // Undoes what this request made; the request ending must not stop it.
    bool tagMade = false;
    auto undo = [&] {
        if (tagMade) {
            if (auto dropped = Git.DeleteTag(WithoutCancel(ctx), repo->Name, tagName); !dropped) {
                Log("delete tag {} after failed release write: {}", Quote(tagName),
                    dropped.error());
            }
        }
        (void)removeTree(dir);
        if (auto deleted = DB.DeleteRelease(WithoutCancel(ctx), *id); !deleted) {
            Log("delete release {} after failed write: {}", *id, deleted.error());
        }
    };
    if (createTag) {
        const std::string message = notes.empty() ? title : title + "\n\n" + notes;
        // Not cut short by the client: a tag made just before git is ended would outlive the
        // row, and the next try would find its name taken.
        auto tagged = Git.CreateTag(WithoutCancel(ctx), repo->Name, tagName, revision, message,
                                    Cfg.CommitterName, Cfg.CommitterEmail);
        if (!tagged) {
            undo();
            const Error& err = tagged.error();
            if (Is(err, gitcmd::ErrAlreadyExists)) {
                return showForm(200,
                                "Git tag \"" + tagName + "\" already exists in this repository");
            }
            if (auto shadowed = shadowedRefMessage(err, tagName); !shadowed.empty()) {
                return showForm(200, shadowed);
            }
            if (Is(err, gitcmd::ErrRefNotResolved) || Is(err, gitcmd::ErrInvalidRef)) {
                return showForm(200,
                                "\"" + revision + "\" is not a valid revision in this repository");
            }
            return showForm(200, "Failed to create git tag");
        }
        tagMade = true;
        if (auto marked = DB.MarkReleaseTagged(WithoutCancel(ctx), *id); !marked) {
            undo();
            return serverError(w, "Internal Server Error", marked.error());
        }
    }
    if (duplicateAssetName(files)) {
        undo();
        return showForm(422, "Duplicate asset name");
    }

    auto written = [&]() -> Result<void> {
        if (withSource) {
            const std::string sourceDir = dir + "/source";
            TRY(MkdirAll(sourceDir, 0755));
            // The tag itself: a branch of the same name must not be what the archives hold.
            TRY(Git.Archive(ctx, repo->Name, std::string(gitcmd::TagPrefix) + tagName, repo->Name,
                            sourceDir));
        }
        auto assets = TRY(writeReleaseAssets(dir + "/assets", files));
        CrashPoint("release-publish");
        return DB.PublishRelease(ctx, *id, assets, now);
    }();
    if (!written) {
        undo();
        return serverError(w, "Internal Server Error", written.error());
    }
    redirectTo(w, r, "/" + repo->Name + "/releases/" + std::to_string(*id));
}

std::string Server::tagRev(const Context& ctx, const db::Repo& repo, const std::string& tag) {
    return gitcmd::TagRev(tag, Git.IsBranch(ctx, repo.Name, tag));
}

void Server::releaseList(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    auto count = DB.CountReleases(r.Context(), repo->ID);
    if (!count) return releaseStoreError(w, count.error());
    const auto page =
        util::Paginate(*count, util::ParsePage(queryValue(r, "page")), kReleasesPerPage);
    auto releases = DB.ListReleases(r.Context(), repo->ID, static_cast<int>(kReleasesPerPage),
                                    static_cast<int>(page.Offset));
    if (!releases) return releaseStoreError(w, releases.error());
    std::map<int64_t, int64_t> assetCounts;
    if (!releases->empty()) {
        std::vector<int64_t> ids;
        for (const auto& release : *releases) ids.push_back(release.ID);
        auto counted = DB.AssetCounts(r.Context(), ids);
        if (!counted) return releaseStoreError(w, counted.error());
        assetCounts = std::move(*counted);
    }
    std::vector<views::ReleaseListItem> items;
    items.reserve(releases->size());
    markdown::PageBudget budget;
    for (auto& release : *releases) {
        views::ReleaseListItem item;
        if (auto it = assetCounts.find(release.ID); it != assetCounts.end()) {
            item.AssetCount = it->second;
        }
        if (release.Notes && !release.Notes->empty()) {
            item.NotesPlain = markdown::ToPlaintext(*release.Notes);
            auto notes = MD.Render(r.Context(), *release.Notes, {}, {}, &budget);
            // Fails only when the client has gone.
            if (!notes) return;
            item.NotesHTML = std::move(*notes);
        }
        if (release.TagName) item.TagRev = tagRev(r.Context(), *repo, *release.TagName);
        item.Release = std::move(release);
        items.push_back(std::move(item));
    }
    const std::string pattern = "/" + repo->Name + "/releases?page={page}";
    Render(w, 200, [&](html::Builder& b) {
        views::ReleaseList(b, Cfg, User(r), *repo, items, page.Page, page.Pages, pattern);
    });
}

void Server::releaseDetail(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    auto release = releaseParam(w, r, repo->ID);
    if (!release) return;
    auto assets = DB.ListReleaseAssets(r.Context(), release->ID);
    if (!assets) return releaseStoreError(w, assets.error());
    html::TrustedHTML notesHTML;
    if (release->Notes && !release->Notes->empty()) notesHTML = MD.Render(*release->Notes);
    std::vector<views::SourceArchive> archives;
    if (release->IncludeSourceCode && release->TagName) {
        const std::string sourceDir = releaseDir(release->ID) + "/source/";
        for (const auto& format : sourceArchiveFormats) {
            std::string name = repo->Name + "-" + *release->TagName + std::string(format.extension);
            struct stat info {};
            if (::lstat((sourceDir + name).c_str(), &info) != 0) continue;
            archives.push_back({std::string(format.name), std::move(name), info.st_size});
        }
    }
    Render(w, 200, [&](html::Builder& b) {
        views::ReleaseDetail(b, Cfg, User(r), *repo, *release,
                             release->TagName ? tagRev(r.Context(), *repo, *release->TagName) : "",
                             notesHTML, *assets, archives);
    });
}

void Server::releaseAssetDownload(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    auto release = releaseParam(w, r, repo->ID);
    if (!release) return;
    const std::string name = BasePath(refParam(r, "filename"));
    auto asset = DB.ReleaseAssetByFilename(r.Context(), release->ID, name);
    if (!asset) return releaseStoreError(w, asset.error());
    if (!*asset) return http::Error(w, "Not found", 404);
    serveReleaseFile(w, releaseDir(release->ID) + "/assets/" + name, name);
}

void Server::releaseSourceDownload(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    auto release = releaseParam(w, r, repo->ID);
    if (!release) return;
    if (!release->IncludeSourceCode) return http::Error(w, "Not found", 404);
    const std::string name = BasePath(refParam(r, "filename"));
    serveReleaseFile(w, releaseDir(release->ID) + "/source/" + name, name);
}

void Server::serveReleaseFile(http::ResponseWriter& w, const std::string& path,
                              std::string_view name) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return http::Error(w, "Not found", 404);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) return http::Error(w, "Not found", 404);
    auto& header = w.Header();
    header.Set("Content-Disposition", util::ContentDisposition("attachment", name));
    header.Set("Content-Type", "application/octet-stream");
    header.Set("Content-Length", std::to_string(info.st_size));
    w.WriteHeader(200);
    http::WriteFileBody(w, fd);
}

void Server::deleteRelease(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    auto release = releaseParam(w, r, repo->ID);
    if (!release) return;
    if (auto removed = removeTree(releaseDir(release->ID)); !removed) {
        return serverError(w, "Internal Server Error", removed.error());
    }
    // The directory is gone either way; a row left behind is removed at the next start.
    if (auto failed = DB.DeleteRelease(r.Context(), release->ID); !failed)
        return releaseStoreError(w, failed.error());
    redirectTo(w, r, "/" + repo->Name + "/releases");
}

Result<void> Server::dropUnfinishedReleases(const Context& ctx) {
    for (const auto& release : TRY(DB.UnfinishedReleases(ctx))) {
        // A tag is dropped only once the row says this release made it: before that, a tag of
        // that name is someone else's.
        if (release.TagMade && release.TagName) {
            if (auto dropped = Git.DeleteTag(ctx, release.RepoName, *release.TagName);
                !dropped && !Is(dropped.error(), gitcmd::ErrNotFound)) {
                // Hidden it stays, and the next start tries again.
                Log("delete tag {} of unfinished release {}: {}", Quote(*release.TagName),
                    release.ID, dropped.error());
                continue;
            }
        }
        TRY(removeTree(releaseDir(release.ID)));
        TRY(DB.DeleteRelease(ctx, release.ID));
        Log("Removed unfinished release {}", release.ID);
    }
    return {};
}

Result<void> Server::dropStrayAssets(const Context& ctx, int64_t releaseID) {
    const std::string assets = releaseDir(releaseID) + "/assets";
    std::error_code ec;
    std::filesystem::directory_iterator entries(assets, ec);
    if (ec) return {};
    const auto rows = TRY(DB.AssetFilenames(ctx, releaseID));
    const std::set<std::string> known(rows.begin(), rows.end());
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (known.contains(name)) continue;
        TRY(removeTree(entry.path().string()));
        Log("Removed asset file without a record: {}/{}", releaseID, name);
    }
    return {};
}

Result<void> Server::SyncReleases(const Context& ctx) {
    TRY(dropUnfinishedReleases(ctx));
    std::set<std::string> known;
    for (int64_t id : TRY(DB.AllReleaseIDs(ctx))) known.insert(std::to_string(id));

    const std::string root = Cfg.ReleasesDir();
    bool listed = false;
    if (DIR* dir = ::opendir(root.c_str())) {
        listed = true;
        std::vector<std::string> names;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) listed = false;
                break;
            }
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
        for (const auto& name : names) {
            struct stat info {};
            const std::string path = root + "/" + name;
            if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
            if (known.contains(name) || !ParseInt64(name)) continue;
            TRY(removeTree(path));
            Log("Removed orphaned release directory: {}", name);
        }
    }

    // A missing or unmounted releases directory looks like every release directory removed at
    // once; its rows are kept unless some release directory is still there, so nothing is
    // lost because the volume is away.
    std::vector<int64_t> stale;
    int64_t present = 0;
    int64_t unknown = 0;
    for (int64_t id : TRY(DB.ReleaseIDsWithDirectory(ctx))) {
        struct stat info {};
        if (::stat(releaseDir(id).c_str(), &info) == 0) {
            ++present;
            TRY(dropStrayAssets(ctx, id));
        } else if (errno == ENOENT) {
            stale.push_back(id);
        } else {
            // The directory may well be there; only a clear "does not exist" loses a row.
            ++unknown;
        }
    }
    if (unknown > 0) {
        Log("Kept {} release record(s) whose directory could not be examined", unknown);
    }
    if (stale.empty()) return {};
    if (!listed) {
        Log("Kept {} release record(s) without a directory: the releases directory could not be "
            "listed",
            stale.size());
        return {};
    }
    if (present == 0) {
        Log("Kept {} release record(s) without a directory: no release directory is present, "
            "the releases directory may be missing or unmounted",
            stale.size());
        return {};
    }
    TRY(DB.DeleteReleases(ctx, stale));
    Log("Removed {} stale release record(s)", stale.size());
    return {};
}

}  // namespace vq::web
