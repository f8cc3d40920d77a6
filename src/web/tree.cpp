#include "web/tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "base/text.hpp"
#include "base/thread.hpp"
#include "http/respond.hpp"
#include "http/sniff.hpp"
#include "proc/process.hpp"
#include "proc/spool.hpp"
#include "util/format.hpp"
#include "web/helpers.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/views/repos_shell.hpp"
#include "web/views/tree.hpp"

namespace vq::web {
namespace {

constexpr size_t kRawBuffer = 64 * 1024;
// A raw download above this size is spooled (serveSpooled); up to it the whole blob fits git's
// output pipe, made this large, so git never waits on a client that does not read.
constexpr int64_t kSpoolAbove = 1 << 20;

// Tried in this order; the first one present is the directory's README, whatever it holds.
constexpr std::array<std::string_view, 4> readmeNames = {"README.md", "readme.md", "README",
                                                         "readme"};

constexpr std::string_view documentPolicy =
    "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; font-src "
    "'self' data:; frame-ancestors 'none'";

const RE2 markdownFilePattern(R"((?i)\.mdx?$)");

// A file page asked for a directory: every client waiting for that view is sent to its tree.
const Error errDirectory("a directory");

// The directory part of a path: everything before its last "/", empty at the top level.
std::string dirOf(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string trimTrailingSlashes(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

// Reads until `buffer` is full or the stream ends; the bytes read. Past `deadline` the read
// fails.
Result<size_t> readFull(proc::File& in, char* buffer, size_t size,
                        std::chrono::steady_clock::time_point deadline) {
    size_t got = 0;
    while (got < size) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{in.Fd(), POLLIN, 0};
        AboutToBlock();
        const int polled = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) return Fail(PathError("poll", "blob stream", errno));
        if (polled == 0) return Fail("git cat-file: deadline passed before its first bytes");
        auto n = TRY(in.Read(buffer + got, size - got));
        if (n == 0) break;
        got += n;
    }
    return got;
}

// Copies `count` bytes of the stream to the client; false when either side stops short.
bool copyBody(http::ResponseWriter& w, proc::File& in, int64_t count) {
    std::string buffer(kRawBuffer, '\0');
    while (count > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(count, kRawBuffer));
        auto n = in.Read(buffer.data(), want);
        if (!n || *n == 0) return false;
        if (!w.Write(std::string_view(buffer.data(), *n))) return false;
        count -= static_cast<int64_t>(*n);
    }
    return true;
}

// Whether the path names a directory at the commit.
bool isTree(gitcmd::Git& git, const Context& ctx, const std::string& repo,
            const std::string& commit, const std::string& path) {
    auto dir = git.repoDir(repo);
    if (!dir) return false;
    auto info = git.objectInfo(ctx, *dir, commit, path);
    return info && *info && (*info)->type == "tree";
}

}  // namespace

std::string baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string sniffContentType(std::string_view name, std::string_view head) {
    std::string sniffed = http::DetectContentType(head);
    if (!HasPrefix(sniffed, "text/plain") && sniffed != "application/octet-stream") {
        return sniffed;
    }
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
        std::string byName = http::TypeByExtension(name.substr(dot));
        if (!byName.empty()) return byName;
    }
    if (!highlight::HasBinaryContent(head)) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

bool isDocumentType(std::string_view contentType) {
    const std::string type = ToLowerASCII(TrimSpace(contentType.substr(0, contentType.find(';'))));
    return type == "text/html" || type == "text/xml" || type == "application/xml" ||
           type == "application/xhtml+xml" || type == "image/svg+xml" || HasSuffix(type, "+xml");
}

