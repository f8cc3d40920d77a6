// The pieces of picture processing, visible to the module's tests and the fuzz target.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "avatar/avatar.hpp"
#include "base/error.hpp"

namespace vq::avatar {

// The largest upload decoded, in pixels (4096 by 4096).
inline constexpr int64_t kMaxPixels = 16777216;

// The media type named by the leading bytes: one of the six image types read here, else
// "text/plain; charset=utf-8" or "application/octet-stream".
std::string sniffImageType(std::string_view data);

struct Dimensions {
    int64_t width = 0;
    int64_t height = 0;
};

// "image too large: %dx%d" when the dimensions are empty or over kMaxPixels.
Result<void> checkDimensions(Dimensions size);

// The readers of one format: the header alone, and the whole first image. Each decode checks
// the dimensions again before allocating, so no caller can make it decode an unbounded image.
struct Decoder {
    std::string_view type;
    Result<Dimensions> (*config)(std::string_view data);
    Result<Image> (*decode)(std::string_view data);
};
// The decoder of a sniffed type, or nullptr.
const Decoder* decoderFor(std::string_view type);

Result<Dimensions> pngConfig(std::string_view data);
Result<Image> pngDecode(std::string_view data);
Result<Dimensions> jpegConfig(std::string_view data);
Result<Image> jpegDecode(std::string_view data);
Result<Dimensions> gifConfig(std::string_view data);
Result<Image> gifDecode(std::string_view data);
Result<Dimensions> webpConfig(std::string_view data);
Result<Image> webpDecode(std::string_view data);
Result<Dimensions> tiffConfig(std::string_view data);
Result<Image> tiffDecode(std::string_view data);
Result<Dimensions> bmpConfig(std::string_view data);
Result<Image> bmpDecode(std::string_view data);

// Sniffs, reads the header, checks the pixel bound and only then decodes: the first steps of
// Save, with its error texts.
Result<Image> decodeUpload(std::string_view data);

// A half-open pixel rectangle.
struct Rect {
    int64_t left = 0;
    int64_t top = 0;
    int64_t right = 0;
    int64_t bottom = 0;
};

// The largest square centred in `bounds`.
Rect coverRect(Rect bounds);

// The `square` of `source` scaled to side by side pixels with the Catmull-Rom kernel,
// computed on premultiplied colours so transparent pixels lend no colour to their neighbours.
Image scaleSquare(const Image& source, Rect square, int side);

// The picture an upload becomes: its centred square at 128 by 128.
Image avatarOf(const Image& source);

// The image as a PNG file, 8-bit RGBA with the encoder's default compression.
Result<std::string> encodePNG(const Image& image);

// Stores `image` as the picture of account `id`, replacing any earlier file at once: the PNG
// goes to a temporary file in the same directory that is renamed over the old one.
Result<void> write(const std::string& directory, int64_t id, const Image& image);

// `count` bytes derived from the name (an FNV-1a walk over its UTF-16 leading units).
std::string hashBytes(std::string_view name, size_t count);

// The code point itself inside the basic plane, else its UTF-16 high surrogate.
uint16_t utf16First(char32_t codePoint);

// 8-bit red, green and blue of a colour given as hue (degrees), saturation and lightness
// (per cent).
std::array<uint8_t, 3> hslToRGB(double hue, double saturation, double lightness);

}  // namespace vq::avatar
