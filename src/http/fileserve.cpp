/*
 * Serves files and in-memory content over HTTP, with directory listings, conditional requests and
 * byte ranges. The handler from FileServer maps the request path to a FileSystem entry, then
 * redirects, lists the directory or opens the content and passes it to ServeContent. ServeContent
 * settles the preconditions first, then the type and the ranges, and writes the body last, because
 * headers must be complete before WriteHeader. MemoryFS and DirFS report missing entries through
 * the same ErrNotExist, so the handler need not know which one it serves.
 */
#include "http/fileserve.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>

#include "base/random.hpp"
#include "base/text.hpp"
#include "http/respond.hpp"
#include "http/sniff.hpp"
#include "http/url.hpp"

namespace vq::http {

const vq::Error ErrNotExist("file does not exist");
const vq::Error ErrPermission("permission denied");

namespace {

using SystemClock = std::chrono::system_clock;

// None means that the check does not apply, because its header is absent or unusable, and leaves
// the decision to the next one.
enum class Cond { None, True, False };

// A time exactly at the epoch counts as unknown, like a missing one: no Last-Modified is sent for
// it, and the two modified-since checks do not apply.
bool IsZeroTime(const ModTime& t) {
    return !t || t->time_since_epoch().count() == 0;
}

// HTTP dates carry whole seconds. Without dropping the fraction, a file changed at 10.7 s would
// look newer than the date 10 s that was sent for it.
int64_t UnixSeconds(SystemClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An entity tag at the start of the text and what follows it; empty when there is none.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
    s = TrimBlanks(s);
    // The weak prefix is skipped for the scan but stays part of the returned tag, which the strong
    // and weak comparisons rely on.
    size_t start = s.starts_with("W/") ? 2 : 0;
    // The shortest tag is a pair of quotes with nothing between them.
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (size_t i = start + 1; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
        // For W/"a", "b" this gives W/"a" and the remainder , "b", whose comma MatchList then
        // skips.
        if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
        return {};
    }
    return {};
}

// A weak tag begins with W, not a quote, so it fails here even against an identical one.
bool StrongMatch(std::string_view a, std::string_view b) {
    return a == b && !a.empty() && a.front() == '"';
}

// Weakness is ignored on both sides, so W/"a" matches "a".
bool WeakMatch(std::string_view a, std::string_view b) {
    if (a.starts_with("W/")) a.remove_prefix(2);
    if (b.starts_with("W/")) b.remove_prefix(2);
    return a == b;
}

// Walks a list of entity tags; `match` decides for each; `star` is the answer for "*".
Cond MatchList(std::string list, Cond onMatch, Cond onNone, Cond star,
               const std::function<bool(std::string_view)>& match) {
    std::string_view rest = list;
    for (;;) {
        rest = TrimBlanks(rest);
        if (rest.empty()) break;
        if (rest.front() == ',') {
            rest.remove_prefix(1);
            continue;
        }
        if (rest.front() == '*') return star;
        auto [tag, remain] = ScanETag(rest);
        // A malformed tag ends the walk; tags after it are not looked at, and the answer is the
        // one for no match.
        if (tag.empty()) break;
        if (match(tag)) return onMatch;
        rest = remain;
    }
    return onNone;
}

Cond CheckIfMatch(ResponseWriter& w, const Request& r) {
    auto header = r.header.Get("If-Match");
    if (header.empty()) return Cond::None;
    // The tag to compare with is taken from the response headers, so a caller has to set Etag
    // before calling ServeContent.
    auto etag = w.Header().Get("Etag");
    return MatchList(header, Cond::True, Cond::False, Cond::True,
                     [&](std::string_view tag) { return StrongMatch(tag, etag); });
}

Cond CheckIfNoneMatch(ResponseWriter& w, const Request& r) {
    auto header = r.header.Get("If-None-Match");
    if (header.empty()) return Cond::None;
    auto etag = w.Header().Get("Etag");
    // The answers are the reverse of If-Match: a tag that matches means the client already has
    // this content, so the condition is False.
    return MatchList(header, Cond::False, Cond::True, Cond::False,
                     [&](std::string_view tag) { return WeakMatch(tag, etag); });
}

Cond CheckIfUnmodifiedSince(const Request& r, const ModTime& modified) {
    auto header = r.header.Get("If-Unmodified-Since");
    if (header.empty() || IsZeroTime(modified)) return Cond::None;
    auto t = ParseHTTPDate(header);
    if (!t) return Cond::None;
    // Equal seconds count as unmodified, here and in CheckIfModifiedSince.
    return UnixSeconds(*modified) <= UnixSeconds(*t) ? Cond::True : Cond::False;
}

Cond CheckIfModifiedSince(const Request& r, const ModTime& modified) {
    if (r.method != "GET" && r.method != "HEAD") return Cond::None;
    auto header = r.header.Get("If-Modified-Since");
    if (header.empty() || IsZeroTime(modified)) return Cond::None;
    auto t = ParseHTTPDate(header);
    if (!t) return Cond::None;
    return UnixSeconds(*modified) <= UnixSeconds(*t) ? Cond::False : Cond::True;
}

Cond CheckIfRange(ResponseWriter& w, const Request& r, const ModTime& modified) {
    if (r.method != "GET" && r.method != "HEAD") return Cond::None;
    auto header = r.header.Get("If-Range");
    if (header.empty()) return Cond::None;
    auto [tag, rest] = ScanETag(header);
    // A weak tag gives False even if it is the current one: parts of a file can be joined only if
    // the bytes are identical.
    if (!tag.empty()) return StrongMatch(tag, w.Header().Get("Etag")) ? Cond::True : Cond::False;
    if (!modified) return Cond::False;
    auto t = ParseHTTPDate(header);
    if (!t) return Cond::False;
    // The date must be equal, not merely later, since the client is repeating the Last-Modified it
    // got with its partial copy.
    return UnixSeconds(*t) == UnixSeconds(*modified) ? Cond::True : Cond::False;
}

void WriteNotModified(ResponseWriter& w) {
    auto& h = w.Header();
    // A 304 has no body, so the headers describing one are removed. Last-Modified goes too when an
    // Etag already identifies the content.
    h.Del("Content-Type");
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    if (!h.Get("Etag").empty()) h.Del("Last-Modified");
    w.WriteHeader(304);
}

void SetLastModified(ResponseWriter& w, const ModTime& modified) {
    if (IsZeroTime(modified)) return;
    w.Header().Set("Last-Modified", FormatHTTPDate(*modified));
}

// Answers the request when a precondition decides it; otherwise the Range header to honour.
std::optional<std::string> CheckPreconditions(ResponseWriter& w, const Request& r,
                                              const ModTime& modified) {
    auto check = CheckIfMatch(w, r);
    // The date is consulted only if If-Match did not apply; a tag, when given, decides alone.
    if (check == Cond::None) check = CheckIfUnmodifiedSince(r, modified);
    if (check == Cond::False) {
        w.WriteHeader(412);
        return std::nullopt;
    }
    switch (CheckIfNoneMatch(w, r)) {
        case Cond::False:
            if (r.method == "GET" || r.method == "HEAD")
                WriteNotModified(w);
            else
                w.WriteHeader(412);
            return std::nullopt;
        case Cond::None:
            if (CheckIfModifiedSince(r, modified) == Cond::False) {
                WriteNotModified(w);
                return std::nullopt;
            }
            break;
        // Tags were sent and none matched, so the content has changed for this client and
        // If-Modified-Since is not consulted.
        case Cond::True:
            break;
    }
    auto range = r.header.Get("Range");
    // With the range cleared, a client whose partial copy is out of date gets the whole content
    // instead of a part that does not fit.
    if (!range.empty() && CheckIfRange(w, r, modified) == Cond::False) range.clear();
    return range;
}

struct ByteRange {
    int64_t start = 0;
    int64_t length = 0;
    // The end in the header is inclusive: start 0 and length 500 of 1000 bytes read "bytes
    // 0-499/1000".
    std::string ContentRange(int64_t size) const {
        return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
    }
};

const vq::Error ErrInvalidRange("invalid range");
const vq::Error ErrNoOverlap("invalid range: failed to overlap");

// An empty list means that the whole content is to be sent. Syntax errors and ranges beyond the
// end fail with different errors, because ServeContent answers them differently.
Result<std::vector<ByteRange>> ParseRange(std::string_view s, int64_t size) {
    std::vector<ByteRange> ranges;
    if (s.empty()) return ranges;
    if (!s.starts_with("bytes=")) return Fail(ErrInvalidRange);
    s.remove_prefix(6);
    bool noOverlap = false;
    for (;;) {
        auto comma = s.find(',');
        auto item = TrimBlanks(s.substr(0, comma));
        if (!item.empty()) {
            auto dash = item.find('-');
            if (dash == std::string_view::npos) return Fail(ErrInvalidRange);
            auto first = TrimBlanks(item.substr(0, dash));
            auto last = TrimBlanks(item.substr(dash + 1));
            ByteRange range;
            if (first.empty()) {
                if (last.empty() || last.front() == '-') return Fail(ErrInvalidRange);
                auto n = ParseInt64(last);
                if (!n || *n < 0) return Fail(ErrInvalidRange);
                // A suffix counts from the end: of 1000 bytes, "-200" starts at 800. One longer
                // than the content, such as "-5000", is cut to all 1000 bytes.
                int64_t suffix = std::min(*n, size);
                range.start = size - suffix;
                range.length = size - range.start;
                ranges.push_back(range);
            } else {
                auto start = ParseInt64(first);
                if (!start || *start < 0) return Fail(ErrInvalidRange);
                if (*start >= size) {
                    // Not yet a failure, since another range in the list may still lie within the
                    // content.
                    noOverlap = true;
                } else {
                    range.start = *start;
                    if (last.empty()) {
                        range.length = size - range.start;
                    } else {
                        auto end = ParseInt64(last);
                        if (!end || range.start > *end) return Fail(ErrInvalidRange);
                        // An end past the content is cut back: "900-5000" of 1000 bytes stops at
                        // 999 and has length 100.
                        int64_t stop = std::min(*end, size - 1);
                        range.length = stop - range.start + 1;
                    }
                    ranges.push_back(range);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        s.remove_prefix(comma + 1);
    }
    if (noOverlap && ranges.empty()) return Fail(ErrNoOverlap);
    return ranges;
}

// Copies `length` bytes from `offset`; false when the client went away or reading failed.
bool CopyRange(ResponseWriter& w, const Content& content, int64_t offset, int64_t length) {
    if (auto bytes = content.Bytes()) {
        // The clamp keeps substr from throwing for an offset outside the content; a length
        // reaching past the end is cut by substr itself.
        const auto start = static_cast<size_t>(std::clamp<int64_t>(offset, 0, content.Size()));
        return static_cast<bool>(w.Write(bytes->substr(start, static_cast<size_t>(length))));
    }
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(length, 64 * 1024));
    // Read into before it is written from: not cleared first.
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunk);
    while (length > 0) {
        auto want = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(chunk)));
        auto n = content.ReadAt(offset, buffer.get(), want);
        // A read of zero bytes while some are still due means the content ended early, for
        // instance a file that shrank. Without this test the loop would never finish.
        if (!n || *n == 0) return false;
        if (!w.Write(std::string_view(buffer.get(), *n))) return false;
        // A read may return less than was asked for, so the position moves by what really came.
        offset += static_cast<int64_t>(*n);
        length -= static_cast<int64_t>(*n);
    }
    return true;
}

std::string Extension(std::string_view name) {
    auto slash = name.rfind('/');
    // Only the last segment counts, so "a.d/file" has no extension; "x.tar.gz" gives ".gz".
    if (slash != std::string_view::npos) name = name.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return "";
    return std::string(name.substr(dot));
}

// "/a/b/" gives "b", while "/" is kept as it is instead of becoming empty.
std::string BaseName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (slash != std::string_view::npos && path.size() > 1) path = path.substr(slash + 1);
    return std::string(path);
}