ByteRange parseRange(std::string_view header, int64_t size) {
    if (!HasPrefix(header, "bytes=") || size == 0) return {};
    const std::string_view spec = header.substr(6);
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view left = spec.substr(0, dash);
    const std::string_view right = spec.substr(dash + 1);
    if (left.empty()) {
        auto suffix = ParseInt64(right);
        if (!suffix || *suffix <= 0) return {};
        const int64_t count = std::min(*suffix, size);
        return {size - count, count, true};
    }
    auto first = ParseInt64(left);
    if (!first || *first >= size) return {};
    int64_t last = size - 1;
    if (!right.empty()) {
        auto end = ParseInt64(right);
        if (!end) return {};
        last = std::min(last, *end);
    }
    if (*first > last) return {};
    return {*first, last - *first + 1, true};
}

Result<std::string> blobHead(proc::Process& stream) {
    std::string head(blobHeadBytes, '\0');
    const auto deadline = std::chrono::steady_clock::now() + gitcmd::kReadDeadline;
    auto got = readFull(stream.Stdout(), head.data(), head.size(), deadline);
    if (!got) {
        stream.Kill();
        return Fail(got.error());
    }
    head.resize(*got);
    return head;
}

Result<proc::Process> Server::blobStream(http::Request& r, const std::string& repo,
                                         const std::string& ref, const std::string& path,
                                         int64_t size) {
    if (!gitcmd::ValidRequestRef(ref) || (!path.empty() && !gitcmd::ValidReadPath(path))) {
        return Fail(gitcmd::ErrInvalidRef);
    }
    proc::Command command{.program = "git",
                          .args = {"-C", Git.RepoPath(repo), "cat-file", "blob",
                                   path.empty() ? ref : ref + ":" + path},
                          .env = Git.Env()};
    auto started = proc::Process::Start(
        r.Context(), command,
        {.output = proc::Stdio::Pipe, .maxDataBytes = gitcmd::BlobReadLimits(size).maxData});
    if (started) (void)fcntl(started->Stdout().Fd(), F_SETPIPE_SZ, static_cast<int>(kSpoolAbove));
    return started;
}

namespace {

// The headers of a raw download of `size` bytes whose first bytes are `head`, for the whole
// file or the range asked for; the range.
ByteRange startRawAnswer(http::ResponseWriter& w, const http::Request& r, const std::string& name,
                         std::string_view head, int64_t size) {
    const std::string type = sniffContentType(name, head);
    const ByteRange range = parseRange(r.header.Get("Range"), size);
    auto& h = w.Header();
    h.Set("Content-Type", type);
    h.Set("Accept-Ranges", "bytes");
    if (isDocumentType(type)) h.Set("Content-Security-Policy", documentPolicy);
    if (range.usable) {
        h.Set("Content-Range",
              fmt::format("bytes {}-{}/{}", range.start, range.start + range.count - 1, size));
        h.Set("Content-Length", std::to_string(range.count));
        w.WriteHeader(206);
    } else {
        h.Set("Content-Disposition", util::ContentDisposition("inline", name));
        h.Set("Content-Length", std::to_string(size));
        w.WriteHeader(200);
    }
    return range;
}

// Serves a blob of `size` bytes from a spool that git fills, shared with every other download
// of it meanwhile: git writes it as fast as it can and ends, and each client reads at its own
// pace from where its range starts.
void serveSpooled(http::ResponseWriter& w, http::Request& r, const gitcmd::FetchRoom::Shared& blob,
                  const std::string& name, int64_t size) {
    proc::Spool& spool = blob.Spool();
    std::string head(static_cast<size_t>(std::min<int64_t>(size, blobHeadBytes)), '\0');
    {
        // Until the head comes git builds the blob, which the read deadline bounds.
        auto [ctx, done] = WithTimeout(r.Context(), gitcmd::kReadDeadline);
        for (size_t got = 0; got < head.size();) {
            auto n = spool.Read(ctx, static_cast<int64_t>(got), head.data() + got,
                                head.size() - got);
            if (!n || *n == 0) {
                done();
                return http::Error(w, "Not found", 404);
            }
            got += *n;
        }
        done();
    }
    const ByteRange range = startRawAnswer(w, r, name, head, size);
    if (w.BodyDiscarded()) return;
    int64_t at = range.usable ? range.start : 0;
    const int64_t end = at + (range.usable ? range.count : size);
    std::string buffer(kRawBuffer, '\0');
    while (at < end) {
        const auto want = static_cast<size_t>(std::min<int64_t>(end - at, kRawBuffer));
        auto n = spool.Read(r.Context(), at, buffer.data(), want);
        // A body shorter than its Content-Length must not look complete.
        if (!n || *n == 0) throw http::AbortHandler();
        if (!w.Write(std::string_view(buffer.data(), *n))) return;
        at += static_cast<int64_t>(*n);
    }
}

}  // namespace

