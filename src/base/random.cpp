/*
 * Draws random bytes from OpenSSL in one loop that the vector and hexadecimal forms share.
 */
#include "base/random.hpp"

#include <openssl/rand.h>

#include <climits>

#include "base/log.hpp"
#include "base/text.hpp"

namespace vq {

void FillRandom(void* out, size_t n) {
    auto p = static_cast<unsigned char*>(out);
    while (n > 0) {
        // RAND_bytes takes its length as an int, so a larger request is filled in pieces of at
        // most INT_MAX bytes.
        int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
        if (RAND_bytes(p, chunk) != 1) LogFatal("random source failed");
        p += chunk;
        n -= static_cast<size_t>(chunk);
    }
}

std::vector<uint8_t> RandomBytes(size_t n) {
    std::vector<uint8_t> out(n);
    FillRandom(out.data(), n);
    return out;
}

std::string RandomHex(size_t n) {
    auto bytes = RandomBytes(n);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace vq
