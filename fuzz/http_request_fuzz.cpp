// Request heads and bodies as the server reads them, delivered in pieces whose sizes the
// input's first byte decides, followed by the helpers that read what a client controls.
#include <cstdint>
#include <cstring>
#include <string>

#include "http/cookie.hpp"
#include "http/multipart.hpp"
#include "http/url.hpp"
#include "http/wire.hpp"

namespace {

// Plays the connection for RequestReader. It borrows the fuzzer's bytes, which outlive it because
// both last for one call of the target.
class PieceSource : public vq::http::ByteSource {
public:
    PieceSource(const uint8_t* data, size_t size, size_t piece)
        : data_(data), size_(size), piece_(piece) {}
    vq::Result<size_t> ReadSome(char* buffer, size_t size) override {
        // The smallest of the caller's room, the bytes left and the piece size. Once the input is
        // used up this is 0, which tells the reader that the stream has ended.
        size_t n = std::min({size, size_ - offset_, piece_});
        std::memcpy(buffer, data_ + offset_, n);
        offset_ += n;
        return n;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
    size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // From 1 to 64, as a piece of 0 would look like the end of input at once: a first byte of 130
    // gives 3. That byte is not part of the request text.
    size_t piece = 1 + data[0] % 64;
    PieceSource source(data + 1, size - 1, piece);
    vq::http::RequestReader reader(source, 8192);
    // One reader serves up to 16 requests in a row, as on a kept-alive connection.
    for (int i = 0; i < 16; ++i) {
        auto head = reader.ReadHead();
        if (!head) break;
        (void)vq::http::UnescapePath(head->target);
        (void)vq::http::ParseQuery(head->target);
        (void)vq::http::ReadCookies(head->header);
        (void)vq::http::ParseMediaType(head->header.Get("Content-Type"));
        char buffer[97];
        bool failed = false;
        // The body is drained before the next head is read, because both come from the same
        // stream. A count of 0 marks its end.
        for (;;) {
            auto n = reader.ReadBody(buffer, sizeof buffer);
            if (!n) {
                failed = true;
                break;
            }
            if (*n == 0) break;
        }
        if (failed) break;
    }
    return 0;
}
