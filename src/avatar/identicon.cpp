/*
 * Turns a name into a picture by hashing its characters to 16 bytes and reading both the colour
 * and the pattern from them. Identicon drives the steps: hashBytes decodes the name through
 * nextCodePoint and utf16First, hslToRGB converts the chosen colour, and the cells are painted
 * over a grey ground. Nothing is kept between calls. Any change to the hash, the ranges or the
 * layout gives existing names a different picture when theirs is next generated.
 */
#include <algorithm>
#include <cmath>

#include "avatar/internal.hpp"

namespace vq::avatar {

namespace {

constexpr char32_t kReplacement = 0xfffd;

// The next code point of `text` from `at`, advancing `at`. A byte that does not start a
// well-formed sequence (overlong, surrogate, beyond U+10FFFF, cut short) is U+FFFD and
// advances by one.
char32_t nextCodePoint(std::string_view text, size_t& at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // Needs at to be below the size of the text, which the loop in hashBytes ensures.
    unsigned char first = byte(at);
    if (first < 0x80) {
        ++at;
        return first;
    }
    int length = 0;
    char32_t value = 0;
    unsigned char low = 0x80;   // bounds of the second byte, which rule out overlongs and
    unsigned char high = 0xbf;  // surrogates
    if (first >= 0xc2 && first <= 0xdf) {
        length = 2;
        value = first & 0x1f;
    } else if (first >= 0xe0 && first <= 0xef) {
        length = 3;
        value = first & 0x0f;
        if (first == 0xe0) low = 0xa0;
        if (first == 0xed) high = 0x9f;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4;
        value = first & 0x07;
        if (first == 0xf0) low = 0x90;
        if (first == 0xf4) high = 0x8f;
    } else {
        ++at;
        return kReplacement;
    }
    if (at + size_t(length) > text.size()) {
        ++at;
        return kReplacement;
    }
    // The position stays put until the whole sequence has passed, so a bad one costs a single
    // byte: E2 82 41 yields U+FFFD twice, then "A".
    for (int i = 1; i < length; ++i) {
        unsigned char next = byte(at + size_t(i));
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xbf)) {
            ++at;
            return kReplacement;
        }
        value = value << 6 | (next & 0x3f);
    }
    at += size_t(length);
    return value;
}

}  // namespace

// Beyond U+FFFF just the high surrogate is returned, so U+1F600 and U+1F601 both give 0xD83D and
// hash alike.
uint16_t utf16First(char32_t codePoint) {
    if (codePoint <= 0xffff) return uint16_t(codePoint);
    return uint16_t(0xd800 + ((codePoint - 0x10000) >> 10));
}

std::string hashBytes(std::string_view name, size_t count) {
    constexpr uint32_t kPrime = 16777619;
    uint32_t h = 2166136261;
    for (size_t at = 0; at < name.size();) {
        h = (h ^ utf16First(nextCodePoint(name, at))) * kPrime;
    }
    std::string bytes;
    // Each round stirs the hash again and emits four bytes, lowest first. A count of 6 produces 8
    // bytes, which the resize cuts back.
    for (size_t i = 0; i < count; i += 4) {
        h = (h ^ uint32_t(i % 256)) * kPrime;
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(char(h >> shift & 0xff));
    }
    bytes.resize(count);
    return bytes;
}

// Takes hue in degrees and the other two in percent: 120, 65 and 40 give 36, 168, 36. Since a is
// at most min(l, 1 - l), f stays between 0 and 1 and the result fits a byte.
std::array<uint8_t, 3> hslToRGB(double hue, double saturation, double lightness) {
    double l = lightness / 100;
    double a = saturation / 100 * std::min(l, 1 - l);
    std::array<uint8_t, 3> rgb;
    constexpr double offsets[] = {0, 8, 4};
    for (int i = 0; i < 3; ++i) {
        double k = std::fmod(offsets[i] + hue / 30, 12);
        double f = l - a * std::max(-1.0, std::min({k - 3, 9 - k, 1.0}));
        rgb[size_t(i)] = uint8_t(std::round(255 * f));
    }
    return rgb;
}

Image Identicon(std::string_view name) {
    auto hash = hashBytes(name, 16);
    auto b = [&](size_t i) { return unsigned(static_cast<unsigned char>(hash[i])); };
    // Yields a hue of 0 to 359, a saturation of 65 to 84 and a lightness of 40 to 59.
    double hue = (b(0) + 256 * b(1)) % 360;
    double saturation = b(2) % 20 + 65;
    double lightness = b(3) % 20 + 40;
    auto colour = hslToRGB(hue, saturation, lightness);

    Image image(kSize, kSize);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            uint8_t* pixel = image.At(x, y);
            pixel[0] = pixel[1] = pixel[2] = 240;
            pixel[3] = 255;
        }
    }
    // A 5 by 5 grid of 16-pixel cells inside a 24-pixel margin, mirrored about the middle
    // column.
    constexpr int kMargin = 24;
    // Margins and cells must add up to kSize, 24 + 5 * 16 + 24 = 128, or the painting is off
    // centre or leaves the image.
    constexpr int kCell = 16;
    for (int row = 0; row < 5; ++row) {
        for (int column = 0; column < 5; ++column) {
            // Columns 0 to 4 map to 0, 1, 2, 1, 0, so row 2, column 3 uses byte 7 and the highest
            // byte used is 14. Even bytes leave the ground showing.
            if (b(size_t(3 * row + std::min(column, 4 - column))) % 2 == 0) continue;
            for (int y = 0; y < kCell; ++y) {
                for (int x = 0; x < kCell; ++x) {
                    uint8_t* pixel =
                        image.At(kMargin + kCell * column + x, kMargin + kCell * row + y);
                    pixel[0] = colour[0];
                    pixel[1] = colour[1];
                    pixel[2] = colour[2];
                }
            }
        }
    }
    return image;
}

}  // namespace vq::avatar