void Server::rawFile(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const std::string ref = refParam(r, "ref");
    const std::string path = refParam(r, "*");
    if (!gitcmd::ValidRequestRef(ref) || !gitcmd::PlainReadPath(path))
        return http::Error(w, "Not found", 404);
    auto dir = Git.repoDir(repo->Name);
    if (!dir) return http::Error(w, "Not found", 404);
    // One lookup fixes the blob; the size and the bytes both come from that id, so a push
    // meanwhile cannot make the body disagree with Content-Length.
    auto commit = Git.ResolveCommit(r.Context(), repo->Name, ref);
    if (!commit) return http::Error(w, "Not found", 404);
    auto info = Git.objectInfo(r.Context(), *dir, *commit, path);
    if (!info || !*info || (*info)->type != "blob") return http::Error(w, "Not found", 404);
    const int64_t size = (*info)->size;
    if (Cfg.MaxRawDownloadBytes > 0 && size > Cfg.MaxRawDownloadBytes) {
        return http::Error(w, "File exceeds raw download size limit", 413);
    }
    const std::string name = baseName(path);
    if (size > kSpoolAbove) {
        // A download that waits for room holds nothing meanwhile; one that finds the blob
        // being spooled joins it.
        gitcmd::FetchRoom& room = Git.FetchRoom();
        proc::Command command{.program = "git",
                              .args = {"-C", *dir, "cat-file", "blob", (*info)->id},
                              .env = Git.Env()};
        auto blob = room.SharedRun(r.Context(), *dir + '\0' + (*info)->id, command,
                                   [&](const Context& ctx) { return room.EnterBlob(ctx, size); });
        if (!blob) {
            if (r.Context().Done()) throw http::AbortHandler();
            return serverError(w, "Internal Server Error", blob.error());
        }
        return serveSpooled(w, r, **blob, name, size);
    }
    auto stream = blobStream(r, repo->Name, (*info)->id, "", size);
    if (!stream) return http::Error(w, "Not found", 404);
    // The head comes from the start of the stream itself: one git process fewer. Until it comes
    // git builds the blob, which the read deadline bounds; after it, git only keeps pace with
    // the client.
    auto head = blobHead(*stream);
    if (!head) return http::Error(w, "Not found", 404);
    const ByteRange range = startRawAnswer(w, r, name, *head, size);
    // A HEAD request has its answer: the rest of the file is not read.
    if (w.BodyDiscarded()) return;

    std::string_view buffered = *head;
    int64_t count = size;
    if (range.usable) {
        int64_t skip = range.start;
        const auto fromHead = static_cast<size_t>(std::min<int64_t>(skip, buffered.size()));
        buffered.remove_prefix(fromHead);
        skip -= static_cast<int64_t>(fromHead);
        std::string discard(kRawBuffer, '\0');
        while (skip > 0) {
            auto n = stream->Stdout().Read(
                discard.data(), static_cast<size_t>(std::min<int64_t>(skip, kRawBuffer)));
            // The client waits for a body the headers promised: drop the connection instead.
            if (!n || *n == 0) throw http::AbortHandler();
            skip -= static_cast<int64_t>(*n);
        }
        count = range.count;
    }
    if (!buffered.empty()) {
        buffered =
            buffered.substr(0, static_cast<size_t>(std::min<int64_t>(count, buffered.size())));
        if (!w.Write(buffered)) return;
        count -= static_cast<int64_t>(buffered.size());
    }
    if (!copyBody(w, stream->Stdout(), count)) {
        // A body shorter than its Content-Length must not look complete.
        if (count > 0) throw http::AbortHandler();
    }
}

