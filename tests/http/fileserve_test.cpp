/*
 * Drives the static file handler through types, redirects, listings, byte ranges and conditional
 * requests. Get and the serve lambda call the code in process and read a recorder, while the range
 * test mainly goes through a real server and curl, so that the bytes on the wire are compared. A
 * memory tree serves the cases without file times, and a temporary directory with a fixed file
 * time those that depend on dates. The last tests cover date parsing and which files may be
 * opened.
 */
#include "http/fileserve.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include "support/process.hpp"
#include "test_server.hpp"

namespace vq::http {
namespace {

using testing::Curl;

const std::string kScript = "console.log('hello');\n";
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0');

// The map holds views, not copies, so text is static and its bytes stay after the return. The logo
// has no extension, which leaves its first bytes to tell the type, and a:b holds a colon for the
// sake of the listing's link.
std::shared_ptr<MemoryFS> Assets() {
    static const std::string text = "0123456789abcdefghij";
    return std::make_shared<MemoryFS>(std::map<std::string, std::string_view>{
        {"/assets/app.js", kScript},
        {"/assets/css/main.css", "body{}"},
        {"/assets/favicon.svg", "<svg/>"},
        {"/assets/logo", kPNG},
        {"/assets/text.txt", text},
        {"/assets/docs/index.html", "<p>docs</p>"},
        {"/assets/a:b/x", "colon"},
    });
}

struct Answer {
    int status;
    std::string body;
    Header header;
};

Answer Get(const Handler& handler, std::string_view target,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto request = Request::Make("GET", target);
    for (const auto& [k, v] : headers) request->header.Set(k, v);
    ResponseRecorder w;
    handler(w, *request);
    return {w.code(), w.body(), w.sentHeader()};
}

TEST(HttpFileServer, ServesTheTreeWithTypesRedirectsAndListings) {
    auto handler = FileServer(Assets());
    auto js = Get(handler, "/assets/app.js");
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.body, kScript);
    EXPECT_EQ(js.header.Get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(js.header.Get("Content-Length"), std::to_string(kScript.size()));
    EXPECT_FALSE(js.header.Has("Last-Modified"));
    EXPECT_FALSE(js.header.Has("ETag"));
    EXPECT_FALSE(js.header.Has("Cache-Control"));
    EXPECT_EQ(Get(handler, "/assets/css/main.css").header.Get("Content-Type"),
              "text/css; charset=utf-8");
    EXPECT_EQ(Get(handler, "/assets/favicon.svg").header.Get("Content-Type"), "image/svg+xml");
    EXPECT_EQ(Get(handler, "/assets/logo").header.Get("Content-Type"), "image/png");  // sniffed
    EXPECT_EQ(Get(handler, "/assets/css/../app.js").body, kScript);

    // Locations are relative to the requested path: "css/" from /assets/css leads to /assets/css/,
    // and "../app.js" from /assets/app.js/ leads back to /assets/app.js. A directory needs its
    // slash so that relative links in it resolve below it.
    struct Case {
        std::string target;
        int status;
        std::string location;
    } redirects[] = {
        {"/assets/css", 301, "css/"},
        {"/assets/css?v=1", 301, "css/?v=1"},
        {"/assets/app.js/", 301, "../app.js"},
        {"/assets/docs/index.html", 301, "./"},
    };
    for (const auto& c : redirects) {
        auto answer = Get(handler, c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(answer.header.Get("Location"), c.location) << c.target;
    }
    EXPECT_EQ(Get(handler, "/assets/docs/").body, "<p>docs</p>");
    auto listing = Get(handler, "/assets/");
    EXPECT_EQ(listing.header.Get("Content-Type"), "text/html; charset=utf-8");
    // Names come sorted, directories with a slash. The link to a:b/ starts with ./ because a
    // browser would otherwise read "a:" as a URL scheme.
    EXPECT_EQ(
        listing.body,
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
        "<a href=\"./a:b/\">a:b/</a>\n<a href=\"app.js\">app.js</a>\n<a href=\"css/\">css/</a>\n"
        "<a href=\"docs/\">docs/</a>\n<a href=\"favicon.svg\">favicon.svg</a>\n"
        "<a href=\"logo\">logo</a>\n<a href=\"text.txt\">text.txt</a>\n</pre>\n");
    auto missing = Get(handler, "/assets/nope.js");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST(HttpFileServer, HonoursRangesOverARealConnection) {
    testing::TestServer server(FileServer(Assets()));
    auto url = server.URL("/assets/text.txt");
    auto one = Curl({"-i", "-r", "2-5", url});
    EXPECT_NE(one.out.find("HTTP/1.1 206 Partial Content\r\n"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("Content-Range: bytes 2-5/20\r\n"), std::string::npos);
    EXPECT_TRUE(one.out.ends_with("\r\n\r\n2345"));
    // A range without a start counts from the end, so -3 gives the last three bytes; one without
    // an end runs to the last byte, so 18- gives bytes 18 and 19 of 20.
    EXPECT_TRUE(Curl({"-r", "-3", url}).out == "hij");
    EXPECT_TRUE(Curl({"-r", "18-", url}).out == "ij");

    auto several = Curl({"-i", "-r", "0-1,10-11", url});
    auto at = several.out.find("boundary=");
    ASSERT_NE(at, std::string::npos) << several.out;
    // The boundary cannot be known beforehand, so it is read from the response and used to build
    // the expected body; the 9 skips "boundary=".
    auto boundary = several.out.substr(at + 9, 60);
    EXPECT_NE(several.out.find("Content-Type: multipart/byteranges; boundary=" + boundary),
              std::string::npos);
    auto body = several.out.substr(several.out.find("\r\n\r\n") + 4);
    EXPECT_EQ(
        body,
        "--" + boundary +
            "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
            "\r\n--" +
            boundary +
            "\r\nContent-Range: bytes 10-11/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab"
            "\r\n--" +
            boundary + "--\r\n");
    // Content-Length has to cover the part headers and boundaries too, not just the four bytes of
    // content; stoul stops at the CR after the digits.
    auto length = std::stoul(several.out.substr(several.out.find("Content-Length: ") + 16));
    EXPECT_EQ(length, body.size());

    // A range that starts past the end is answered with the real size, so the client can ask
    // again; one whose end lies before its start gets 416 as well.
    auto beyond = Curl({"-i", "-r", "30-40", url});
    EXPECT_NE(beyond.out.find("HTTP/1.1 416 Requested Range Not Satisfiable\r\n"),
              std::string::npos)
        << beyond.out;
    EXPECT_NE(beyond.out.find("Content-Range: bytes */20\r\n"), std::string::npos);
    auto invalid = Get(FileServer(Assets()), "/assets/text.txt", {{"Range", "bytes=5-2"}});
    EXPECT_EQ(invalid.status, 416);
    EXPECT_EQ(invalid.body, "invalid range\n");
}

TEST(HttpServeContent, AnswersConditionalRequests) {
    vq::testing::TempDir dir;
    vq::testing::WriteFile(dir / "f.txt", "file content");
    // A fixed file time makes the dates below exact: HTTP dates have whole seconds, and 1700000000
    // is the second that modified spells out.
    utimbuf times{.actime = 1700000000, .modtime = 1700000000};
    ASSERT_EQ(utime((dir / "f.txt").c_str(), &times), 0);
    auto handler = FileServer(std::make_shared<DirFS>(dir.Path()));
    const std::string modified = "Tue, 14 Nov 2023 22:13:20 GMT";
    auto full = Get(handler, "/f.txt");
    EXPECT_EQ(full.header.Get("Last-Modified"), modified);
    EXPECT_EQ(full.body, "file content");
    auto same = Get(handler, "/f.txt", {{"If-Modified-Since", modified}});
    EXPECT_EQ(same.status, 304);
    EXPECT_EQ(same.body, "");
    EXPECT_FALSE(same.header.Has("Content-Type"));
    // One second decides: a copy from 22:13:19 is older than the file at 22:13:20, so the body is
    // sent again.
    EXPECT_EQ(
        Get(handler, "/f.txt", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}).status,
        200);
    EXPECT_EQ(
        Get(handler, "/f.txt", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}}).status,
        412);
    // If-Range with the current date honours the range, with an older one sends everything.
    auto ranged = Get(handler, "/f.txt", {{"Range", "bytes=0-3"}, {"If-Range", modified}});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, "file");
    auto stale = Get(handler, "/f.txt",
                     {{"Range", "bytes=0-3"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}});
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.body, "file content");

