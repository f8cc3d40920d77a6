// The pieces of picture processing, visible to the module's tests and the fuzz target.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "avatar/avatar.hpp"
#include "base/context.hpp"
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
// the dimensions again before allocating, so no caller can make it decode an unbounded image,
// bounds whatever else of the file makes it work (scans, samples, chunks), and stops with
// ctx's error once ctx ends, looking at it as it goes (per row, scan or piece of input).
struct Decoder {
    std::string_view type;
    Result<Dimensions> (*config)(std::string_view data);
    Result<Image> (*decode)(const Context& ctx, std::string_view data);
};
// The decoder of a sniffed type, or nullptr.
const Decoder* decoderFor(std::string_view type);

// Progressive scans a JPEG may have. Each scan walks every block of the picture again, about
// 2 ms at the largest size; encoders write ten or so (a few dozen at most when they search for
// the smallest file).
inline constexpr int kMaxJpegScans = 256;
// Samples per pixel a TIFF may carry: colour, or CMYK, with one alpha. Further samples are
// decoded and then thrown away.
inline constexpr int kMaxTiffSamples = 5;
// Bytes a TIFF's strips or tiles may inflate to in all: the largest picture at five 16-bit
// samples.
inline constexpr int64_t kMaxTiffDecodedBytes = kMaxPixels * 10;
// The largest single allocation libtiff may make for an upload: one strip or tile of the
// largest 8-bit RGBA picture.
inline constexpr int64_t kMaxTiffAllocation = kMaxPixels * 4;

Result<Dimensions> pngConfig(std::string_view data);
Result<Image> pngDecode(const Context& ctx, std::string_view data);
Result<Dimensions> jpegConfig(std::string_view data);
Result<Image> jpegDecode(const Context& ctx, std::string_view data);
Result<Dimensions> gifConfig(std::string_view data);
Result<Image> gifDecode(const Context& ctx, std::string_view data);
Result<Dimensions> webpConfig(std::string_view data);
Result<Image> webpDecode(const Context& ctx, std::string_view data);
Result<Dimensions> tiffConfig(std::string_view data);
Result<Image> tiffDecode(const Context& ctx, std::string_view data);
Result<Dimensions> bmpConfig(std::string_view data);
Result<Image> bmpDecode(const Context& ctx, std::string_view data);

// The PNG file with only the chunks that shape its pixels: the critical ones, and the first
// of each ancillary chunk the decoder reads for colour or transparency. Text, metadata and
// unknown chunks are left out: libpng inflates compressed text while it reads the header, and
// none of them changes what the picture shows.
std::string pngPixelChunks(std::string_view data);

// Sniffs, reads the header, checks the pixel bound and only then decodes: the first steps of
// Save, with its error texts.
Result<Image> decodeUpload(const Context& ctx, std::string_view data);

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