Result<Server::Listing> Server::listing(http::Request& r, const std::string& repo,
                                        const std::string& commit, const std::string& dir) {
    const std::string key = repo + '\0' + commit + '\0' + dir;
    return Listings.GetOrLoad(r.Context(), key, [&]() -> Result<views::TreeListing> {
        return views::TreeListing(TRY(Git.Tree(r.Context(), repo, commit, dir)));
    });
}

std::map<std::string, int64_t> Server::pageSizes(http::Request& r, const std::string& repo,
                                                 const std::string& pageKey,
                                                 const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    auto sizes = PageSizes.GetOrLoad(
        r.Context(), pageKey, [&]() -> Result<std::map<std::string, int64_t>> {
            std::map<std::string, int64_t> known;
            std::vector<std::string> missing;
            for (const auto& id : ids) {
                if (auto size = SizesByID.Get(id)) {
                    known[id] = *size;
                } else {
                    missing.push_back(id);
                }
            }
            if (missing.empty()) return known;
            for (const auto& [id, size] : TRY(Git.BlobSizes(r.Context(), repo, missing))) {
                SizesByID.Set(id, size);
                known[id] = size;
            }
            return known;
        });
    // Sizes are a detail of the page: without them it still lists its entries.
    return sizes ? **sizes : std::map<std::string, int64_t>{};
}

Server::DirectoryPage Server::directoryPage(http::Request& r, const std::string& repo,
                                            const std::string& ref, const std::string& commit,
                                            const std::string& dir,
                                            const Result<Listing>& entries,
                                            const std::string& base) {
    DirectoryPage shown;
    if (!entries) {
        shown.page.TooLarge = true;
        return shown;
    }
    const views::TreeListing& listing = **entries;
    // What each entry's link repeats, as the links carry it.
    const size_t linkBytes = views::EscapeRef(ref).size() + views::EscapePath(dir).size();
    shown.page = views::treePage(listing, queryValue(r, "from"), base, linkBytes);
    // Tried in readmeNames' order; the first one present is the directory's README, whatever
    // it holds.
    std::optional<gitcmd::TreeEntry> readme;
    for (std::string_view name : readmeNames) {
        if (auto found = listing.Find(name)) {
            readme = listing.Entry(*found);
            break;
        }
    }
    // Sizes only for what the page shows: the files on it and the README.
    std::vector<std::string> ids;
    for (const auto& entry : shown.page.Entries) {
        if (entry.Type == "blob") ids.push_back(entry.Hash);
    }
    if (readme && readme->Type == "blob") ids.push_back(readme->Hash);
    const std::string pageKey = repo + '\0' + commit + '\0' + dir + '\0' +
                                std::to_string(shown.page.First) + '\0' +
                                std::to_string(shown.page.Entries.size());
    const auto sizes = pageSizes(r, repo, pageKey, ids);
    auto sizeOf = [&](gitcmd::TreeEntry& entry) {
        if (auto it = sizes.find(entry.Hash); entry.Type == "blob" && it != sizes.end()) {
            entry.Size = std::to_string(it->second);
        }
    };
    for (auto& entry : shown.page.Entries) sizeOf(entry);
    if (readme) {
        sizeOf(*readme);
        shown.readme = this->readme(r, repo, ref, dir, commit, *readme);
    }
    return shown;
}