// A redirect relative to the request's path, keeping its query.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string target) {
    if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
    w.Header().Set("Location", target);
    w.WriteHeader(301);
}

void FileError(ResponseWriter& w, const vq::Error& err) {
    if (Is(err, ErrNotExist)) return Error(w, "404 page not found", 404);
    if (Is(err, ErrPermission)) return Error(w, "403 Forbidden", 403);
    // Other errors get a fixed text, so their message, which may hold a path, does not reach the
    // client.
    Error(w, "500 Internal Server Error", 500);
}

void DirList(ResponseWriter& w, std::vector<FileInfo> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    std::string out =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& entry : entries) {
        auto name = entry.name + (entry.directory ? "/" : "");
        // The name is escaped twice in different ways: as a path for the link and as HTML for the
        // text shown.
        auto href = EscapePath(name);
        // A colon in the first segment would read as a scheme.
        auto colon = href.find(':');
        if (colon != std::string::npos && href.substr(0, colon).find('/') == std::string::npos) {
            href = "./" + href;
        }
        out += fmt::format("<a href=\"{}\">{}</a>\n", href, HTMLEscape(name));
    }
    out += "</pre>\n";
    (void)w.Write(out);
}

vq::Error ErrnoError(std::string_view op, const std::string& path, int err) {
    // ENOTDIR arises when a parent in the path is a plain file, so to a client the entry is just
    // as absent. Wrapping keeps the system's message while Is can still find ErrNotExist.
    if (err == ENOENT || err == ENOTDIR)
        return vq::Error::Wrapped(PathError(op, path, err).Message(), ErrNotExist);
    if (err == EACCES || err == EPERM)
        return vq::Error::Wrapped(PathError(op, path, err).Message(), ErrPermission);
    return PathError(op, path, err);
}

