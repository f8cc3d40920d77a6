// A request as a handler sees it: the parsed head, a streaming body, form values, cookies,
// URL parameters set by the router, and a context that ends when the client goes away.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/admission.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "http/cookie.hpp"
#include "http/header.hpp"
#include "http/url.hpp"

namespace vq::http {

// "request body too large": reading past the limit a middleware set on the request.
extern const vq::Error ErrBodyTooLarge;
// "request Content-Type isn't multipart/form-data".
extern const vq::Error ErrNotMultipart;
// "storing an uploaded file failed": the server's own failure (a full disk) while it set a
// file part aside, under the system's error.
extern const vq::Error ErrUploadStore;

// "http: no room for the request body": the room that bodies held in memory share stayed
// full while this one waited for its next bytes' share.
extern const vq::Error ErrBodyRoom;

// Where a request's body comes from; 0 bytes read means the body has ended.
class BodyReader {
public:
    virtual ~BodyReader() = default;
    virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

// A file part of a multipart form: small ones in memory, the rest in a temporary file that
// lives as long as the request.
struct FormFile {
    std::string filename;
    Header header;
    int64_t size = 0;
    std::string content;   // when in memory
    std::string tempPath;  // when on disk

    // The whole file.
    Result<std::string> ReadAll() const;
};

class Request {
public:
    Request();
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // A request built in memory, for tests of handlers: the target may carry a query.
    static std::unique_ptr<Request> Make(std::string_view method, std::string_view target,
                                         std::string body = {});

    std::string method;
    std::string target;   // as the client sent it ("/a%2Fb?x=1")
    std::string path;     // decoded ("/a/b")
    std::string rawPath;  // as sent, when that differs from the standard escaping of `path`
    std::string rawQuery;
    int protoMajor = 1;
    int protoMinor = 1;
    Header header;
    std::string host;
    std::string remoteAddr;     // "ip:port" of the peer
    int64_t contentLength = 0;  // -1 when unknown (chunked)

    // Ends when the client disconnects, the server shuts down or the handler returns.
    const vq::Context& Context() const { return ctx_; }
    void SetContext(vq::Context ctx) { ctx_ = std::move(ctx); }

    // The path the router matches: the escaped form when it differs from the standard one.
    const std::string& RoutingPath() const { return rawPath.empty() ? path : rawPath; }

    // The query, parsed once.
    const Values& Query();

    // URL parameters of the matched route ("repo" of "/{repo}/issues"; "*" for the rest).
    std::string Param(std::string_view name) const;
    void SetParam(std::string_view name, std::string value);

    // Reads up to `size` body bytes; 0 at the end of the body. Past the body limit this fails
    // with ErrBodyTooLarge (after returning the bytes within the limit).
    Result<size_t> Read(char* buffer, size_t size);
    // The rest of the body, failing when it holds more than `limit` bytes.
    Result<std::string> ReadAll(size_t limit);
    // At most `limit` bytes of body may be read; below 0: no limit.
    void SetBodyLimit(int64_t limit);
    bool BodyLimitHit() const { return limitHit_; }
    // From now on every body byte read is charged to `room` for `client` (its unit is
    // bytes), until ReleaseBodyRoom or the end of the request: a read whose bytes find no room
    // waits for it a while, and then fails with ErrBodyRoom.
    // At most the rule's share of a client is charged for one request: a body larger than that
    // (an upload on a site without an upload limit) goes to files, and charging it all would
    // wait for room the rule never gives.
    void HoldBodyRoom(Admission& room, ClientKey client);
    void ReleaseBodyRoom();
    // Charges bytes a handler holds beyond those it read (a body it decoded) to the same room.
    Result<void> ChargeBodyRoom(size_t bytes) { return chargeBodyRoom(bytes); }
    void SetBody(std::unique_ptr<BodyReader> body);

    // Parses the query and, for POST, PUT and PATCH, the body: URL-encoded or
    // multipart/form-data. A non-empty body of another type, or of none, fails, and so does
    // every later call; the form then holds only the query's values. The first call decides.
    Result<void> ParseForm();
    // ParseForm for a multipart/form-data body (ErrNotMultipart for another type), keeping at
    // most `maxMemory` bytes of file parts in memory and the rest in temporary files.
    Result<void> ParseMultipartForm(int64_t maxMemory);
    // The first value of the name, from the body and then from the query; empty when the form
    // cannot be read.
    std::string FormValue(std::string_view name);
    // FormValue without the copy, valid while the request lives.
    std::string_view FormValueView(std::string_view name);
    // The body's values followed by the query's, merged into a copy on the first call.
    const Values& Form();
    const Values& PostForm();
    // The file parts of a name, in the order they were sent; empty when there are none.
    const std::vector<FormFile>& Files(std::string_view name) const;

    // The first cookie of the name.
    std::optional<http::Cookie> Cookie(std::string_view name) const;
    std::vector<http::Cookie> Cookies() const;

    // The user name and password of a Basic `Authorization` header; nullopt when the header
    // is missing or malformed.
    std::optional<std::pair<std::string, std::string>> BasicAuth() const;

    // A slot for values middleware hands to handlers (the signed-in user, for one).
    void SetValue(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
    template <class T>
    const T* Value(std::string_view key) const {
        auto it = values_.find(key);
        return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
    }

    // Whether the whole body has been read.
    bool BodyDone() const { return bodyDone_; }

    // Temporary files made for this request, removed when it is destroyed.
    void AddTempFile(std::string path) { tempFiles_.push_back(std::move(path)); }

private:
    Result<void> parseForm(int64_t maxMemory);
    Result<void> chargeBodyRoom(size_t bytes);
    Result<Values> readFormBody(int64_t maxMemory);
    Result<Values> readMultipart(const std::string& boundary, int64_t maxMemory);

    vq::Context ctx_ = vq::Context::Background();
    std::unique_ptr<BodyReader> body_;
    Admission::Holding room_;
    int64_t roomCap_ = 0;
    int64_t bodyLimit_ = -1;
    int64_t bodyRead_ = 0;
    bool limitHit_ = false;
    bool bodyDone_ = false;
    vq::Error bodyErr_;
    std::optional<Values> query_;
    std::optional<Values> form_;
    std::optional<Values> postForm_;
    std::map<std::string, std::vector<FormFile>, std::less<>> files_;
    vq::Error formErr_;
    std::vector<std::pair<std::string, std::string>> params_;
    std::map<std::string, std::any, std::less<>> values_;
    std::vector<std::string> tempFiles_;
};

}  // namespace vq::http
