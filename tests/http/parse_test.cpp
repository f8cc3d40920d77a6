// The request and multipart parsers must not depend on how the bytes arrive: the same input
// split at random points gives the same result.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

#include "http/multipart.hpp"
#include "http/request.hpp"
#include "http/wire.hpp"

namespace vq::http {
namespace {

// Hands out the input in pieces of random size (all of it at once with seed 0).
class SplitSource : public ByteSource {
public:
    // The source owns its copy of the data. The seed fixes the sequence of piece sizes, so a
    // failing seed can be run again with the same splits.
    SplitSource(std::string data, unsigned seed)
        : data_(std::move(data)), random_(seed), seed_(seed) {}
    // Gives at least one byte while input remains and room is offered, because 0 means the end of
    // the input to the readers. With a seed, a piece is 1 to 64 bytes long; the check on n also
    // keeps the distribution from being built with an upper bound of 0.
    Result<size_t> ReadSome(char* buffer, size_t size) override {
        size_t left = data_.size() - offset_;
        size_t n = std::min(size, left);
        if (seed_ != 0 && n > 1)
            n = std::uniform_int_distribution<size_t>(1, std::min<size_t>(n, 64))(random_);
        std::memcpy(buffer, data_.data() + offset_, n);
        offset_ += n;
        return n;
    }
    // The plain form that the multipart callbacks use. It may dereference the result unchecked
    // because ReadSome above has no failing path.
    size_t Read(char* buffer, size_t size) { return *ReadSome(buffer, size); }

private:
    std::string data_;
    size_t offset_ = 0;
    std::mt19937 random_;
    unsigned seed_;
};

// Every request of the input as "METHOD target [headers] body", or the error that ended it.
std::vector<std::string> ParseAll(const std::string& input, unsigned seed) {
    SplitSource source(input, seed);
    // The second argument limits the size of a head: the 5,000-byte field in the malformed cases
    // goes over it, while bodies may be longer.
    RequestReader reader(source, 4096);
    std::vector<std::string> out;
    // A second generator picks the sizes asked for by the caller, so the input's pieces and the
    // output's pieces vary independently.
    std::mt19937 random(seed);
    for (;;) {
        auto head = reader.ReadHead();
        if (!head) {
            // ErrNoRequest means the input ended between two requests, which is the normal end and
            // adds no entry. An input that stops inside a head gives a different error, which is
            // recorded.
            if (!Is(head.error(), ErrNoRequest)) out.push_back("error: " + head.error().Message());
            return out;
        }
        std::string line = head->method + " " + head->target;
        std::string fields;
        head->header.Write(fields);
        // Write ends each field with CRLF, so cutting at each CRLF leaves nothing over.
        for (size_t at = 0, end; (end = fields.find("\r\n", at)) != std::string::npos;
             at = end + 2) {
            line += " [" + fields.substr(at, end - at) + "]";
        }
        line += " ";
        char buffer[100];
        for (;;) {
            size_t want = seed == 0
                              ? sizeof buffer
                              : std::uniform_int_distribution<size_t>(1, sizeof buffer)(random);
            auto n = reader.ReadBody(buffer, want);
            if (!n) {
                // The body read so far stays in front of the error text, so the tests for bad
                // input compare only the end of the entry.
                out.push_back(line + "error: " + n.error().Message());
                return out;
            }
            // Zero bytes mark the end of this body; the next ReadHead then starts on the request
            // right behind it.
            if (*n == 0) break;
            line.append(buffer, *n);
        }
        out.push_back(line);
    }
}

TEST(HttpRequestParser, GivesTheSameRequestsWhereverTheInputIsSplit) {
    std::string chunkedBody;
    std::string expectedBody;
    // Chunks grow from 7 to 273 bytes, so their hex sizes have one to three digits, and every
    // third carries an extension to be ignored. For i = 3 the chunk is 21 letters "d" under the
    // size line "15;ext=1".
    for (int i = 1; i < 40; ++i) {
        std::string piece(static_cast<size_t>(i * 7), static_cast<char>('a' + i % 26));
        chunkedBody +=
            fmt::format("{:x}{}\r\n{}\r\n", piece.size(), i % 3 == 0 ? ";ext=1" : "", piece);
        expectedBody += piece;
    }
    // The requests follow one another with nothing between them, so reading one byte too many or
    // too few of a body would spoil the next request line. They cover no body, a counted body,
    // chunks with a trailer, an empty chunked body and a request without headers.
    const std::string input =
        "GET /a?x=1 HTTP/1.1\r\nHost: h\r\nCookie: a=1\r\nCookie: b=2\r\n\r\n"
        "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world"
        "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
        chunkedBody +
        "0\r\nX-Trailer: yes\r\n\r\n"
        "PATCH /e HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
        "DELETE /d HTTP/1.0\r\n\r\n";
    auto whole = ParseAll(input, 0);
    // Stops the test on a wrong count, since the lines below index the list.
    ASSERT_EQ(whole.size(), 5u);
    EXPECT_EQ(whole[0], "GET /a?x=1 [Cookie: a=1] [Cookie: b=2] [Host: h] ");
    EXPECT_EQ(whole[1], "POST /b [Content-Length: 11] [Host: h] hello world");
    // The trailer does not show up because ParseAll writes the headers out before it reads the
    // body that the trailer follows.
    EXPECT_EQ(whole[2], "PUT /c [Host: h] [Transfer-Encoding: chunked] " + expectedBody);
    EXPECT_EQ(whole[3], "PATCH /e [Host: h] [Transfer-Encoding: chunked] ");
    EXPECT_EQ(whole[4], "DELETE /d ");
    for (unsigned seed = 1; seed <= 300; ++seed) {
        ASSERT_EQ(ParseAll(input, seed), whole) << "seed " << seed;
    }
}

TEST(HttpRequestParser, ReportsMalformedAndTruncatedInputAtAnySplit) {
    // Input may end in a counted body, in a chunk or in a header name, and each must give
    // "unexpected EOF" instead of passing for a complete request.
    const std::pair<std::string, std::string> cases[] = {
        {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nshort", "unexpected EOF"},
        {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc",
         "unexpected EOF"},
        {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", "bad chunk"},
        {"GET / HTTP/1.1\r\nHo", "unexpected EOF"},
        {"GET / HTTP/1.1\r\nX: " + std::string(5000, 'a') + "\r\n\r\n",
         "http: request header too large"},
    };
    for (const auto& [input, error] : cases) {
        for (unsigned seed = 0; seed <= 50; ++seed) {
            auto out = ParseAll(input, seed);
            ASSERT_FALSE(out.empty()) << input;
            EXPECT_TRUE(out.back().ends_with("error: " + error)) << input << " -> " << out.back();
        }
    }
}

// Builds a body full of near misses: text before the first boundary and after the last, spaces
// after a boundary, a line that starts like the boundary but goes on with "x", a bare "--" line,
// and a part of over 3,000 bytes that spans many reads. The last part is empty.
std::string MultipartBody(const std::string& boundary) {
    return "preamble line\r\n"
           "--" +
           boundary +
           "\r\n"
           "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
           "A title\r\n"
           "--" +
           boundary +
           "  \r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"dir/a.patch\"\r\n"
           "Content-Type: text/x-diff\r\n\r\n"
           "line 1\r\n--" +
           boundary + "x not a boundary\r\n\r\n--\r\n" + std::string(3000, 'z') +
           "\r\n"
           "--" +
           boundary +
           "\r\n"
           "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
           "\r\n"
           "--" +
           boundary + "--\r\nepilogue";
}

std::vector<std::string> ReadParts(const std::string& body, const std::string& boundary,
                                   unsigned seed) {
    // Declared before the reader because the callback refers to it and must not outlive it.
    SplitSource source(body, seed);
    MultipartReader reader([&](char* b, size_t n) -> Result<size_t> { return source.Read(b, n); },
                           boundary);
    std::vector<std::string> parts;
    std::mt19937 random(seed);
    for (;;) {
        auto part = reader.NextPart();
        if (!part) {
            parts.push_back("error: " + part.error().Message());
            return parts;
        }
        // A successful result without a part means the closing boundary was reached; a failed one
        // is caught above.
        if (!*part) return parts;
        // Each part becomes "name|file name|type|content", with nothing between the bars for what
        // is missing.
        std::string text = PartFormName(**part) + "|" + PartFileName(**part) + "|" +
                           (*part)->Get("Content-Type") + "|";
        char buffer[64];
        for (;;) {
            size_t want = seed == 0
                              ? sizeof buffer
                              : std::uniform_int_distribution<size_t>(1, sizeof buffer)(random);
            auto n = reader.ReadPart(buffer, want);
            if (!n) {
                parts.push_back(text + "error: " + n.error().Message());
                return parts;
            }
            if (*n == 0) break;
            text.append(buffer, *n);
        }
        parts.push_back(text);
    }
}

// Lookups find what a walk of the fields would, in a head of a few fields and of many, as
// fields are added, set and deleted.
TEST(HttpHeader, LookupsAgreeWithTheFieldsAsTheyChange) {
    for (int fields : {5, 40, 1000}) {
        Header h;
        std::vector<std::string> pads;
        for (int i = 0; i < fields; ++i) {
            // Two of every three fields share one name in two spellings: 0 is "x-Pad", 1 is
            // "X-PAD", 2 is "f2", and so on. Five fields therefore give the pad values 0, 1, 3 and
            // 4, and lookups have to join the spellings in the order added.
            const bool pad = i % 3 != 2;
            h.Add(!pad ? fmt::format("f{}", i) : i % 3 == 0 ? "x-Pad" : "X-PAD", std::to_string(i));
            if (pad) pads.push_back(std::to_string(i));
        }
        h.Add("bad key", "raw");
        EXPECT_EQ(h.Count("x-pad"), pads.size()) << fields;
        EXPECT_EQ(h.Get("X-Pad"), "0") << fields;
        EXPECT_EQ(h.Values("x-pad"), pads) << fields;
        EXPECT_EQ(h.Get("bad key"), "raw");
        EXPECT_FALSE(h.Has("Bad Key"));
        EXPECT_FALSE(h.Has("missing"));
        h.Set("x-pad", "one");
        EXPECT_EQ(h.Count("X-Pad"), 1u) << fields;
        EXPECT_EQ(h.Get("x-pad"), "one");
        // Adding after Set must extend the single value left by it, without bringing back any of
        // the replaced ones.
        h.Add("x-pad", "two");
        EXPECT_EQ(h.Values("x-pad"), (std::vector<std::string>{"one", "two"})) << fields;
        h.Del("X-PAD");
        EXPECT_FALSE(h.Has("x-pad")) << fields;
        if (fields > 2) {
            // Deleting the pads on either side of it must leave this field reachable, in another
            // case too.
            EXPECT_EQ(h.Get("F2"), "2") << fields;
        }
        EXPECT_EQ(h.Get("bad key"), "raw");
    }
}

// The processor time of this thread, the least of a few runs of `run`.
std::chrono::nanoseconds LeastThreadTime(const std::function<void()>& run) {
    // Other work on the machine can only add to a run, so the smallest of five is the closest to
    // the real cost. The first run replaces this starting value.
    auto least = std::chrono::nanoseconds::max();
    for (int i = 0; i < 5; ++i) {
        timespec start{}, end{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        run();
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        // The nanosecond difference may be negative and the sum puts it right: from 1.9 s to 2.1 s
        // is 1 s minus 0.8 s, or 0.2 s.
        least = std::min(least, std::chrono::seconds(end.tv_sec - start.tv_sec) +
                                    std::chrono::nanoseconds(end.tv_nsec - start.tv_nsec));
    }
    return least;
}

// The lookups a request makes in a head of 250,000 empty fields take no more than twice their
// time in a head of the same size in 40 fields: none walks the fields, whatever their number.
TEST(HttpHeader, LookupsInAHeadOfManyFieldsCostWhatTheyDoInOneOfAFew) {
    const std::string start = "GET /health HTTP/1.1\r\nHost: x\r\n";
    std::string many = start;
    for (int i = 0; i < 250000; ++i) many += "a:\r\n";
    many += "\r\n";
    std::string few = start;
    // The empty fields take 4 bytes each, 1,000,000 in all, so each of the 40 long fields gets
    // 25,000 bytes, counting its name and its CRLF.
    const size_t each = (many.size() - start.size() - 2) / 40;
    for (int i = 0; i < 40; ++i) {
        std::string field = fmt::format("a{}: ", i);
        few += field + std::string(each - field.size() - 2, 'a') + "\r\n";
    }
    // Fills up whatever the division by 40 left over, so both heads have the same size. With these
    // numbers it divides evenly and no spaces are added.
    few += std::string(many.size() - few.size() - 2, ' ') + "\r\n";
    ASSERT_EQ(few.size(), many.size());
    const auto read = [](const std::string& input) {
        SplitSource source(input, 0);
        // The limit of 2 MiB leaves room for heads of about 1 MB; the size is not what is tested
        // here.
        RequestReader reader(source, 2 << 20);
        auto head = reader.ReadHead();
        EXPECT_TRUE(head) << head.error().Message();
        return head ? std::move(head->header) : Header();
    };
    const Header manyFields = read(many);
    const Header fewFields = read(few);
    const auto lookups = [](const Header& h) {
        // The returned function keeps a reference to the header, so the header must live until the
        // timing is done.
        return [&h] {
            size_t found = 0;
            // About the lookups of a thousand requests through the server and its filters.
            for (int i = 0; i < 10000; ++i) {
                for (const char* key : {"Host", "Transfer-Encoding", "Cookie", "Origin", "Expect"})
                    found += h.Count(key) + h.View(key).size();
            }
            // Each round finds only Host, as one field plus one byte of value "x", which adds 2;
            // 10,000 rounds make 20,000. An empty Header returned after a failed read would be
            // caught here.
            EXPECT_EQ(found, 20000u);
        };
    };
    const auto manyTime = LeastThreadTime(lookups(manyFields));
    const auto fewTime = LeastThreadTime(lookups(fewFields));
    std::printf("250,000 fields: %lld us; 40 fields: %lld us\n",
                static_cast<long long>(manyTime.count() / 1000),
                static_cast<long long>(fewTime.count() / 1000));
    // Compares the two times with each other and not with a fixed limit, so the speed of the
    // machine matters little.
    EXPECT_LE(manyTime, 2 * fewTime);
}

TEST(HttpMultipart, GivesTheSamePartsWhereverTheInputIsSplit) {
    const std::string boundary = "XyZ123";
    auto body = MultipartBody(boundary);
    auto whole = ReadParts(body, boundary, 0);
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[0], "title|||A title");
    // The CRLF before a real boundary belongs to the boundary and not to the content, while the
    // one before the near miss stays in. The directory is cut from the file name.
    EXPECT_EQ(whole[1], "file|a.patch|text/x-diff|line 1\r\n--" + boundary +
                            "x not a boundary\r\n\r\n--\r\n" + std::string(3000, 'z'));
    EXPECT_EQ(whole[2], "empty|||");
    for (unsigned seed = 1; seed <= 300; ++seed) {
        ASSERT_EQ(ReadParts(body, boundary, seed), whole) << "seed " << seed;
    }
    // Skipping parts unread gives the same headers.
    SplitSource source(body, 7);
    MultipartReader reader([&](char* b, size_t n) -> Result<size_t> { return source.Read(b, n); },
                           boundary);
    int count = 0;
    // NextPart has to step over the content nobody read. An error ends the loop as well, so a
    // failure before the third part shows as too low a count.
    while (auto part = reader.NextPart()) {
        if (!*part) break;
        ++count;
    }
    EXPECT_EQ(count, 3);
}

TEST(HttpMultipart, RejectsTruncatedBodies) {
    const std::string boundary = "b";
    // The three bodies lack a closing boundary, any boundary, and a colon in a part's header line.
    for (const std::string& body :
         {std::string("--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue"),
          std::string("no boundary at all"),
          std::string("--b\r\nBroken header line\r\n\r\nx\r\n--b--")}) {
        for (unsigned seed = 0; seed < 20; ++seed) {
            auto parts = ReadParts(body, boundary, seed);
            ASSERT_FALSE(parts.empty());
            // Searches the entry instead of comparing it, since the text read before the failure
            // may stand in front of the error.
            EXPECT_NE(parts.back().find("error: "), std::string::npos) << body;
        }
    }
}

TEST(HttpMultipart, ParsesMediaTypes) {
    // The type and the parameter names are lowercased. The quoted value loses its quotes and its
    // backslash but keeps its space, giving a b"c.
    auto media = ParseMediaType("Multipart/Form-Data; boundary=\"a b\\\"c\"; Charset=utf-8");
    ASSERT_TRUE(media);
    EXPECT_EQ(media->type, "multipart/form-data");
    EXPECT_EQ(media->params["boundary"], "a b\"c");
    EXPECT_EQ(media->params["charset"], "utf-8");
    // A parameter without a value fails the whole parse instead of being skipped, as does a
    // missing main type or an empty string.
    EXPECT_FALSE(ParseMediaType("text/html; charset"));
    EXPECT_FALSE(ParseMediaType("/html"));
    EXPECT_FALSE(ParseMediaType(""));
}

}  // namespace
}  // namespace vq::http