views::ReadmeInfo Server::readme(http::Request& r, const std::string& repo, const std::string& ref,
                                 const std::string& dir, const std::string& commit,
                                 const gitcmd::TreeEntry& entry) {
    const std::string path = dir.empty() ? entry.Name : dir + "/" + entry.Name;
    if (auto size = ParseInt64(entry.Size); size && *size > Cfg.MaxRenderBytes) {
        return {.Path = path, .Size = *size, .TooLarge = true};
    }
    // The renderer joins the ref into its links as it stands, so it goes in as one escaped
    // segment: a branch named with "/" keeps working.
    const markdown::LinkContext context{repo, views::EscapeRef(ref), dir};
    const std::string key = commit.empty() ? "" : "readme:" + repo + ":" + commit + ":" + dir;
    auto html = MD.RenderOnce(r.Context(), key, context, [&]() -> Result<std::string> {
        auto content = TRY(Git.Show(r.Context(), repo, commit.empty() ? ref : commit, path));
        if (TrimSpace(content).empty()) return Fail("empty README");
        return content;
    });
    if (!html) return {};
    return {.Path = path, .HTML = std::move(*html)};
}

void Server::repoHome(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const auto& ctx = r.Context();
    // The default branch read as the branch itself: a tag or a branch named "HEAD" must not
    // stand in for it. When it is gone, HEAD having history still makes the repository
    // non-empty; "@" is git's own HEAD, which no branch or tag can shadow. Both answers are
    // cached until the references move.
    auto commit =
        Git.ResolveCommit(ctx, repo->Name, std::string(gitcmd::BranchPrefix) + repo->DefaultBranch);
    const bool hasCommits = commit || Git.ResolveCommit(ctx, repo->Name, "@");
    DirectoryPage shown;
    std::vector<std::string> branches;
    std::vector<std::string> tags;
    std::string format;
    if (hasCommits) {
        if (commit) {
            auto entries = listing(r, repo->Name, *commit, "");
            if (entries || gitcmd::TooCostly(entries.error())) {
                shown = directoryPage(r, repo->Name, repo->DefaultBranch, *commit, "", entries,
                                      "/" + repo->Name);
            }
        }
        branches = selectableBranches(ctx, *repo, repo->DefaultBranch);
        tags = Git.TagRevs(ctx, repo->Name).value_or(tags);
    } else {
        format = Git.ObjectFormat(ctx, repo->Name).value_or("");
    }
    Render(w, 200, [&](html::Builder& b) {
        views::RepoHome(b, Cfg, User(r), *repo, shown.page, hasCommits, format, shown.readme,
                        branches, tags);
    });
}

void Server::treeRoot(http::ResponseWriter& w, http::Request& r) {
    renderTree(w, r, "");
}

void Server::treePath(http::ResponseWriter& w, http::Request& r) {
    renderTree(w, r, refParam(r, "*"));
}

void Server::renderTree(http::ResponseWriter& w, http::Request& r, std::string path) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    const auto& ctx = r.Context();
    const std::string ref = refParam(r, "ref");
    // "docs/" is the directory docs: git would otherwise list it with whole paths as names.
    path = trimTrailingSlashes(std::move(path));
    auto commit = Git.ResolveCommit(ctx, repo->Name, ref);
    if (!commit) return http::Error(w, "Not found", 404);
    // "./src" or "src//lib" would list src/lib under a name whose links lead nowhere.
    if (!path.empty() && !gitcmd::PlainReadPath(path)) return http::Error(w, "Not found", 400);
    auto entries = listing(r, repo->Name, *commit, path);
    if (!entries && !gitcmd::TooCostly(entries.error())) {
        return http::Error(w, "Not found", gitStatusCode(entries.error()));
    }
    // Only a path that is no directory goes to the file page: that page sends a directory
    // back here, so an empty one would bounce between the two for ever.
    if (!path.empty() && entries && (*entries)->empty() &&
        !isTree(Git, ctx, repo->Name, *commit, path)) {
        return redirectTo(
            w, r,
            "/" + repo->Name + "/blob/" + views::EscapeRef(ref) + "/" + views::EscapePath(path));
    }
    auto branches = selectableBranches(ctx, *repo, ref);
    auto tags = Git.TagRevs(ctx, repo->Name).value_or(std::vector<std::string>{});
    const DirectoryPage shown = directoryPage(r, repo->Name, ref, *commit, path, entries,
                                              views::treeURL(repo->Name, ref, path));
    Render(w, 200, [&](html::Builder& b) {
        views::FileTree(b, Cfg, User(r), *repo, ref, path, shown.page, branches, tags,
                        shown.readme);
    });
}

