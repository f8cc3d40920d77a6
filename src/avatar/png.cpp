// PNG through libpng's simplified interface, which keeps libpng's error jumps inside the
// library and converts every colour type and depth to 8-bit RGBA.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "avatar/internal.hpp"

namespace vq::avatar {

namespace {

// Frees what a read or write that stopped early left in the image.
struct ImageGuard {
    png_image* image;
    ~ImageGuard() { png_image_free(image); }
};

Error pngError(const png_image& image) {
    return Errorf("png: {}", image.message);
}

uint32_t be32(std::string_view data, size_t at) {
    auto b = reinterpret_cast<const unsigned char*>(data.data()) + at;
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// The stream libpng reads a decode from: the file's bytes, until the decode's context ends.
struct PngStream {
    std::string_view data;
    size_t offset = 0;
    const Context* ctx = nullptr;
};

ssize_t readStream(void* cookie, char* out, size_t size) {
    auto* stream = static_cast<PngStream*>(cookie);
    if (stream->ctx->Done()) return -1;
    const size_t count = std::min(size, stream->data.size() - stream->offset);
    std::memcpy(out, stream->data.data() + stream->offset, count);
    stream->offset += count;
    return ssize_t(count);
}

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// What the image data of a well-formed file inflates to, from its IHDR chunk: each row of
// each pass behind its filter byte.
uint64_t imageDataBytes(std::string_view png) {
    const uint64_t width = be32(png, 16);
    const uint64_t height = be32(png, 20);
    const unsigned depth = uint8_t(png[24]);
    const unsigned colour = uint8_t(png[25]);
    const bool interlaced = png[28] != 0;
    const unsigned channels = colour == 2 ? 3 : colour == 4 ? 2 : colour == 6 ? 4 : 1;
    const auto rows = [&](uint64_t w, uint64_t h) {
        return w == 0 ? 0 : h * (1 + (w * channels * depth + 7) / 8);
    };
    if (!interlaced) return rows(width, height);
    // The seven passes: first column and row, then the steps between them.
    constexpr uint64_t kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                        {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    uint64_t total = 0;
    for (const auto& [x0, y0, dx, dy] : kPasses) {
        const uint64_t w = width > x0 ? (width - x0 + dx - 1) / dx : 0;
        const uint64_t h = height > y0 ? (height - y0 + dy - 1) / dy : 0;
        total += rows(w, h);
    }
    return total;
}

// Refuses image data that inflates to more than the picture holds: libpng inflates all of it,
// the surplus included, before a read finishes, and a few kilobytes of deflated zeros stand
// for megabytes. Data that does not inflate is left for libpng to refuse.
Result<void> checkImageData(const Context& ctx, std::string_view png) {
    // A little surplus is read past as libpng does; it costs nothing.
    constexpr uint64_t kSurplus = 64 << 10;
    const uint64_t most = imageDataBytes(png) + kSurplus;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return Fail("png: out of memory");
    std::vector<unsigned char> sink(64 << 10);
    Result<void> verdict;
    bool ended = false;
    for (size_t at = 8; !ended && verdict && png.size() - at >= 12;) {
        const size_t size = be32(png, at);
        if (size > png.size() - at - 12) break;
        if (png.substr(at + 4, 4) == "IDAT") {
            // zlib reads its input through a pointer that is not const; it never writes it.
            stream.next_in = const_cast<unsigned char*>(
                reinterpret_cast<const unsigned char*>(png.data() + at + 8));
            stream.avail_in = uInt(size);
            while (stream.avail_in > 0 && !ended) {
                if (ctx.Done()) {
                    verdict = Fail(ctx.Err());
                    break;
                }
                stream.next_out = sink.data();
                stream.avail_out = uInt(sink.size());
                const int status = inflate(&stream, Z_NO_FLUSH);
                if (stream.total_out > most) {
                    verdict = Fail("png: image data inflates to more than {} bytes", most);
                    break;
                }
                ended = status != Z_OK;
            }
        }
        at += 12 + size;
    }
    inflateEnd(&stream);
    return verdict;
}

}  // namespace

std::string pngPixelChunks(std::string_view data) {
    // What the decoder reads besides the critical chunks: transparency, gamma, chromaticities,
    // the sRGB intent, the colour profile, significant bits and background.
    static constexpr std::string_view kPixelChunks[] = {"tRNS", "gAMA", "cHRM", "sRGB",
                                                        "iCCP", "sBIT", "bKGD"};
    constexpr size_t kSignatureSize = 8;
    std::string out(data.substr(0, kSignatureSize));
    std::vector<std::string_view> seen;
    size_t at = kSignatureSize;
    while (at < data.size()) {
        // Length, type, data and checksum; a chunk cut short goes on as it is, for the
        // decoder to refuse.
        if (data.size() - at < 12 || be32(data, at) > data.size() - at - 12) {
            out += data.substr(at);
            break;
        }
        const size_t size = 12 + be32(data, at);
        const std::string_view type = data.substr(at + 4, 4);
        const bool critical = (type[0] & 0x20) == 0;
        const bool wanted = std::find(std::begin(kPixelChunks), std::end(kPixelChunks), type) !=
                                std::end(kPixelChunks) &&
                            std::find(seen.begin(), seen.end(), type) == seen.end();
        if (critical || wanted) out += data.substr(at, size);
        if (wanted) seen.push_back(type);
        at += size;
        if (type == "IEND") break;
    }
    return out;
}

// The dimensions straight from the IHDR chunk, which must come first: libpng's own header read
// goes on through every chunk before the pixels and refuses sizes beyond its row limit
// before the bound could name them.
Result<Dimensions> pngConfig(std::string_view data) {
    constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
    if (data.size() < 33 || !data.starts_with(kSignature)) {
        return Fail("png: not a PNG file or cut short");
    }
    if (be32(data, 8) != 13 || data.substr(12, 4) != "IHDR") {
        return Fail("png: missing IHDR chunk");
    }
    uint32_t width = be32(data, 16);
    uint32_t height = be32(data, 20);
    if (width > 0x7fffffff || height > 0x7fffffff) return Fail("png: invalid dimensions");
    return Dimensions{width, height};
}

Result<Image> pngDecode(const Context& ctx, std::string_view data) {
    const std::string pixels = pngPixelChunks(data);
    PngStream stream{pixels, 0, &ctx};
    const std::unique_ptr<FILE, FileCloser> file(
        fopencookie(&stream, "r", cookie_io_functions_t{readStream, nullptr, nullptr, nullptr}));
    if (!file) return Fail("png: {}", ErrnoText(errno));
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // Declared after the file, so the image is freed while the file is still open.
    ImageGuard guard{&image};
    if (!png_image_begin_read_from_stdio(&image, file.get())) return Fail(pngError(image));
    TRY(checkDimensions({image.width, image.height}));
    // The header read took IHDR, so it is the file's first chunk.
    TRY(checkImageData(ctx, pixels));
    image.format = PNG_FORMAT_RGBA;
    Image out(int(image.width), int(image.height));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        return Fail(pngError(image));
    }
    return out;
}

Result<std::string> encodePNG(const Image& source) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(source.width);
    image.height = png_uint_32(source.height);
    image.format = PNG_FORMAT_RGBA;
    ImageGuard guard{&image};
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, source.pixels.data(), 0, nullptr)) {
        return Fail(pngError(image));
    }
    std::string out(size, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, source.pixels.data(), 0,
                                   nullptr)) {
        return Fail(pngError(image));
    }
    out.resize(size);
    return out;
}

}  // namespace vq::avatar
