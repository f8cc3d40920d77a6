/*
 * Gives handlers a request's body, form values, uploaded files, cookies and credentials. Body
 * bytes pass through Request::Read, which applies the size limit and charges the room held for the
 * body; ReadAll and the multipart parsing are built on it and so are bounded the same way.
 * parseForm runs its work once and keeps the body's values, the URL's values, the files and the
 * error, which the form accessors then share. The body is a stream that is consumed by reading, so
 * a handler either reads it or parses the form. Uploads too large for memory go to temporary files
 * that the destructor removes.
 */
#include "http/request.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "http/multipart.hpp"

namespace vq::http {

// Stored by Read when the body goes past its limit, and returned by the reads that follow.
const vq::Error ErrBodyTooLarge("request body too large");
const vq::Error ErrNotMultipart("request Content-Type isn't multipart/form-data");
const vq::Error ErrUploadStore("storing an uploaded file failed");
// The room did not come free in time although the request itself was still live.
const vq::Error ErrBodyRoom("http: no room for the request body");

namespace {

// Form bodies that are not bounded by a body limit are bounded by this much.
constexpr int64_t kMaxFormSize = 10 << 20;
// The file parts of a multipart form kept in memory when the caller names no other amount.
constexpr int64_t kFormFileMemory = 32 << 20;
// How long a read waits for room for the bytes it got: room comes back as other requests end,
// and a body that trickles while the room is full is not worth a thread for longer.
constexpr auto kBodyRoomWait = std::chrono::seconds(10);

// Serves a string held in memory. Once all of it is given out Read returns 0, which Request::Read
// takes as the end.
class StringBody : public BodyReader {
public:
    explicit StringBody(std::string data) : data_(std::move(data)) {}
    Result<size_t> Read(char* buffer, size_t size) override {
        size_t n = std::min(size, data_.size() - offset_);
        std::memcpy(buffer, data_.data() + offset_, n);
        offset_ += n;
        return n;
    }

private:
    std::string data_;
    size_t offset_ = 0;
};

// A failed system call of the upload's temporary file, marked as the server's failure.
vq::Error StoreError(std::string_view op, std::string_view path, int errnum) {
    return vq::Error::Wrapped(PathError(op, path, errnum).Message(), ErrUploadStore);
}

// write may take fewer bytes than asked, so the loop goes on with the rest and repeats an
// interrupted call. The descriptor stays open for the caller.
Result<void> WriteAllFd(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        auto n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(StoreError("write", path, errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Values already in `to` stay in front of the added ones of the same name; Form depends on this
// order.
void AppendValues(Values& to, const Values& from) {
    for (const auto& [name, list] : from) {
        auto& target = to[name];
        target.insert(target.end(), list.begin(), list.end());
    }
}

}  // namespace

// An empty tempPath means the content stayed in memory. Otherwise the file is read back, which
// works only while its request lives, as the destructor unlinks it.
Result<std::string> FormFile::ReadAll() const {
    if (tempPath.empty()) return content;
    int fd = ::open(tempPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", tempPath, errno));
    std::string out;
    char buffer[65536];
    for (;;) {
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may change errno.
            int err = errno;
            ::close(fd);
            return Fail(PathError("read", tempPath, err));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Request::Request() : body_(std::make_unique<StringBody>("")) {}

Request::~Request() {
    for (const auto& path : tempFiles_) ::unlink(path.c_str());
}

std::unique_ptr<Request> Request::Make(std::string_view method, std::string_view target,
                                       std::string body) {
    auto request = std::make_unique<Request>();
    request->method = std::string(method);
    request->target = std::string(target);
    auto question = target.find('?');
    auto rawPath = target.substr(0, question);
    if (question != std::string_view::npos)
        request->rawQuery = std::string(target.substr(question + 1));
    // A path that cannot be unescaped is taken as it was sent instead of failing.
    request->path = UnescapePath(rawPath).value_or(std::string(rawPath));
    // Kept only when escaping `path` again does not reproduce what was sent, so an empty rawPath
    // means that `path` alone is enough.
    if (EscapePath(request->path) != rawPath) request->rawPath = std::string(rawPath);
    request->host = "example.com";
    request->header.Set("Host", request->host);
    request->remoteAddr = "192.0.2.1:1234";
    request->contentLength = static_cast<int64_t>(body.size());
    request->body_ = std::make_unique<StringBody>(std::move(body));
    return request;
}

// Parsed on first use and kept. Errors are dropped here; parseForm parses the query again to
// report them.
const Values& Request::Query() {
    if (!query_) query_ = ParseQuery(rawQuery);
    return *query_;
}

// An absent parameter and an empty one both give "".
std::string Request::Param(std::string_view name) const {
    for (const auto& [key, value] : params_) {
        if (key == name) return value;
    }
    return "";
}

void Request::SetParam(std::string_view name, std::string value) {
    for (auto& [key, existing] : params_) {
        if (key == name) {
            existing = std::move(value);
            return;
        }
    }
    params_.emplace_back(std::string(name), std::move(value));
}

// Belongs before the first Read: the byte count, the end flag and a stored error are not reset for
// the new body.
void Request::SetBody(std::unique_ptr<BodyReader> body) {
    body_ = std::move(body);
}

// Counts from what was already read: after 100 bytes, a limit of 50 lets the body reach 150. A
// negative limit removes the bound, but an error that Read has stored stays.
void Request::SetBodyLimit(int64_t limit) {
    bodyLimit_ = limit < 0 ? -1 : bodyRead_ + limit;
}

void Request::HoldBodyRoom(Admission& room, ClientKey client) {
    room_ = room.Open(std::move(client));
    roomCap_ = room.Rule().perClient;
}

void Request::ReleaseBodyRoom() {
    room_.Release();
}

Result<void> Request::chargeBodyRoom(size_t bytes) {
    if (!room_) return {};
    // The charge stops at the cap: with a cap of 1000 and 900 held, 300 new bytes add 100 and
    // later ones nothing.
    const int64_t more = std::min(static_cast<int64_t>(bytes), roomCap_ - room_.Amount());
    // Tried without waiting first, so the timeout is set up only when the room is short.
    if (more <= 0 || room_.TryGrow(more)) return {};
    auto [waiting, done] = WithTimeout(ctx_, kBodyRoomWait);
    auto grown = room_.Grow(waiting, more);
    done();
    if (grown) return {};
    // A request that was itself cancelled reports its own error rather than the lack of room.
    return Fail(ctx_.Done() ? ctx_.Err() : ErrBodyRoom);
}

// Bounds, charges and counts each chunk. An error is kept and returned again by later calls, and
// so is the end. A `size` of 0 returns 0 without the body having ended.
Result<size_t> Request::Read(char* buffer, size_t size) {
    if (bodyErr_) return Fail(bodyErr_);
    if (bodyDone_ || size == 0) return 0;
    if (bodyLimit_ >= 0) {
        // One byte past the limit tells a body that ends there from one that goes on.
        auto room = static_cast<size_t>(bodyLimit_ - bodyRead_) + 1;
        // With a limit of 10 and 8 bytes read, up to 3 are asked for. A body of exactly 10 gives
        // 2, and the next call asks for 1 and meets the end.
        size = std::min(size, room);
    }
    auto n = body_->Read(buffer, size);
    if (!n) {
        bodyErr_ = n.error();
        return n;
    }
    if (*n == 0) {
        bodyDone_ = true;
        return 0;
    }
    size_t within = *n;
    if (bodyLimit_ >= 0 && bodyRead_ + static_cast<int64_t>(*n) > bodyLimit_) {
        limitHit_ = true;
        bodyErr_ = ErrBodyTooLarge;
        // Bytes up to the limit are still delivered and the error waits for the next call: if all
        // 3 arrive in that example, 2 are returned.
        within = static_cast<size_t>(bodyLimit_ - bodyRead_);
    }
    // Charged for the bytes the client sent, as they come, not for what it declared.
    if (auto charged = chargeBodyRoom(within); !charged) {
        bodyErr_ = charged.error();
        return Fail(bodyErr_);
    }
    bodyRead_ += static_cast<int64_t>(within);
    // Nothing fitted under the limit, so the error is due now; a 0 would look like the end of the
    // body.
    if (within == 0) return Fail(bodyErr_);
    return within;
}

// The limit covers the bytes gathered by this call and is checked after each read, so a failure
// leaves the body partly consumed.
Result<std::string> Request::ReadAll(size_t limit) {
    std::string out;
    char buffer[16384];
    for (;;) {
        auto n = TRY(Read(buffer, sizeof buffer));
        if (n == 0) return out;
        // readFormBody recognises this failure by the start of its text, so the two must change
        // together.
        if (out.size() + n > limit) return Fail("http: body larger than {} bytes", limit);
        out.append(buffer, n);
    }
}

Result<void> Request::ParseForm() {
    return parseForm(kFormFileMemory);
}

// The type is checked on every call, but maxMemory has an effect only if the form has not been
// parsed yet.
Result<void> Request::ParseMultipartForm(int64_t maxMemory) {
    auto media = ParseMediaType(header.Get("Content-Type"));
    if (!media || media->type != "multipart/form-data") return Fail(ErrNotMultipart);
    return parseForm(maxMemory);
}

// Once this has returned, postForm_ and query_ both hold a value, even after an error.
// FormValueView, Form and PostForm ignore the error and dereference them on that ground.
Result<void> Request::parseForm(int64_t maxMemory) {
    if (!postForm_) {
        // Set before the body is read, so that a failed parse is not tried again on a body already
        // consumed.
        postForm_.emplace();
        vq::Error err;
        // With other methods the body is left unread for the handler.
        if (method == "POST" || method == "PUT" || method == "PATCH") {
            auto body = readFormBody(maxMemory);
            if (body) {
                *postForm_ = std::move(*body);
            } else {
                err = body.error();
                // What a handler may still look at is then only the URL's.
                files_.clear();
            }
        }
        std::string parseErr;
        query_ = ParseQuery(rawQuery, &parseErr);
        // An error in the body takes precedence over one in the query.
        if (!err && !parseErr.empty()) err = vq::Error(parseErr);
        formErr_ = err;
    }
    if (formErr_) return Fail(formErr_);
    return {};
}

Result<Values> Request::readFormBody(int64_t maxMemory) {
    auto media = ParseMediaType(header.Get("Content-Type"));
    if (media && media->type == "application/x-www-form-urlencoded") {
        size_t limit = kMaxFormSize;
        // Read enforces the request's own limit, so the default bound for forms is lifted.
        if (bodyLimit_ >= 0) limit = std::numeric_limits<size_t>::max();
        auto body = ReadAll(limit);
        if (!body) {
            if (body.error().Message().starts_with("http: body larger")) {
                return Fail("http: POST too large");
            }
            return Fail(body.error());
        }
        std::string parseErr;
        Values values = ParseQuery(*body, &parseErr);
        if (!parseErr.empty()) return Fail(vq::Error(parseErr));
        return values;
    }
    if (media && media->type == "multipart/form-data") {
        auto boundary = media->params.find("boundary");
        if (boundary == media->params.end() || boundary->second.empty()) {
            return Fail("no multipart boundary param in Content-Type");
        }
        return readMultipart(boundary->second, maxMemory);
    }
    // Fields sent any other way cannot be read: acting on them as absent would store empty
    // values over whatever the form was meant to change.
    char probe;
    // One byte tells an empty body from one with content; an empty body passes whatever its type.
    if (TRY(Read(&probe, 1)) == 0) return Values{};
    if (!media) return Fail(media.error());
    return Fail("http: form body of type {} cannot be read", Quote(media->type));
}

// Returns the plain values and puts the files into files_ as each one is complete. On an error
// parseForm clears files_ again.
Result<Values> Request::readMultipart(const std::string& boundary, int64_t maxMemory) {
    MultipartReader reader([this](char* b, size_t n) { return Read(b, n); }, boundary);
    // Values may take 10 MiB beyond maxMemory, and files kept in memory draw on the same budget.
    // With maxMemory at 32 MiB it starts at 42 MiB; a 30 MiB file then leaves 12 MiB for values
    // and 2 MiB for further files in memory.
    int64_t valueBudget = maxMemory + (10 << 20);
    int64_t memoryBudget = maxMemory;
    Values values;
    std::vector<char> chunk(32 * 1024);
    for (;;) {
        auto part = TRY(reader.NextPart());
        if (!part) break;
        auto name = PartFormName(*part);
        // The content of an unnamed part is skipped by the next NextPart call.
        if (name.empty()) continue;
        auto filename = PartFileName(*part);
        if (filename.empty()) {
            std::string value;
            for (;;) {
                auto n = TRY(reader.ReadPart(chunk.data(), chunk.size()));
                if (n == 0) break;
                if (static_cast<int64_t>(value.size() + n) > valueBudget)
                    return Fail(ErrMessageTooLarge);
                value.append(chunk.data(), n);
            }
            valueBudget -= static_cast<int64_t>(value.size());
            values[name].push_back(std::move(value));
            continue;
        }
        FormFile file;
        file.filename = filename;
        file.header = *part;
        int fd = -1;
        for (;;) {
            auto n = TRY(reader.ReadPart(chunk.data(), chunk.size()));
            if (n == 0) break;
            file.size += static_cast<int64_t>(n);
            // The size includes the chunk just read, so a file moves to disk before it would
            // exceed the budget. Once there it stays, whatever its final size.
            if (fd < 0 && file.size <= memoryBudget) {
                file.content.append(chunk.data(), n);
                continue;
            }
            if (fd < 0) {
                auto path = (std::filesystem::temp_directory_path() / "multipart-XXXXXX").string();
                // mkostemp fills in the X's in place, so `path` names the created file only after
                // this call.
                fd = ::mkostemp(path.data(), O_CLOEXEC);
                if (fd < 0) return Fail(StoreError("open", path, errno));
                // Recorded before the first write, so that the request knows the file even if
                // storing its content fails.
                AddTempFile(path);
                file.tempPath = path;
                // The bytes gathered in memory go out first; the current chunk follows below,
                // which keeps the file in order.
                TRY(WriteAllFd(fd, file.content, path));
                file.content.clear();
                file.content.shrink_to_fit();
            }
            if (auto written = WriteAllFd(fd, std::string_view(chunk.data(), n), file.tempPath);
                !written) {
                ::close(fd);
                return Fail(written.error());
            }
        }
        if (fd >= 0) {
            // A write the system deferred fails only here, and the file is then short.
            if (::close(fd) != 0) return Fail(StoreError("close", file.tempPath, errno));
        } else {
            // Only a file that stayed in memory uses up the budgets; one on disk costs neither.
            memoryBudget -= file.size;
            valueBudget -= file.size;
        }
        files_[name].push_back(std::move(file));
    }
    return values;
}

std::string Request::FormValue(std::string_view name) {
    return std::string(FormValueView(name));
}

// The view points into the values the request holds, so it must not outlive the request. An absent
// name and an empty value both give an empty view.
std::string_view Request::FormValueView(std::string_view name) {
    (void)ParseForm();
    // The body's values come before the URL's; neither is copied.
    const std::string key(name);
    for (const Values* values : {&*postForm_, &*query_}) {
        auto it = values->find(key);
        if (it != values->end() && !it->second.empty()) return it->second.front();
    }
    return {};
}

const Values& Request::Form() {
    if (!form_) {
        (void)ParseForm();
        // Copied once and kept. For body a=1 and query a=2 the name `a` holds 1, then 2.
        form_ = *postForm_;
        AppendValues(*form_, *query_);
    }
    return *form_;
}

const Values& Request::PostForm() {
    if (!postForm_) (void)ParseForm();
    return *postForm_;
}

// Does not parse by itself: until the form has been parsed, each name gives the shared empty list,
// which exists so that a reference can be returned without a match.
const std::vector<FormFile>& Request::Files(std::string_view name) const {
    static const std::vector<FormFile> none;
    auto it = files_.find(name);
    return it == files_.end() ? none : it->second;
}

std::optional<http::Cookie> Request::Cookie(std::string_view name) const {
    auto cookies = ReadCookies(header, name);
    if (cookies.empty()) return std::nullopt;
    return cookies.front();
}

std::vector<http::Cookie> Request::Cookies() const {
    return ReadCookies(header);
}

std::optional<std::pair<std::string, std::string>> Request::BasicAuth() const {
    constexpr std::string_view prefix = "Basic ";
    const std::string value = header.Get("Authorization");
    if (!value.starts_with(prefix)) return std::nullopt;
    auto decoded = base64::Decode(std::string_view(value).substr(prefix.size()));
    if (!decoded) return std::nullopt;
    // Split at the first colon, so the second half may contain more of them: "user:a:b" gives
    // "user" and "a:b".
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::pair{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

}  // namespace vq::http