void Server::blobView(http::ResponseWriter& w, http::Request& r) {
    auto repo = visibleRepo(w, r);
    if (!repo) return;
    renderBlob(w, r, *repo, 200, readNotice(r, "error"));
}

void Server::renderBlob(http::ResponseWriter& w, http::Request& r, const db::Repo& repo, int status,
                        std::string_view error) {
    const auto& ctx = r.Context();
    const std::string ref = refParam(r, "ref");
    const std::string path = refParam(r, "*");
    const std::string name = baseName(path);
    auto commit = Git.ResolveCommit(ctx, repo.Name, ref);
    if (!commit) return http::Error(w, "Not found", 404);
    if (!gitcmd::PlainReadPath(path)) return http::Error(w, "Not found", 404);

    const std::string key = repo.Name + ":" + *commit + ":" + path;
    const bool markdownFile = RE2::PartialMatch(name, markdownFilePattern);
    const markdown::LinkContext context{repo.Name, views::EscapeRef(ref), dirOf(path)};
    // Everything under the file key belongs to one blob for good: a warm page reads nothing, and
    // clients opening a cold one together read the blob once.
    auto view = HL.Files().GetOrLoad(ctx, key, [&]() -> Result<highlight::FileView> {
        auto dir = TRY(Git.repoDir(repo.Name));
        auto found = Git.objectInfo(ctx, dir, *commit, path);
        const auto info = found ? *found : std::nullopt;
        if (info && info->type == "tree") return Fail(Error::Wrapped(path, errDirectory));
        if (info && info->type == "commit") {
            return Fail(Error::Wrapped(path, gitcmd::ErrNotFound));
        }
        if (info && info->size > Cfg.MaxRenderBytes) {
            return highlight::FileView{.Type = "download", .Size = info->size};
        }
        auto content = TRY(Git.Show(ctx, repo.Name, *commit, path));
        // Rendered while the text is at hand, so the clients waiting for this view find it.
        if (markdownFile) (void)MD.Render(ctx, content, key, context);
        return HL.ServeFile(ctx, content, name, "");
    });
    if (!view && Is(view.error(), errDirectory)) {
        return redirectTo(
            w, r,
            "/" + repo.Name + "/tree/" + views::EscapeRef(ref) + "/" + views::EscapePath(path));
    }
    if (!view) return http::Error(w, "Not found", 404);
    html::TrustedHTML markdownHTML;
    const bool tooLarge = (*view)->Type == "download" && (*view)->Size > Cfg.MaxRenderBytes;
    if (markdownFile && !tooLarge) {
        // The rendering can leave its cache before the view does; then the text is read again.
        auto rendered = MD.RenderOnce(ctx, key, context,
                                      [&] { return Git.Show(ctx, repo.Name, *commit, path); });
        if (rendered) markdownHTML = std::move(*rendered);
    }
    auto branches = selectableBranches(ctx, repo, ref);
    auto tags = Git.TagRevs(ctx, repo.Name).value_or(std::vector<std::string>{});
    Render(
        w, status,
        [&](html::Builder& b) {
            views::FileBlob(b, Cfg, User(r), repo, ref, path, *commit, **view, branches, tags,
                            markdownHTML, error);
        },
        (*view)->HTML.Str().size() + markdownHTML.Str().size());
}

}  // namespace vq::web
