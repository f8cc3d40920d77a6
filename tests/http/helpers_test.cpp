/*
 * Feeds literal bytes to the HTTP building blocks and compares the exact strings, counts and
 * errors that come out. Requests are built in memory with Request::Make, given their headers by
 * hand and then parsed; responses go into a ResponseRecorder, whose code, body and sent headers
 * are read back. The form tests rest on one contract: the readers may be called in different
 * orders, and again, and give the same answer, with body values ahead of query values. The
 * body-room test starts a second thread, because a read there has to block until another request
 * gives room back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "http/json.hpp"
#include "http/multipart.hpp"
#include "http/respond.hpp"
#include "http/sniff.hpp"
#include "http/url.hpp"
#include "support/wait.hpp"

namespace vq::http {
namespace {

TEST(HttpQuery, EscapesAndEncodes) {
    // A space becomes %20 rather than a plus sign, and a non-ASCII letter is escaped byte by byte:
    // é is two bytes in UTF-8, hence %C3%A9.
    EXPECT_EQ(queryEscape("a b+c/d-_.~é"), "a%20b%2Bc%2Fd-_.~%C3%A9");
    // Keys come out sorted, whatever order they are given in, while the values of one key keep
    // theirs. A key with no values, like m, writes nothing at all, not even "m=".
    EXPECT_EQ(encodeQuery({{"z", {"1"}}, {"a b", {"x y", "&"}}, {"m", {}}}),
              "a%20b=x%20y&a%20b=%26&z=1");
    EXPECT_EQ(encodeQuery({}), "");
    std::string err;
    // A broken pair costs only itself: the bad escape and the pair with a semicolon are dropped
    // and reported through err, while the pairs around them are kept. A name without "=" counts as
    // present with one empty value.
    auto values = ParseQuery("a=1&b=x+y%21&a=2&bad=%zz&semi=1;2&flag", &err);
    EXPECT_EQ(values["a"], (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(values["b"], std::vector<std::string>{"x y!"});
    EXPECT_EQ(values["flag"], std::vector<std::string>{""});
    EXPECT_FALSE(values.contains("bad"));
    EXPECT_FALSE(values.contains("semi"));
    EXPECT_FALSE(err.empty());
}

TEST(HttpHeader, NamesIgnoreCaseOnlyWhereTheyAreTokens) {
    Header h;
    h.Add("x-custom-thing", "1");
    h.Add("X-CUSTOM-THING", "2");
    // A space cannot occur in a header token, so this name is stored exactly as written and found
    // only in that exact spelling; the token names above match in any case.
    h.Add("bad name", "spaced");
    h.Add("Set-Cookie", "a=1");
    h.Set("content-type", "text/html");
    h.Set("Content-TYPE", "text/plain");
    h.Add("Evil", "a\r\nInjected: yes");
    EXPECT_EQ(h.Values("X-Custom-Thing"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(h.Count("x-custom-THING"), 2u);
    EXPECT_EQ(h.View("Content-Type"), "text/plain");
    EXPECT_EQ(h.Count("Content-Type"), 1u);
    EXPECT_EQ(h.Get("bad name"), "spaced");
    EXPECT_FALSE(h.Has("Bad name"));
    EXPECT_FALSE(h.Has("X-Custom-Thin"));
    EXPECT_EQ(h.Get("Missing"), "");

    // Set replaces both values added earlier, not just the first.
    h.Set("x-custom-thing", "3");
    EXPECT_EQ(h.Values("X-Custom-Thing"), std::vector<std::string>{"3"});
    std::string wire;
    // Fields are written sorted by name, not in the order they were added. CR and LF in a value
    // each become a space, hence the two spaces after "a", so a value cannot start a header line
    // of its own. The field "bad name" is held and can be looked up, but it is left off the wire.
    h.Write(wire);
    EXPECT_EQ(wire,
              "Content-Type: text/plain\r\nEvil: a  Injected: yes\r\nSet-Cookie: a=1\r\n"
              "X-Custom-Thing: 3\r\n");
    h.Del("SET-COOKIE");
    h.Del("bad name");
    EXPECT_FALSE(h.Has("Set-Cookie"));
    EXPECT_FALSE(h.Has("bad name"));
    EXPECT_EQ(h.Count("Evil"), 1u);
}

TEST(HttpCookies, ReadsTheFirstOfANameAndWritesAttributesInOrder) {
    auto request = Request::Make("GET", "/");
    request->header.Add("Cookie", "session=abc; theme=dark; session=second");
    // A second Cookie header is searched as well as the first. The pair with a space in its name
    // does not stop the pairs after it from being read, and the quotes around a value are not part
    // of it.
    request->header.Add("Cookie", "bad name=1; quoted=\"q v\"; empty=");
    EXPECT_EQ(request->Cookie("session")->value, "abc");
    EXPECT_EQ(request->Cookie("theme")->value, "dark");
    EXPECT_EQ(request->Cookie("empty")->value, "");
    // An absent cookie gives a false result, which a handler can tell from a cookie that is
    // present with an empty value, such as "empty" above.
    EXPECT_FALSE(request->Cookie("missing"));
    EXPECT_EQ(request->Cookie("quoted")->value, "q v");

    Cookie session{.name = "session",
                   .value = std::string(64, 'f'),
                   .path = "/",
                   .domain = "",
                   .maxAge = 2592000,
                   .httpOnly = true,
                   .secure = true,
                   .sameSite = SameSite::Lax};
    EXPECT_EQ(CookieString(session),
              "session=" + std::string(64, 'f') +
                  "; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=Lax");
    session.value = "";
    // A negative maxAge is written as Max-Age=0, which tells the browser to drop the cookie. A
    // maxAge of 0 means something else here: the attribute is left out, as the theme cookie below
    // shows.
    session.maxAge = -1;
    session.secure = false;
    EXPECT_EQ(CookieString(session), "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
    ResponseRecorder w;
    SetCookie(w, session);
    // Attributes left at empty, zero, false or Default are not written, so only the name and value
    // remain. The space in the value is what makes it quoted.
    SetCookie(w, Cookie{.name = "theme",
                        .value = "a b",
                        .path = "",
                        .domain = "",
                        .maxAge = 0,
                        .httpOnly = false,
                        .secure = false,
                        .sameSite = SameSite::Default});
    // SetCookie adds a header line per cookie; if it replaced the line, the session cookie would
    // be lost here.
    EXPECT_EQ(w.Header().Values("Set-Cookie").size(), 2u);
    EXPECT_EQ(w.Header().Values("Set-Cookie")[1], "theme=\"a b\"");
}

TEST(HttpRespond, PlainTextErrorsCarryTheirHeaders) {
    ResponseRecorder w;
    // A length set for some other body would be wrong for the error text, so Error has to remove
    // it before the headers are sent.
    w.Header().Set("Content-Length", "99");
    Error(w, "Not found", 404);
    EXPECT_EQ(w.code(), 404);
    EXPECT_EQ(w.body(), "Not found\n");
    EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.sentHeader().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.sentHeader().Has("Content-Length"));
}

TEST(HttpRespond, RedirectsToCleanAbsolutePaths) {
    // The table covers how a target becomes a Location. A relative target is resolved against the
    // directory of the request path: "7?tab=x" asked from /repo/issues/new gives
    // /repo/issues/7?tab=x. Dot segments and double slashes are cleaned in the path but not in the
    // query, and a full URL with a scheme is passed through unchanged. Only the GET cases get a
    // small HTML body, where the link is HTML-escaped even though the Location header is not.
    struct Case {
        std::string method, from, to, location, body;
    } cases[] = {
        {"GET", "/repo/issues/new", "/repo/issues/7", "/repo/issues/7",
         "<a href=\"/repo/issues/7\">Found</a>.\n\n"},
        {"POST", "/repo/issues/new", "/a/./b/../c//d?x=1&y=/../", "/a/c/d?x=1&y=/../", ""},
        {"POST", "/repo/issues/new", "7?tab=x", "/repo/issues/7?tab=x", ""},
        {"POST", "/repo/settings", "../other/", "/other/", ""},
        {"POST", "/x", "http://elsewhere.example/a/../b", "http://elsewhere.example/a/../b", ""},
        {"POST", "/x", "/caf\xc3\xa9", "/caf%C3%A9", ""},
        {"GET", "/x", "/a?q=<b>", "/a?q=<b>", "<a href=\"/a?q=&lt;b&gt;\">Found</a>.\n\n"},
    };
    for (const auto& c : cases) {
        auto request = Request::Make(c.method, c.from);
        ResponseRecorder w;
        redirectTo(w, *request, c.to);
        EXPECT_EQ(w.code(), 302);
        EXPECT_EQ(w.sentHeader().Get("Location"), c.location) << c.to;
        EXPECT_EQ(w.body(), c.body) << c.to;
    }
}

TEST(HttpRespond, WritesCompactSortedEscapedJSON) {
    ResponseRecorder w;
    writeJSON(w, 503,
              nlohmann::json{{"ok", false}, {"error", "<a> & \xe2\x80\xa8"}, {"n", {1, 2}}});
    EXPECT_EQ(w.code(), 503);
    EXPECT_EQ(w.sentHeader().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(),
              "{\"error\":\"\\u003ca\\u003e \\u0026 \\u2028\",\"n\":[1,2],\"ok\":false}\n");
    EXPECT_EQ(EncodeJSON(nlohmann::json{{"ok", true}}), "{\"ok\":true}\n");
}

TEST(HttpSniff, DetectsTypesLikeBrowsersDo) {
    // Data with NUL bytes is built with an explicit length, since a plain literal would stop at
    // the first NUL. The video literal is split in two because the "f" of ftyp is a hex digit and
    // would otherwise be read as part of \x18. Leading white space and letter case do not hide an
    // HTML tag, but "<a" with nothing after it stays plain text.
    const std::pair<std::string, std::string> cases[] = {
        {"", "text/plain; charset=utf-8"},
        {"Hello, world", "text/plain; charset=utf-8"},
        {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
        {"<HtMl>", "text/html; charset=utf-8"},
        {"<a", "text/plain; charset=utf-8"},
        {"<?xml version", "text/xml; charset=utf-8"},
        {"%PDF-1.4", "application/pdf"},
        {"\x89PNG\r\n\x1a\nrest", "image/png"},
        {"\xff\xd8\xff\xe0", "image/jpeg"},
        {"GIF89a....", "image/gif"},
        {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
        {std::string("\0\0\0\x18"
                     "ftypmp42\0\0\0\0mp42isom",
                     24),
         "video/mp4"},
        {"\x1f\x8b\x08\x00", "application/x-gzip"},
        {"PK\x03\x04", "application/zip"},
        {std::string("\xef\xbb\xbfhi", 5), "text/plain; charset=utf-8"},
        {std::string("\x00\x01\x02", 3), "application/octet-stream"},
        {std::string(600, 'a') + '\x01', "text/plain; charset=utf-8"},  // only 512 bytes count
    };
    for (const auto& [data, type] : cases) EXPECT_EQ(DetectContentType(data), type) << data;
    // The extension is matched without regard to case, and an unknown one gives an empty string
    // rather than a default type.
    EXPECT_EQ(TypeByExtension(".JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(TypeByExtension(".css"), "text/css; charset=utf-8");
    EXPECT_EQ(TypeByExtension(".svg"), "image/svg+xml");
    EXPECT_EQ(TypeByExtension(".nope-nothing"), "");
}

TEST(HttpForms, BodyValuesComeBeforeQueryValues) {
    auto request = Request::Make("POST", "/f?a=query&b=query%20only&bad=%zz", "a=body&c=x+y");
    request->header.Set("Content-Type", "application/x-www-form-urlencoded");
    auto parsed = request->ParseForm();
    EXPECT_FALSE(parsed);  // the bad escape is reported, the rest still parsed
    EXPECT_EQ(request->FormValue("a"), "body");
    EXPECT_EQ(request->FormValue("b"), "query only");
    EXPECT_EQ(request->FormValue("c"), "x y");
    // Form holds both sources under one name, body first, which is why FormValue("a") gives the
    // body's value.
    EXPECT_EQ(request->Form().at("a"), (std::vector<std::string>{"body", "query"}));
    // PostForm holds the body's fields alone, so a handler can tell them from what the URL
    // supplied.
    EXPECT_FALSE(request->PostForm().contains("b"));
}

// Fields sent in a body the form reader cannot read must never look like an empty form: a
// handler would store the empty values.
TEST(HttpForms, BodiesOfOtherTypesFailUnlessEmpty) {
    const std::string multipart =
        "--q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nbody\r\n--q--\r\n";
    struct Case {
        // No value means that no Content-Type header is set at all.
        std::optional<std::string> type;
        std::string body;
        bool readable;
        // Where the body cannot be read or is empty, the query's "q" still answers, so the value
        // alone does not show whether parsing worked; the result of ParseForm does.
        std::string a;  // FormValue("a") afterwards
    };
    const Case cases[] = {
        {"application/x-www-form-urlencoded", "a=body", true, "body"},
        {"application/x-www-form-urlencoded; charset=UTF-8", "", true, "q"},
        {"multipart/form-data; boundary=q", multipart, true, "body"},
        {"multipart/form-data", multipart, false, "q"},  // no boundary
        {std::nullopt, "a=body", false, "q"},
        {std::nullopt, "", true, "q"},
        {"text/plain", "a=body", false, "q"},
        {"text/plain", "", true, "q"},
        {"application/json", R"({"a":"body"})", false, "q"},
        {"no/such;;type", "a=body", false, "q"},
    };
    for (const auto& c : cases) {
        const std::string what = c.type.value_or("(none)") + " " + c.body;
        auto request = Request::Make("POST", "/f?a=q", c.body);
        if (c.type) request->header.Set("Content-Type", *c.type);
        EXPECT_EQ(request->ParseForm().has_value(), c.readable) << what;
        // The body can be consumed only once, so the second call has to repeat the first one's
        // outcome; a second call that reported success would hide the lost fields.
        EXPECT_EQ(request->ParseForm().has_value(), c.readable) << what << " (again)";
        EXPECT_EQ(request->FormValue("a"), c.a) << what;
        // The upload reader runs after ParseForm has already been here, and must still report the
        // same success or failure.
        EXPECT_EQ(parseUploadForm(*request, 1000).has_value(), c.readable) << what;
    }
    // A GET has no form body, whatever it declares.
    auto get = Request::Make("GET", "/f?a=q", "a=body");
    get->header.Set("Content-Type", "text/plain");
    // The same type with the same body fails for a POST in the table above; here the method alone
    // makes the difference.
    EXPECT_TRUE(get->ParseForm());
    EXPECT_EQ(get->FormValue("a"), "q");
}

// Whichever reader a handler calls first, the fields and files are the same.
TEST(HttpForms, MultipartReadersAgree) {
    const std::string body =
        "--q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfirst\r\n"
        "--q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nsecond\r\n"
        "--q\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\n\r\nfile\r\n"
        "--q--\r\n";
    // Each entry is a different first touch of the body. FormValue parses on demand and gives no
    // error, so its result is ignored; the checks in the loop show what it left behind.
    const std::vector<std::function<void(Request&)>> firsts = {
        [](Request& r) { EXPECT_TRUE(r.ParseForm()); },
        [](Request& r) { (void)r.FormValue("nothing"); },
        [](Request& r) { EXPECT_TRUE(parseUploadForm(r, 1 << 20)); },
        [](Request& r) { EXPECT_TRUE(r.ParseMultipartForm(1 << 20)); },
    };
    for (size_t i = 0; i < firsts.size(); ++i) {
        // A fresh request for each reader, since a parsed request would no longer show what that
        // reader does when it comes first.
        auto request = Request::Make("POST", "/f?a=query", body);
        request->header.Set("Content-Type", "multipart/form-data; boundary=q");
        firsts[i](*request);
        EXPECT_TRUE(request->ParseForm()) << i;
        EXPECT_TRUE(parseUploadForm(*request, 1 << 20)) << i;
        EXPECT_EQ(request->Form().at("a"), (std::vector<std::string>{"first", "second", "query"}))
            << i;
        EXPECT_EQ(request->PostForm().at("a"), (std::vector<std::string>{"first", "second"})) << i;
        // This must stop the test on failure, because front() on an empty list is undefined.
        ASSERT_EQ(request->Files("f").size(), 1u) << i;
        EXPECT_EQ(request->Files("f").front().content, "file") << i;
    }
}

// A field costs far more than its few bytes: a body of "a&a&a..." cost a hundred times its size.
// The body and the query hold a thousand fields each; empty pairs are none.
TEST(HttpForms, AFormHoldsAThousandFieldsAtMost) {
    // Joins n copies with "&" between them: fields(3, "a") gives "a&a&a".
    const auto fields = [](size_t n, std::string_view field) {
        std::string out;
        for (size_t i = 0; i < n; ++i) out.append(i == 0 ? "" : "&").append(field);
        return out;
    };
    // The limits are counted separately, so a thousand fields in the body and a thousand in the
    // query pass together. The 5,000 extra "&" make only empty pairs, which do not count, while
    // one field more than a thousand fails on either side.
    struct Case {
        std::string body, query;
        bool readable;
    } cases[] = {
        {fields(1000, "a=1"), fields(1000, "q=2"), true},
        {fields(1000, "a") + std::string(5000, '&'), "", true},
        {fields(1001, "a=1"), "", false},
        {"", fields(1001, "q"), false},
        {fields(5'000'000, "a"), "", false},
    };
    for (const auto& c : cases) {
        const std::string what =
            std::to_string(c.body.size()) + "+" + std::to_string(c.query.size());
        auto request = Request::Make("POST", "/f?" + c.query, c.body);
        request->header.Set("Content-Type", "application/x-www-form-urlencoded");
        auto parsed = request->ParseForm();
        EXPECT_EQ(parsed.has_value(), c.readable) << what;
        if (!parsed) {
            EXPECT_EQ(parsed.error().Message(), "more than 1000 fields") << what;
        }
        size_t kept = 0;
        // Counted after a failed parse too: the limit has to bound what is stored, not just be
        // reported once millions of fields are already in memory.
        for (const auto& [name, values] : request->PostForm()) kept += values.size();
        EXPECT_LE(kept, 1000u) << what;
    }
    std::string parts;
    // The loop includes 1000, so it builds 1001 parts, one over the limit.
    for (int i = 0; i <= 1000; ++i) {
        parts += "--q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n";
    }
    auto multipart = Request::Make("POST", "/f", parts + "--q--\r\n");
    multipart->header.Set("Content-Type", "multipart/form-data; boundary=q");
    auto parsed = multipart->ParseForm();
    ASSERT_FALSE(parsed);
    // A multipart form over the limit fails with this error value, so the test checks the kind of
    // error and not the message used for urlencoded forms.
    EXPECT_TRUE(Is(parsed.error(), ErrMessageTooLarge));
}

// A request's body is charged to the room as its bytes are read, not for what it declares; a
// read past the client's share waits for room, which a release gives back.
TEST(HttpBodyRoom, BodyBytesAreChargedAsTheyAreReadUntilReleased) {
    using namespace std::chrono_literals;
    // The client's share is what binds here: 50 bytes held and 20 more make 70, which is over 60
    // although the room as a whole would still have space.
    Admission room({.capacity = 100, .perClient = 60});
    const ClientKey client{"192.0.2.1", "192.0.2.0/24"};
    {
        auto first = Request::Make("POST", "/", std::string(50, 'a'));
        first->HoldBodyRoom(room, client);
        // Attaching the room charges nothing; the charge appears only once ReadAll has taken the
        // bytes.
        EXPECT_EQ(room.Held(), 0);
        ASSERT_TRUE(first->ReadAll(100));
        EXPECT_EQ(room.HeldByClient(client), 50);

        auto second = Request::Make("POST", "/", std::string(20, 'b'));
        second->HoldBodyRoom(room, client);
        // The read has to run on its own thread because it blocks until the main thread releases
        // the first request's room. The lambda holds references, so the thread is joined before
        // the scope ends.
        std::thread reader(
            [&] { EXPECT_EQ(second->ReadAll(100).value_or(""), std::string(20, 'b')); });
        // Waits until the reader is seen waiting, for at most 20 seconds. Releasing earlier could
        // let the read go straight through, and the test would then prove nothing about waiting.
        for (auto until = vq::testing::Deadline(20s).At();
             room.Waiting() == 0 && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(room.Waiting(), 1u);
        // Gives back the 50 bytes while the request itself is still alive, which leaves just the
        // second request's 20 held.
        first->ReleaseBodyRoom();
        reader.join();
        EXPECT_EQ(room.Held(), 20);
    }
    // The end of the scope destroyed both requests. The second gave back its 20 bytes without an
    // explicit release, and the first, already released, was not subtracted twice.
    EXPECT_EQ(room.Held(), 0);
    // A body past the client's whole share (an upload with no limit set, going to files) is
    // charged the share and read on, not left waiting for room the rule never gives.
    auto large = Request::Make("POST", "/", std::string(90, 'c'));
    large->HoldBodyRoom(room, client);
    ASSERT_TRUE(large->ReadAll(100));
    // Of the 90 bytes read, 60 are charged: the charge stops at the client's share.
    EXPECT_EQ(room.HeldByClient(client), 60);
}

TEST(HttpForms, BodyLimitFailsFormParsing) {
    auto request = Request::Make("POST", "/", "a=0123456789");
    request->header.Set("Content-Type", "application/x-www-form-urlencoded");
    // The body is 12 bytes, well over this limit but far below the size given to parseUploadForm,
    // so the body limit alone causes the failure.
    request->SetBodyLimit(5);
    auto parsed = parseUploadForm(*request, 1 << 20);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(Is(parsed.error(), ErrBodyTooLarge));
    EXPECT_EQ(parsed.error().Message(), "request body too large");
    EXPECT_TRUE(request->BodyLimitHit());
}

TEST(HttpForms, UploadFormKeepsLargeFilesOnDiskUntilTheRequestEnds) {
    // Five times the memory size of 1000 passed to parseUploadForm below, so this file has to go
    // to disk while the five-byte one stays in memory.
    std::string big(5000, 'B');
    std::string body =
        "--q\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nbody title\r\n"
        "--q\r\nContent-Disposition: form-data; name=\"files\"; "
        "filename=\"small.txt\"\r\n\r\nsmall\r\n"
        "--q\r\nContent-Disposition: form-data; name=\"files\"; filename=\"../big.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        big +
        "\r\n"
        "--q--\r\n";
    std::string tempPath;
    {
        auto request = Request::Make("POST", "/upload?title=query&other=q", body);
        request->header.Set("Content-Type", "multipart/form-data; boundary=q");
        auto parsed = parseUploadForm(*request, 1000);
        ASSERT_TRUE(parsed) << parsed.error().Message();
        EXPECT_EQ(request->FormValue("title"), "body title");
        EXPECT_EQ(request->FormValue("other"), "q");
        const auto& files = request->Files("files");
        ASSERT_EQ(files.size(), 2u);
        EXPECT_EQ(files[0].filename, "small.txt");
        EXPECT_EQ(files[0].content, "small");
        EXPECT_TRUE(files[0].tempPath.empty());
        // The client's "../" is gone: only the last part of the path is kept as the file name.
        EXPECT_EQ(files[1].filename, "big.bin");
        EXPECT_EQ(files[1].size, 5000);
        EXPECT_EQ(files[1].header.Get("Content-Type"), "application/octet-stream");
        ASSERT_FALSE(files[1].tempPath.empty());
        // ReadAll gives the content of a file on disk in the same way a handler would want it from
        // memory.
        EXPECT_EQ(files[1].ReadAll().value_or(""), big);
        // The path is copied out because the request, and the file entry with it, is gone by the
        // time the file's removal is checked.
        tempPath = files[1].tempPath;
        EXPECT_TRUE(std::filesystem::exists(tempPath));
    }
    EXPECT_FALSE(std::filesystem::exists(tempPath));

    // Not multipart: no error, the form is read as usual.
    auto plain = Request::Make("POST", "/", "title=plain");
    plain->header.Set("Content-Type", "application/x-www-form-urlencoded");
    EXPECT_TRUE(parseUploadForm(*plain, 1000));
    EXPECT_EQ(plain->FormValue("title"), "plain");
    EXPECT_TRUE(plain->Files("files").empty());
    // A malformed multipart body is an error.
    auto broken = Request::Make("POST", "/",
                                "--q\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end");
    // The part has no closing boundary after it, so the body counts as cut off even though its
    // header is complete.
    broken->header.Set("Content-Type", "multipart/form-data; boundary=q");
    EXPECT_FALSE(parseUploadForm(*broken, 1000));
}

}  // namespace
}  // namespace vq::http
