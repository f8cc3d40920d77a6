#include "http/wire.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <vector>

#include "base/text.hpp"

namespace vq::http {

const vq::Error ErrNoRequest("http: no request");
const vq::Error ErrHeaderTooLarge("http: request header too large");
const vq::Error ErrHeadRoom("http: no room for the request head");

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::beast::error_code;

constexpr size_t kInitialBuffer = 4096;
// Chunk headers and trailers may use this much beyond the head's own limit.
constexpr size_t kExtraBuffer = 64 * 1024;
// The head may use its limit; a little slack lets the parser see where it ends.
constexpr size_t kHeadSlack = 4096;
constexpr size_t kChunkRetryBytes = 5;
// What a stored field costs beside its strings' heap bytes: the field itself, twice over for
// the vector's spare room, and its link in the index by name.
constexpr int64_t kFieldBytes = 2 * static_cast<int64_t>(sizeof(Header::Field)) + 8;
// Fields are charged in steps of this, not one by one, past the first kFreeFieldBytes: what
// an ordinary head's few dozen fields hold goes with the connection, as its first buffer does,
// so a client whose pages fill its share still has its requests read.
constexpr int64_t kFieldStep = 64 << 10;
constexpr int64_t kFreeFieldBytes = 16 << 10;
// A string this long or shorter lives in its own object.
constexpr size_t kShortString = 15;

vq::Error Malformed(std::string_view what) {
    return vq::Error::Typed(std::string(what), MalformedRequest{});
}

}  // namespace

const vq::Error ErrBodyCutShort = Malformed("unexpected EOF");

namespace {

// Beast's parser driven one step per put(), so body bytes land straight in the caller's
// buffer and nothing of a body is held beyond what the socket delivered.
class Parser : public bhttp::basic_parser<true> {
public:
    RequestHead head;
    char* out = nullptr;
    size_t outSize = 0;
    size_t outFilled = 0;
    // Where the head's fields are charged, and what was charged and is held of them.
    Admission::Holding* room = nullptr;
    int64_t share = 0;
    int64_t charged = 0;
    int64_t stored = 0;
    bool noRoom = false;

private:
    void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                         int version, error_code&) override {
        head.method.assign(method.data(), method.size());
        head.target.assign(target.data(), target.size());
        head.versionMajor = version / 10;
        head.versionMinor = version % 10;
    }
    void on_response_impl(int, beast::string_view, int, error_code& ec) override {
        ec = bhttp::error::bad_version;
    }
    void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                       error_code&) override {
        const auto heap = [](size_t n) { return n > kShortString ? static_cast<int64_t>(n) : 0; };
        stored += kFieldBytes + heap(name.size()) + heap(value.size());
        // Without room the rest is counted, not stored, so the head's end tells whether it
        // could ever be held.
        if (noRoom) return;
        if (room != nullptr && stored - kFreeFieldBytes > charged) {
            const int64_t more = std::max(stored - kFreeFieldBytes - charged, kFieldStep);
            if (!room->TryGrow(more)) {
                noRoom = true;
                return;
            }
            charged += more;
        }
        head.header.Add(std::string_view(name.data(), name.size()),
                        std::string_view(value.data(), value.size()));
    }
    void on_header_impl(error_code& ec) override {
        if (noRoom) ec = bhttp::error::header_limit;
    }
    void on_body_init_impl(const boost::optional<uint64_t>&, error_code&) override {}
    size_t on_body_impl(beast::string_view body, error_code&) override { return Take(body); }
    void on_chunk_header_impl(uint64_t, beast::string_view, error_code&) override {}
    size_t on_chunk_body_impl(uint64_t, beast::string_view body, error_code&) override {
        return Take(body);
    }
    void on_finish_impl(error_code&) override {}

    size_t Take(beast::string_view body) {
        size_t n = std::min(body.size(), outSize - outFilled);
        if (n > 0) std::memcpy(out + outFilled, body.data(), n);
        outFilled += n;
        return n;
    }
};

}  // namespace

