// TIFF through libtiff's RGBA interface: the first directory, any photometric interpretation
// and compression the library reads, oriented top-left.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "avatar/internal.hpp"

namespace vq::avatar {

namespace {

struct Source {
    std::string_view data;
    uint64_t offset = 0;
    std::string error;  // the library's first error
    const Context* ctx = nullptr;  // set for a decode
};

// The library reads each strip or tile through here, so this is where a decode whose context
// has ended stops: a failed read fails the image.
tmsize_t readBytes(thandle_t handle, void* out, tmsize_t length) {
    auto* source = static_cast<Source*>(handle);
    if (source->ctx != nullptr && source->ctx->Done()) return -1;
    if (length <= 0 || source->offset >= source->data.size()) return 0;
    size_t count = std::min<uint64_t>(uint64_t(length), source->data.size() - source->offset);
    std::memcpy(out, source->data.data() + source->offset, count);
    source->offset += count;
    return tmsize_t(count);
}

tmsize_t writeBytes(thandle_t, void*, tmsize_t) {
    return -1;
}

toff_t seek(thandle_t handle, toff_t offset, int whence) {
    auto* source = static_cast<Source*>(handle);
    uint64_t base = whence == SEEK_CUR   ? source->offset
                    : whence == SEEK_END ? source->data.size()
                                         : 0;
    source->offset = base + offset;
    return source->offset;
}

int closeSource(thandle_t) {
    return 0;
}
toff_t sourceSize(thandle_t handle) {
    return static_cast<Source*>(handle)->data.size();
}
int mapNothing(thandle_t, void**, toff_t*) {
    return 0;
}
void unmapNothing(thandle_t, void*, toff_t) {}

int onError(TIFF*, void* user, const char* module, const char* format, va_list arguments) {
    auto* source = static_cast<Source*>(user);
    if (source->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        source->error = module != nullptr ? fmt::format("{}: {}", module, text) : text;
    }
    return 1;  // handled: nothing reaches the process-wide handler and standard error
}

int onWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

Error tiffError(const Source& source, std::string_view fallback) {
    return Errorf("tiff: {}", source.error.empty() ? fallback : std::string_view(source.error));
}

Result<TiffHandle> open(Source& source) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, onError, &source);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, &source);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxTiffAllocation);
    // "m": never map the file, the reader is already memory.
    TIFF* tiff = TIFFClientOpenExt("upload", "rm", &source, readBytes, writeBytes, seek,
                                   closeSource, sourceSize, mapNothing, unmapNothing, options);
    TIFFOpenOptionsFree(options);
    if (tiff == nullptr) return Fail(tiffError(source, "not a TIFF file"));
    return TiffHandle(tiff);
}

Result<Dimensions> dimensions(TIFF* tiff, const Source& source) {
    uint32_t width = 0;
    uint32_t height = 0;
    if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) != 1) {
        return Fail(tiffError(source, "missing image dimensions"));
    }
    return Dimensions{width, height};
}

// Refuses what would make the decode work beyond the picture it gives: samples it would throw
// away, strips or tiles that inflate past what the largest picture needs, and pieces whose
// stored bytes overlap (the same bytes read again for each).
Result<void> checkWork(TIFF* tiff, std::string_view data) {
    uint16_t samples = 1;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (samples > kMaxTiffSamples) {
        return Fail("tiff: {} samples per pixel (at most {})", samples, kMaxTiffSamples);
    }
    const bool tiled = TIFFIsTiled(tiff) != 0;
    const uint64_t pieces = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    const uint64_t pieceBytes = tiled ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
    if (pieceBytes == 0 || pieces > uint64_t(kMaxTiffDecodedBytes) / pieceBytes) {
        return Fail("tiff: image data over {} bytes", kMaxTiffDecodedBytes);
    }
    uint64_t stored = 0;
    for (uint32_t piece = 0; piece < pieces; ++piece) {
        stored += TIFFGetStrileByteCount(tiff, piece);
        if (stored > data.size()) return Fail("tiff: strips larger than the file");
    }
    return {};
}

}  // namespace

Result<Dimensions> tiffConfig(std::string_view data) {
    Source source;
    source.data = data;
    auto tiff = TRY(open(source));
    return dimensions(tiff.get(), source);
}

Result<Image> tiffDecode(const Context& ctx, std::string_view data) {
    Source source;
    source.data = data;
    source.ctx = &ctx;
    auto tiff = TRY(open(source));
    auto size = TRY(dimensions(tiff.get(), source));
    TRY(checkDimensions(size));
    // TIFF can wrap many other codecs (old-style JPEG, JBIG, LERC, ...), each more parser
    // to face untrusted bytes; pictures use the lossless classics.
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
    switch (compression) {
        case COMPRESSION_NONE:
        case COMPRESSION_LZW:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_PACKBITS:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4:
            break;
        default:
            return Fail("tiff: unsupported compression scheme {}", compression);
    }
    TRY(checkWork(tiff.get(), data));
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tiff.get(), message)) return Fail("tiff: {}", message);

    // The library writes each pixel as one 32-bit word, red in its lowest byte: read into the
    // picture's own bytes and converted in place, the decode needs no second raster.
    Image image{int(size.width), int(size.height)};
    if (!TIFFReadRGBAImageOriented(tiff.get(), uint32_t(size.width), uint32_t(size.height),
                                   reinterpret_cast<uint32_t*>(image.pixels.data()),
                                   ORIENTATION_TOPLEFT, 1)) {
        return Fail(tiffError(source, "could not read the image"));
    }
    // The library hands out premultiplied colours whatever the file holds.
    for (size_t at = 0; at < image.pixels.size(); at += 4) {
        uint8_t* out = &image.pixels[at];
        uint32_t pixel;
        std::memcpy(&pixel, out, sizeof pixel);
        const unsigned alpha = TIFFGetA(pixel);
        const unsigned channels[3] = {TIFFGetR(pixel), TIFFGetG(pixel), TIFFGetB(pixel)};
        for (int c = 0; c < 3; ++c) {
            out[c] =
                alpha == 0 ? 0 : uint8_t(std::min(255u, (channels[c] * 255 + alpha / 2) / alpha));
        }
        out[3] = uint8_t(alpha);
    }
    return image;
}

}  // namespace vq::avatar