ModTime FromStat(const struct stat& st) {
    return SystemClock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

}  // namespace

std::string FormatHTTPDate(SystemClock::time_point time) {
    time_t seconds = SystemClock::to_time_t(time);
    tm utc;
    gmtime_r(&seconds, &utc);
    char buffer[64];
    // The day and month names follow the C library's locale. HTTP needs the English ones, so
    // LC_TIME has to stay at "C"; the parser below depends on it as well.
    strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return buffer;
}

std::optional<SystemClock::time_point> ParseHTTPDate(std::string_view text) {
    std::string s(text);
    for (const char* layout :
         {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        // Cleared for each layout, so fields set by a failed attempt do not leak into the next.
        tm parsed{};
        const char* end = strptime(s.c_str(), layout, &parsed);
        // Text left over after the date makes the layout fail.
        if (end == nullptr || *end != '\0') continue;
        // timegm reads the fields as UTC, where mktime would apply the local time zone.
        return SystemClock::from_time_t(timegm(&parsed));
    }
    return std::nullopt;
}

Result<size_t> StringContent::ReadAt(int64_t offset, char* buffer, size_t size) const {
    // The sign is tested before the cast, which would turn a negative offset into a huge one. At
    // or past the end the result is zero bytes, not an error.
    if (offset < 0 || static_cast<size_t>(offset) >= data_.size()) return 0;
    size_t n = std::min(size, data_.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, data_.data() + offset, n);
    return n;
}

Result<std::unique_ptr<FileContent>> FileContent::Open(const std::string& path) {
    // Non-blocking, so a FIFO put where a file should be cannot hang the request; only regular
    // files are content (a directory would read as an empty body).
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Fail(ErrnoError("open", path, errno));
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err != 0) {
        ::close(fd);
        // Uses the saved err, since close may have changed errno. No FileContent exists yet on
        // this path, so the descriptor has to be closed by hand.
        return Fail(ErrnoError("open", path, err));
    }
    return std::unique_ptr<FileContent>(new FileContent(fd, path, st.st_size, FromStat(st)));
}