struct RequestReader::Impl {
    ByteSource& source;
    size_t headerLimit;
    std::vector<char> buffer = std::vector<char>(kInitialBuffer);
    size_t start = 0;
    size_t end = 0;
    std::optional<Parser> parser;
    bool gotAny = false;
    // The next head's parser has begun (HeadBuffered may begin it before ReadHead), and the
    // error it met.
    bool headBegun = false;
    std::optional<vq::Error> headError;
    // The chunk parser asked for more. It must not see fewer than kChunkRetryBytes again: it
    // asserts that many once it has met the last chunk, and every valid rest of a chunked body
    // from a chunk boundary is at least that long ("0\r\n\r\n").
    bool starved = false;

    // Where the buffer past its first size and the heads' fields are charged.
    Admission::Holding room;
    int64_t share = 0;
    int64_t fieldsCharged = 0;  // of the last head, held by its request

    Impl(ByteSource& s, size_t limit) : source(s), headerLimit(limit) {}

    // Makes room and reads more bytes; false at the end of the stream.
    Result<bool> Fill(size_t limit) {
        if (start > 0) {
            std::memmove(buffer.data(), buffer.data() + start, end - start);
            end -= start;
            start = 0;
        }
        if (end == buffer.size()) {
            if (buffer.size() >= limit) return Fail(ErrHeaderTooLarge);
            const size_t grown = std::min(limit, buffer.size() * 2);
            // Charged before it is held: a client's half-sent heads hold no more than its share.
            if (room && !room.TryGrow(static_cast<int64_t>(grown - buffer.size())))
                return Fail(ErrHeadRoom);
            buffer.resize(grown);
        }
        auto n = TRY(source.ReadSome(buffer.data() + end, buffer.size() - end));
        if (n == 0) return false;
        end += n;
        gotAny = true;
        return true;
    }

    // Starts the next head's parser, unless HeadBuffered already did.
    void beginHead() {
        if (headBegun) return;
        headBegun = true;
        headError.reset();
        // A large head grew the buffer; an idle connection should not keep that.
        if (buffer.size() > 4 * kInitialBuffer && end - start <= kInitialBuffer) {
            std::memmove(buffer.data(), buffer.data() + start, end - start);
            end -= start;
            start = 0;
            const auto freed = static_cast<int64_t>(buffer.size() - kInitialBuffer);
            buffer.resize(kInitialBuffer);
            buffer.shrink_to_fit();
            room.Shrink(freed);
        }
        ReleaseHead();
        parser.emplace();
        parser->room = room ? &room : nullptr;
        parser->share = share;
        starved = false;
        parser->header_limit(static_cast<uint32_t>(std::min<size_t>(headerLimit, UINT32_MAX)));
        parser->body_limit(boost::none);
        gotAny = start < end;
    }

    void ReleaseHead() {
        room.Shrink(fieldsCharged);
        fieldsCharged = 0;
    }

    // Feeds what is buffered to the head's parser: the error it found, if any.
    std::optional<vq::Error> putHead() {
        if (start == end || parser->is_header_done()) return std::nullopt;
        error_code ec;
        auto n = parser->put(boost::asio::const_buffer(buffer.data() + start, end - start), ec);
        start += n;
        // The fields' charge stays with the head, and goes with the reader's next one.
        fieldsCharged = parser->charged;
        if (parser->noRoom && ec == bhttp::error::header_limit)
            return parser->stored > parser->share ? ErrHeaderTooLarge : ErrHeadRoom;
        if (ec == bhttp::error::header_limit) return ErrHeaderTooLarge;
        if (ec && ec != bhttp::error::need_more) return Malformed(ec.message());
        return std::nullopt;
    }

