/*
 * Turns bytes into base64 text and back, through lookup tables for the two alphabets that are
 * built at compile time. Encode maps three bytes at a time to four characters and handles the last
 * one or two bytes apart. Decode first settles the padding and the length, then feeds six bits per
 * character into an accumulator and emits a byte whenever eight are there. It returns nothing at
 * all on bad input, never a partial result.
 */
#include "base/base64.hpp"

#include <array>
#include <cstdint>

namespace vq::base64 {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its position in the alphabet, or -1 for a byte outside it, which Decode
// takes as a refusal. Indexing goes through unsigned char, since a negative char would fall
// outside the table.
constexpr std::array<int8_t, 256> ReverseTable(std::string_view alphabet) {
    std::array<int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (size_t i = 0; i < alphabet.size(); ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    }
    return table;
}

constexpr auto kStandardReverse = ReverseTable(kStandard);
constexpr auto kUrlReverse = ReverseTable(kUrl);

}  // namespace

std::string Encode(std::string_view data, Alphabet alphabet, Padding padding) {
    std::string_view chars = alphabet == Alphabet::Url ? kUrl : kStandard;
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += chars[v >> 18 & 63];
        out += chars[v >> 12 & 63];
        out += chars[v >> 6 & 63];
        out += chars[v & 63];
    }
    size_t rest = data.size() - i;
    if (rest == 0) return out;
    // One byte left gives two characters, two give three. "f" is 102: the top six bits are 25,
    // "Z", the low two moved up are 32, "g", so the padded text is "Zg==".
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    if (rest == 2) out += chars[v >> 6 & 63];
    if (padding == Padding::Padded) out.append(rest == 1 ? "==" : "=");
    return out;
}

std::optional<std::string> Decode(std::string_view text, Alphabet alphabet, Padding padding) {
    const auto& table = alphabet == Alphabet::Url ? kUrlReverse : kStandardReverse;
    if (padding == Padding::Padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        // At most two "=" are taken off. A third stays in the text and fails the table lookup, so
        // "x===" is refused.
        size_t pad = 0;
        while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
        text.remove_suffix(pad);
        // "xx=" with a single pad would need three characters before it: reject "x==="-like forms.
        if (pad > 0 && (text.size() % 4) != 4 - pad) return std::nullopt;
    }
    // A lone last character carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int8_t v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // Bits already emitted stay in acc and drop off its top; only the low `bits` of it still
        // count. For "Zg==" acc becomes 25 * 64 + 32 = 1632, the byte is 1632 >> 4 = 102, and the
        // four left-over bits are zero. "Zh==" leaves a 1 there and is refused.
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xff);
        }
    }
    // Left-over bits must be zero, so every text decodes from exactly one encoding.
    if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

}  // namespace vq::base64
