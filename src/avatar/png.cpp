// PNG through libpng's simplified interface, which keeps libpng's error jumps inside the
// library and converts every colour type and depth to 8-bit RGBA.
#include <png.h>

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

}  // namespace

// The dimensions straight from the IHDR chunk, which must come first: libpng's own header read
// goes on through every chunk before the pixels and refuses sizes beyond its row limit
// before the bound could name them.
Result<Dimensions> pngConfig(std::string_view data) {
    constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
    if (data.size() < 33 || !data.starts_with(kSignature)) {
        return Fail("png: not a PNG file or cut short");
    }
    auto be32 = [&](size_t at) {
        auto b = reinterpret_cast<const unsigned char*>(data.data()) + at;
        return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    };
    if (be32(8) != 13 || data.substr(12, 4) != "IHDR") return Fail("png: missing IHDR chunk");
    uint32_t width = be32(16);
    uint32_t height = be32(20);
    if (width > 0x7fffffff || height > 0x7fffffff) return Fail("png: invalid dimensions");
    return Dimensions{width, height};
}

Result<Image> pngDecode(std::string_view data) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ImageGuard guard{&image};
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
        return Fail(pngError(image));
    }
    TRY(checkDimensions({image.width, image.height}));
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