    bool HeadBuffered() {
        if (!headBegun) {
            if (start == end) return false;
            beginHead();
        }
        if (!headError) headError = putHead();
        // What it needs more room for, ReadHead refuses as too large.
        return headError || parser->is_header_done() || end - start >= headerLimit;
    }

    Result<RequestHead> ReadHead() {
        beginHead();
        struct Done {
            bool& begun;
            ~Done() { begun = false; }
        } done{headBegun};
        for (;;) {
            if (!headError) headError = putHead();
            if (headError) return Fail(*headError);
            if (parser->is_header_done()) break;
            auto more = Fill(headerLimit + kHeadSlack);
            if (!more) return Fail(more.error());
            if (!*more) {
                if (!gotAny) return Fail(ErrNoRequest);
                return Fail(Malformed("unexpected EOF"));
            }
        }
        auto& head = parser->head;
        if (const size_t codings = head.header.Count("Transfer-Encoding");
            codings > 1 ||
            (codings == 1 && !EqualFoldASCII(head.header.View("Transfer-Encoding"), "chunked"))) {
            return Fail(
                Error::Typed("unsupported transfer encoding", UnsupportedTransferEncoding{}));
        }
        if (auto length = parser->content_length()) head.contentLength = *length;
        head.chunked = parser->chunked();
        head.keepAlive = parser->keep_alive();
        for (const auto& expect : head.header.Values("Expect")) {
            if (EqualFoldASCII(expect, "100-continue")) head.expectContinue = true;
        }
        return std::move(head);
    }

    Result<size_t> ReadBody(char* out, size_t size) {
        if (!parser || parser->is_done() || size == 0) return 0;
        parser->out = out;
        parser->outSize = size;
        parser->outFilled = 0;
        for (;;) {
            while (end - start >= (starved ? kChunkRetryBytes : 1) && parser->outFilled < size &&
                   !parser->is_done()) {
                error_code ec;
                auto n =
                    parser->put(boost::asio::const_buffer(buffer.data() + start, end - start), ec);
                start += n;
                starved = ec == bhttp::error::need_more && parser->chunked();
                if (ec && ec != bhttp::error::need_more) return Fail(Malformed(ec.message()));
                if (ec == bhttp::error::need_more || n == 0) break;
            }
            if (parser->outFilled > 0 || parser->is_done()) return parser->outFilled;
            auto more = Fill(headerLimit + kExtraBuffer);
            if (!more) {
                if (Is(more.error(), ErrHeaderTooLarge))
                    return Fail(Malformed("chunk header too long"));
                return Fail(more.error());
            }
            if (!*more) return Fail(ErrBodyCutShort);
        }
    }
};

RequestReader::RequestReader(ByteSource& source, size_t headerLimit)
    : impl_(std::make_unique<Impl>(source, headerLimit)) {}

RequestReader::~RequestReader() = default;

Result<RequestHead> RequestReader::ReadHead() {
    return impl_->ReadHead();
}

Result<bool> RequestReader::ReadMore() {
    return impl_->Fill(impl_->headerLimit + kHeadSlack);
}

Result<size_t> RequestReader::ReadBody(char* buffer, size_t size) {
    return impl_->ReadBody(buffer, size);
}

bool RequestReader::BodyDone() const {
    return !impl_->parser || impl_->parser->is_done();
}

bool RequestReader::HasBuffered() const {
    return impl_->start < impl_->end;
}

bool RequestReader::HeadBuffered() {
    return impl_->HeadBuffered();
}

bool RequestReader::HeadStarted() const {
    return impl_->headBegun || impl_->start < impl_->end;
}

void RequestReader::ChargeTo(Admission& room, ClientKey client) {
    impl_->room = room.Open(std::move(client));
    impl_->share = room.Rule().perClient;
    if (impl_->parser) {
        impl_->parser->room = &impl_->room;
        impl_->parser->share = impl_->share;
    }
}

void RequestReader::ReleaseHead() {
    impl_->ReleaseHead();
}

}  // namespace vq::http
