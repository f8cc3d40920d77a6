#include "gitcmd/patch_binary.hpp"

#include <zlib.h>

#include <array>
#include <limits>
#include <optional>
#include <string>

namespace vq::gitcmd {

namespace {

constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();

int64_t saturatedAdd(int64_t a, int64_t b) {
    return a > kUnbounded - b ? kUnbounded : a + b;
}

// The next line of `text` from `pos`, without its line feed; `pos` moves past it.
std::optional<std::string_view> nextLine(std::string_view text, size_t& pos) {
    if (pos >= text.size()) return std::nullopt;
    const size_t end = text.find('\n', pos);
    const size_t stop = end == std::string_view::npos ? text.size() : end;
    std::string_view line = text.substr(pos, stop - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    return line;
}

// The number git's strtoul reads from a hunk header: leading white space, an optional sign
// (a minus negates modulo 2^64, so "-1" asks for the largest size of all), digits; past 63
// bits it is as good as unbounded.
int64_t declaredSize(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        if (value > (kUnbounded - digit) / 10) return kUnbounded;
        value = value * 10 + digit;
    }
    return negative && value != 0 ? kUnbounded : value;
}

constexpr std::string_view kBase85 =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";

// The bytes of one data line of a hunk: a length letter ('A' to 'Z' for 1 to 26, 'a' to 'z'
// for 27 to 52), then five base-85 digits per four bytes. nullopt where git finds it corrupt.
std::optional<std::string> decodeDataLine(std::string_view line) {
    static const auto digits = [] {
        std::array<int, 256> table;
        table.fill(-1);
        for (size_t i = 0; i < kBase85.size(); ++i) table[uint8_t(kBase85[i])] = int(i);
        return table;
    }();
    if (line.size() < 6 || (line.size() - 1) % 5 != 0) return std::nullopt;
    const char letter = line[0];
    int length = 0;
    if (letter >= 'A' && letter <= 'Z') {
        length = letter - 'A' + 1;
    } else if (letter >= 'a' && letter <= 'z') {
        length = letter - 'a' + 27;
    } else {
        return std::nullopt;
    }
    const int most = int(line.size() - 1) / 5 * 4;
    if (most < length || length <= most - 4) return std::nullopt;
    std::string out;
    for (size_t at = 1; int(out.size()) < length; at += 5) {
        uint64_t group = 0;
        for (size_t k = 0; k < 5; ++k) {
            const int digit = digits[uint8_t(line[at + k])];
            if (digit < 0) return std::nullopt;
            group = group * 85 + uint64_t(digit);
        }
        if (group > 0xffffffffu) return std::nullopt;
        for (int shift = 24; shift >= 0 && int(out.size()) < length; shift -= 8) {
            out.push_back(char(group >> shift));
        }
    }
    return out;
}

// The size of the file a delta builds: the second of the two sizes that open the inflated
// delta, each seven bits a byte, least significant first, while the top bit is set. Only the
// opening bytes are inflated. nullopt when the data lines or the stream cannot be read.
std::optional<int64_t> deltaResultSize(std::string_view patch, size_t pos) {
    constexpr size_t kHeaderBytes = 20;  // two sizes of at most ten bytes each
    std::array<unsigned char, kHeaderBytes> header{};
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return std::nullopt;
    stream.next_out = header.data();
    stream.avail_out = header.size();
    while (auto line = nextLine(patch, pos)) {
        if (line->empty() || stream.avail_out == 0) break;
        auto bytes = decodeDataLine(*line);
        if (!bytes) break;
        stream.next_in = reinterpret_cast<unsigned char*>(bytes->data());
        stream.avail_in = static_cast<uInt>(bytes->size());
        const int status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_BUF_ERROR) break;
    }
    const size_t produced = header.size() - stream.avail_out;
    inflateEnd(&stream);

    size_t at = 0;
    // A size that runs past what was inflated is unreadable; one past 63 bits, unbounded.
    auto readSize = [&]() -> std::optional<int64_t> {
        uint64_t size = 0;
        bool huge = false;
        for (int shift = 0;; shift += 7) {
            if (at >= produced) return std::nullopt;
            const unsigned byte = header[at++];
            const uint64_t bits = byte & 0x7f;
            if (shift < 63) {
                size |= bits << shift;
            } else if (bits != 0) {
                huge = true;
            }
            if ((byte & 0x80) == 0) break;
        }
        return huge || size > uint64_t(kUnbounded) ? kUnbounded : int64_t(size);
    };
    if (!readSize()) return std::nullopt;
    return readSize();
}

}  // namespace

int64_t BinaryPatchBytes(std::string_view patch) {
    int64_t total = 0;
    size_t pos = 0;
    while (auto line = nextLine(patch, pos)) {
        if (*line != "GIT binary patch" && *line != "GIT binary patch\r") continue;
        // The forward hunk and, after its blank line, an optional reverse one.
        for (;;) {
            size_t hunk = pos;
            auto header = nextLine(patch, hunk);
            if (!header) break;
            const bool delta = header->starts_with("delta ");
            if (!delta && !header->starts_with("literal ")) break;
            total = saturatedAdd(total, declaredSize(header->substr(delta ? 6 : 8)));
            if (delta) {
                auto built = deltaResultSize(patch, hunk);
                total = saturatedAdd(total, built.value_or(kUnbounded));
            }
            // Past the data lines and the blank line that ends them.
            while (auto data = nextLine(patch, hunk)) {
                if (data->empty()) break;
            }
            pos = hunk;
        }
    }
    return total;
}

Result<void> CheckBinaryPatchSize(std::string_view patch) {
    if (BinaryPatchBytes(patch) <= MaxBinaryPatchBytes) return {};
    return Fail("Patch has binary changes that unpack to more than {} MiB",
                MaxBinaryPatchBytes >> 20);
}

}  // namespace vq::gitcmd