FileContent::~FileContent() {
    ::close(fd_);
}

Result<size_t> FileContent::ReadAt(int64_t offset, char* buffer, size_t size) const {
    for (;;) {
        // pread takes its offset as an argument and leaves the descriptor's own position alone, so
        // ranges can be read in any order.
        auto n = ::pread(fd_, buffer, size, offset);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Fail(PathError("read", path_, errno));
    }
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, ModTime modified,
                  const Content& content) {
    // Set before the preconditions are checked, so that a 412 or 304 answer can carry it too.
    SetLastModified(w, modified);
    auto rangeHeader = CheckPreconditions(w, r, modified);
    // No value means the answer has already been sent; an empty string means to go on without a
    // range.
    if (!rangeHeader) return;
    std::string type;
    if (!w.Header().Has("Content-Type")) {
        type = TypeByExtension(Extension(name));
        if (type.empty()) {
            char head[512];
            auto n = content.ReadAt(0, head, sizeof head);
            // If the read fails, the type is detected from empty text and the request goes on.
            type = DetectContentType(std::string_view(head, n ? *n : 0));
        }
        w.Header().Set("Content-Type", type);
    } else {
        type = w.Header().Get("Content-Type");
    }
    int64_t size = content.Size();
    auto ranges = ParseRange(*rangeHeader, size);
    if (!ranges) {
        if (Is(ranges.error(), ErrNoOverlap) && size == 0) {
            // Clients that ask every answer for a range get an empty file whole.
            ranges = std::vector<ByteRange>();
        } else {
            if (Is(ranges.error(), ErrNoOverlap)) {
                w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
            }
            Error(w, ranges.error().Message(), 416);
            return;
        }
    }
    int64_t total = 0;
    // For example, "bytes=0-,0-" on 1000 bytes adds up to 2000.
    for (const auto& range : *ranges) total += range.length;
    // Ranges that add up to more than the file are served as the whole file.
    if (total > size) ranges->clear();

    int status = 200;
    int64_t sendSize = size;
    std::string boundary;
    std::vector<std::string> partHeads;
    if (ranges->size() == 1) {
        const auto& range = ranges->front();
        sendSize = range.length;
        status = 206;
        // A single range is sent as a plain body with its position in the header; the multipart
        // form is used only for several.
        w.Header().Set("Content-Range", range.ContentRange(size));
    } else if (ranges->size() > 1) {
        boundary = RandomHex(30);
        sendSize = 0;
        for (size_t i = 0; i < ranges->size(); ++i) {
            const auto& range = (*ranges)[i];
            // The heads are built before anything is sent, because Content-Length must count them.
            // Each but the first begins with the line break that ends the part before it.
            partHeads.push_back(
                fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n",
                            i == 0 ? "" : "\r\n", boundary, range.ContentRange(size), type));
            sendSize += static_cast<int64_t>(partHeads.back().size()) + range.length;
        }
        // The closing line is formatted again at the end of the body; both must stay the same or
        // the length will be wrong.
        sendSize += static_cast<int64_t>(fmt::format("\r\n--{}--\r\n", boundary).size());
        status = 206;
        // The part heads already hold the content's own type, which this replaces in the response
        // header.
        w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }
    w.Header().Set("Accept-Ranges", "bytes");
    if (w.Header().Get("Content-Encoding").empty()) {
        w.Header().Set("Content-Length", std::to_string(sendSize));
    }
    w.WriteHeader(status);
    // HEAD gets the same status and headers as GET, the length included, but no body.
    if (r.method == "HEAD") return;
    if (ranges->empty()) {
        CopyRange(w, content, 0, size);
        return;
    }
    if (ranges->size() == 1) {
        CopyRange(w, content, ranges->front().start, ranges->front().length);
        return;
    }
    for (size_t i = 0; i < ranges->size(); ++i) {
        if (!w.Write(partHeads[i])) return;
        // The status has been sent by now, so a failure can only cut the body short.
        if (!CopyRange(w, content, (*ranges)[i].start, (*ranges)[i].length)) return;
    }
    (void)w.Write(fmt::format("\r\n--{}--\r\n", boundary));
}

