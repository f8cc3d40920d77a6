// Uncompressed BMP: 8-bit paletted, 24-bit and 32-bit pixels under the 40, 108 or 124-byte
// information headers. Small enough to own rather than pull in a general image library.
#include <cstring>

#include "avatar/internal.hpp"

namespace vq::avatar {

namespace {

constexpr size_t kFileHeaderSize = 14;

// Joins four bytes, lowest first, whatever the host's byte order. There is no bounds check, so
// callers must know that at + 4 lies within the data. The unsigned view matters: a plain char of
// 0x80 or more could sign-extend into the higher bytes.
uint32_t u32(std::string_view data, size_t at) {
    auto b = reinterpret_cast<const unsigned char*>(data.data()) + at;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
uint16_t u16(std::string_view data, size_t at) {
    auto b = reinterpret_cast<const unsigned char*>(data.data()) + at;
    return uint16_t(b[0] | b[1] << 8);
}

struct Header {
    Dimensions size;
    bool topDown = false;
    int bitsPerPixel = 0;
    uint32_t pixelOffset = 0;
    uint32_t colours = 0;  // palette entries, 8-bit only
    bool alpha = false;    // 32-bit with a header that can say what the fourth byte is
    size_t paletteOffset = 0;
};

// Checks and reads take turns: 18 bytes must exist before the header size at offset 14 is read,
// and the whole information header before its fields are. Offsets count from the start of the
// file, so 18 is byte 4 of the information header. On success pixelOffset lies within the data,
// which bmpDecode relies on when it subtracts.
Result<Header> readHeader(std::string_view data) {
    if (data.size() < kFileHeaderSize + 4) return Fail("bmp: unexpected end of file");
    if (data.substr(0, 2) != "BM") return Fail("bmp: invalid format");
    Header header;
    header.pixelOffset = u32(data, 10);
    uint32_t infoSize = u32(data, 14);
    if (infoSize != 40 && infoSize != 108 && infoSize != 124) {
        return Fail("bmp: unsupported information header of {} bytes", infoSize);
    }
    if (data.size() < kFileHeaderSize + infoSize) return Fail("bmp: unexpected end of file");
    // The int32_t cast restores the sign and the 64-bit type leaves room to negate the height,
    // since even -2147483648 has a positive counterpart there.
    int64_t width = int32_t(u32(data, 18));
    int64_t height = int32_t(u32(data, 22));
    if (height < 0) {
        header.topDown = true;
        height = -height;
    }
    if (width < 0) return Fail("bmp: negative width");
    header.size = {width, height};
    uint16_t planes = u16(data, 26);
    header.bitsPerPixel = u16(data, 28);
    uint32_t compression = u32(data, 30);
    // Bit fields that name the plain B, G, R, A byte order are no compression at all.
    constexpr uint32_t kBitFields = 3;
    // The size test must come before the mask reads: a 40-byte header guarantees just 54 bytes of
    // data, while the masks occupy bytes 54 to 69.
    if (compression == kBitFields && infoSize > 40 && u32(data, 54) == 0xff0000 &&
        u32(data, 58) == 0xff00 && u32(data, 62) == 0xff && u32(data, 66) == 0xff000000) {
        compression = 0;
    }
    if (planes != 1 || compression != 0) return Fail("bmp: compressed images are not supported");

    uint32_t dataStart = uint32_t(kFileHeaderSize) + infoSize;
    switch (header.bitsPerPixel) {
        case 8: {
            header.colours = u32(data, 46);
            // A count of zero stands for the full 256-entry palette. With a 40-byte header the
            // pixels must then start at 14 + 40 + 256 * 4 = 1078.
            if (header.colours == 0) header.colours = 256;
            if (header.colours > 256) return Fail("bmp: palette of {} colours", header.colours);
            if (header.pixelOffset != dataStart + header.colours * 4) {
                return Fail("bmp: pixel data does not follow the palette");
            }
            header.paletteOffset = dataStart;
            if (data.size() < header.pixelOffset) return Fail("bmp: unexpected end of file");
            return header;
        }
        case 24:
        case 32:
            if (header.pixelOffset != dataStart) {
                return Fail("bmp: pixel data does not follow the header");
            }
            // The 40-byte header predates alpha, and writers fill the fourth byte with
            // anything; only the later headers mean it.
            header.alpha = header.bitsPerPixel == 32 && infoSize > 40;
            return header;
    }
    return Fail("bmp: {} bits per pixel are not supported", header.bitsPerPixel);
}

}  // namespace

// Gives the size as the header states it, zero sides included; the limits are enforced by
// checkDimensions, which decodeUpload calls before decoding.
Result<Dimensions> bmpConfig(std::string_view data) {
    auto header = TRY(readHeader(data));
    return header.size;
}

Result<Image> bmpDecode(const Context& ctx, std::string_view data) {
    auto header = TRY(readHeader(data));
    TRY(checkDimensions(header.size));
    auto width = size_t(header.size.width);
    auto height = size_t(header.size.height);
    size_t bytesPerPixel = size_t(header.bitsPerPixel) / 8;
    // Rows are padded to whole 4-byte words.
    size_t stride = (width * bytesPerPixel + 3) & ~size_t(3);
    // This one test covers all rows, so the loops below index the pixel data without further
    // checks. The subtraction cannot wrap because readHeader has verified pixelOffset against the
    // size.
    if (data.size() - header.pixelOffset < stride * height) {
        return Fail("bmp: unexpected end of file");
    }

    Image image{int(width), int(height)};
    auto bytes = reinterpret_cast<const unsigned char*>(data.data());
    for (size_t row = 0; row < height; ++row) {
        if (ctx.Done()) return Fail(ctx.Err());
        // Rows are stored bottom first unless the height was negative: with a height of 3, output
        // row 0 comes from stored row 2.
        size_t sourceRow = header.topDown ? row : height - 1 - row;
        const unsigned char* in = bytes + header.pixelOffset + sourceRow * stride;
        uint8_t* out = image.At(0, int(row));
        for (size_t x = 0; x < width; ++x, out += 4) {
            if (header.bitsPerPixel == 8) {
                unsigned index = in[x];
                // Compared with the file's own palette length, not 256: after a 16-entry palette,
                // index 16 would read pixel data as a colour.
                if (index >= header.colours) return Fail("bmp: invalid palette index");
                const unsigned char* entry = bytes + header.paletteOffset + index * 4;
                // Palette entries are four bytes in blue, green, red order; the fourth is ignored
                // and the pixel made opaque.
                out[0] = entry[2];
                out[1] = entry[1];
                out[2] = entry[0];
                out[3] = 255;
                continue;
            }
            const unsigned char* pixel = in + x * bytesPerPixel;
            out[0] = pixel[2];
            out[1] = pixel[1];
            out[2] = pixel[0];
            out[3] = header.alpha ? pixel[3] : 255;
        }
    }
    return image;
}

}  // namespace vq::avatar