    // Entity tags the handler sets take part.
    StringContent content("tagged");
    // The tag is set before ServeContent runs, which takes it from the response header. No
    // modification time is passed, so tags alone decide.
    auto serve = [&](std::vector<std::pair<std::string, std::string>> headers) {
        auto request = Request::Make("GET", "/x.bin");
        for (const auto& [k, v] : headers) request->header.Set(k, v);
        ResponseRecorder w;
        w.Header().Set("Etag", "\"v1\"");
        ServeContent(w, *request, "x.bin", std::nullopt, content);
        return std::pair(w.code(), w.body());
    };
    // If-None-Match takes a list and compares weakly, so W/"v1" matches "v1".
    EXPECT_EQ(serve({{"If-None-Match", "\"v0\", W/\"v1\""}}).first, 304);
    EXPECT_EQ(serve({{"If-None-Match", "\"v0\""}}).first, 200);
    EXPECT_EQ(serve({{"If-Match", "\"v0\""}}).first, 412);
    // If-Range keeps a client from joining pieces of different versions: with the current tag
    // bytes 0 to 2 come back, with another the whole content.
    EXPECT_EQ(serve({{"Range", "bytes=0-2"}, {"If-Range", "\"v1\""}}),
              std::pair(206, std::string("tag")));
    EXPECT_EQ(serve({{"Range", "bytes=0-2"}, {"If-Range", "\"v2\""}}),
              std::pair(200, std::string("tagged")));
}

TEST(HttpServeContent, ParsesAndFormatsHTTPDates) {
    // The three forms name the same second, and the first is the one written. The two-digit year
    // 94 has to become 1994, and the last form pads the day with a space.
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
        auto parsed = ParseHTTPDate(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(FormatHTTPDate(*parsed), "Sun, 06 Nov 1994 08:49:37 GMT");
    }
    EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

}  // namespace
}  // namespace vq::http

namespace vq::http {
namespace {

// Opening a FIFO for reading normally blocks until a writer comes, and none does here, so Open has
// to refuse it without waiting. A directory can be opened for reading on POSIX systems, so a
// successful open alone is no proof of a regular file.
TEST(FileContentOpen, OnlyRegularFiles) {
    vq::testing::TempDir dir;
    vq::testing::WriteFile(dir / "file", "x");
    std::filesystem::create_directory(dir / "dir");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_TRUE(FileContent::Open(dir / "file"));
    EXPECT_FALSE(FileContent::Open(dir / "dir"));
    EXPECT_FALSE(FileContent::Open(dir / "fifo")) << "must not hang either";
}

}  // namespace
}  // namespace vq::http