// The map holds views, so the bytes must outlive this object. Keys need a leading "/", as the
// lookups below search for "/"-led prefixes.
MemoryFS::MemoryFS(std::map<std::string, std::string_view> files) : files_(std::move(files)) {}

Result<FileInfo> MemoryFS::Stat(const std::string& path) const {
    if (auto it = files_.find(path); it != files_.end()) {
        FileInfo info;
        info.name = BaseName(path);
        info.size = static_cast<int64_t>(it->second.size());
        return info;
    }
    // The root already ends in a slash; adding one would search for "//" and find nothing.
    auto prefix = path == "/" ? path : path + "/";
    // Directories are not stored. The first key not below the prefix shows whether one exists: if
    // any key begins with the prefix, this one does.
    auto it = files_.lower_bound(prefix);
    if (it != files_.end() && it->first.starts_with(prefix)) {
        FileInfo info;
        info.name = BaseName(path);
        info.directory = true;
        return info;
    }
    return Fail(vq::Error::Wrapped(fmt::format("open {}: file does not exist", path), ErrNotExist));
}

Result<std::vector<FileInfo>> MemoryFS::ReadDir(const std::string& path) const {
    auto prefix = path == "/" ? path : path + "/";
    std::vector<FileInfo> entries;
    std::set<std::string> seen;
    // Keys are sorted, so those sharing the prefix stand together and the loop can end at the
    // first that differs.
    for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix);
         ++it) {
        auto rest = std::string_view(it->first).substr(prefix.size());
        auto slash = rest.find('/');
        auto name = std::string(rest.substr(0, slash));
        // "/css/a.css" and "/css/b.css" both yield "css" at the root, which is listed once.
        if (name.empty() || !seen.insert(name).second) continue;
        FileInfo info;
        info.name = name;
        info.directory = slash != std::string_view::npos;
        if (!info.directory) info.size = static_cast<int64_t>(it->second.size());
        entries.push_back(std::move(info));
    }
    // An unknown directory gives an empty list, not an error; FileServer calls Stat first.
    return entries;
}

Result<std::unique_ptr<Content>> MemoryFS::Open(const std::string& path) const {
    auto it = files_.find(path);
    if (it == files_.end()) {
        return Fail(
            vq::Error::Wrapped(fmt::format("open {}: file does not exist", path), ErrNotExist));
    }
    return std::unique_ptr<Content>(std::make_unique<StringContent>(it->second));
}

Result<FileInfo> DirFS::Stat(const std::string& path) const {
    // Plain joining: path must begin with "/" and already be cleaned, which FileServer does with
    // CleanPath.
    auto full = root_ + path;
    struct stat st;
    if (::stat(full.c_str(), &st) != 0) return Fail(ErrnoError("stat", full, errno));
    return FileInfo{.name = BaseName(path),
                    .directory = S_ISDIR(st.st_mode),
                    .size = st.st_size,
                    .modified = FromStat(st)};
}

Result<std::vector<FileInfo>> DirFS::ReadDir(const std::string& path) const {
    auto full = root_ + path;
    DIR* dir = ::opendir(full.c_str());
    if (!dir) return Fail(ErrnoError("open", full, errno));
    std::vector<FileInfo> entries;
    while (auto* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // Flags of 0 follow symbolic links, so a link is listed as its target. A dangling link, or
        // an entry removed since it was read, is left out.
        if (fstatat(dirfd(dir), entry->d_name, &st, 0) != 0) continue;
        entries.push_back(FileInfo{.name = name,
                                   .directory = S_ISDIR(st.st_mode),
                                   .size = st.st_size,
                                   .modified = FromStat(st)});
    }
    ::closedir(dir);
    return entries;
}

Result<std::unique_ptr<Content>> DirFS::Open(const std::string& path) const {
    auto file = TRY(FileContent::Open(root_ + path));
    return std::unique_ptr<Content>(std::move(file));
}

Handler FileServer(std::shared_ptr<const FileSystem> fs) {
    return [fs = std::move(fs)](ResponseWriter& w, Request& r) {
        std::string url = r.path;
        if (url.empty() || url.front() != '/') url = "/" + url;
        // Sends "/docs/index.html" to "/docs/", so that the page has one address.
        if (url.ends_with("/index.html")) return LocalRedirect(w, r, "./");
        auto name = CleanPath(url);
        auto info = fs->Stat(name);
        if (!info) return FileError(w, info.error());
        // "/docs" goes to "docs/". Without the final slash a browser would resolve the listing's
        // relative links against the parent directory.
        if (info->directory && !url.ends_with('/')) return LocalRedirect(w, r, BaseName(url) + "/");
        // For "/a.txt/" the target "../a.txt" leads back to "/a.txt".
        if (!info->directory && url.ends_with('/'))
            return LocalRedirect(w, r, "../" + BaseName(url));
        if (info->directory) {
            auto index = (name == "/" ? "" : name) + "/index.html";
            // A missing index is no error: info stays a directory and the listing below is sent.
            if (auto indexInfo = fs->Stat(index); indexInfo && !indexInfo->directory) {
                name = index;
                info = std::move(indexInfo);
            }
        }
        if (info->directory) {
            if (CheckIfModifiedSince(r, info->modified) == Cond::False) return WriteNotModified(w);
            SetLastModified(w, info->modified);
            auto entries = fs->ReadDir(name);
            if (!entries) return Error(w, "Error reading directory", 500);
            return DirList(w, std::move(*entries));
        }
        auto content = fs->Open(name);
        // Opening can still fail after a good Stat, for example when the file may not be read or
        // has just been removed.
        if (!content) return FileError(w, content.error());
        // The name comes from info, so a directory served through its index gets its type from
        // "index.html".
        ServeContent(w, r, info->name, info->modified, **content);
    };
}

// Sends from the descriptor's current position to its end and does not close it; that stays with
// the caller.
void WriteFileBody(ResponseWriter& w, int fd) {
    if (w.BodyDiscarded()) return;
    std::vector<char> buffer(256 << 10);
    for (;;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // The end of the file and a read error both simply end the body.
        if (n <= 0) return;
        if (!w.Write(std::string_view(buffer.data(), static_cast<size_t>(n)))) return;
    }
}

}  // namespace vq::http
