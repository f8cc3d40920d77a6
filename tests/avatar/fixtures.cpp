/*
 * Produces encoded image files as byte strings: ordinary pictures, and hand-assembled files that
 * are small but unpack to a great deal of data or decoding work. The encoders take an Image of
 * four-byte RGBA pixels, such as the two fixtures at the end draw, and pass it to a codec library
 * or, for BMP, lay out the bytes themselves. The hand-made PNG and TIFF files share one base,
 * DeflatedZeros, which writes a zlib stream through BitWriter; pngChunk or ZeroTIFF then wraps
 * that stream in its container. No state is kept between calls, so the functions need no
 * particular order.
 */
#include "fixtures.hpp"

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

// jpeglib.h needs FILE and size_t declared before it.
// clang-format off
#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <jpeglib.h>
// clang-format on

#include <zlib.h>

#include "avatar/internal.hpp"
#include "support/process.hpp"

namespace vq::avatar::testing {

namespace {

// Compresses four-byte samples, row by row, into a JPEG in memory. Both colour spaces used here
// have four bytes per pixel, so `samples` must hold width * height * 4 bytes; with JCS_EXT_RGBA
// the fourth byte is ignored, as JPEG has no alpha.
std::string jpegOf(const Image& image, J_COLOR_SPACE space, const std::vector<uint8_t>& samples,
                   bool progressive = false) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    // The standard handler ends the process on a fatal libjpeg error, so no failure comes back to
    // the caller. It must be in place before jpeg_create_compress, which may already report
    // through it.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(image.width);
    info.image_height = JDIMENSION(image.height);
    info.input_components = 4;
    info.in_color_space = space;
    // The defaults derive the stored colour space from in_color_space, so that field has to be set
    // first. Quality and the progressive script adjust these defaults and must follow them.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    // The library advances next_scanline itself with each row written, which is what ends the
    // loop.
    while (info.next_scanline < info.image_height) {
        auto row = const_cast<JSAMPROW>(&samples[size_t(info.next_scanline) * image.width * 4]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Finishing flushes the last bytes and settles `buffer` and `size`; neither is to be read
    // earlier.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<char*>(buffer), size);
    // jpeg_mem_dest allocated the buffer with malloc and jpeg_destroy_compress does not release
    // it, so it is freed here once copied.
    free(buffer);
    return out;
}

// Output callback for giflib. UserData is the string pointer given to EGifOpen, and the return
// value must equal `length`, since giflib takes a different count for a failed write.
int writeToString(GifFileType* gif, const GifByteType* data, int length) {
    static_cast<std::string*>(gif->UserData)
        ->append(reinterpret_cast<const char*>(data), size_t(length));
    return length;
}

// Appends the low byte first, as BMP and little-endian TIFF need: 0x01020304 becomes 04 03 02 01.
// PNG and zlib fields go through putBE32 instead.
void put32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(char(value >> shift & 0xff));
}
void put16(std::string& out, uint16_t value) {
    out.push_back(char(value & 0xff));
    out.push_back(char(value >> 8));
}

// Packs a pixel as 0xRRGGBB for palette lookups. Alpha is left out, so pixels differing only in
// alpha share a key. Written with put32, the key comes out as B, G, R, 0, which is the form of a
// BMP palette entry.
uint32_t rgbKey(const uint8_t* pixel) {
    return uint32_t(pixel[0]) << 16 | uint32_t(pixel[1]) << 8 | pixel[2];
}

std::string readBack(const std::string& path) {
    return vq::testing::ReadFile(path);
}

// Bits as deflate packs them: values from the least significant bit, Huffman codes from the
// most significant.
class BitWriter {
public:
    // For plain numbers: Put(2, 2) emits 0 and then 1.
    void Put(uint32_t value, int count) {
        for (int i = 0; i < count; ++i) bit((value >> i) & 1);
    }
    // For Huffman codes, whose first bit must come first so that a decoder can walk the code tree:
    // Code(2, 2) emits 1 and then 0, the reverse of Put.
    void Code(uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) bit((code >> i) & 1);
    }
    // Writes out a partly filled last byte with its unused high bits zero. The string is moved
    // out, so the writer is spent after this call.
    std::string Done() {
        if (used_ > 0) out_.push_back(char(current_));
        return std::move(out_);
    }

private:
    // Fills each byte from its lowest bit upwards; used_ counts the bits already in current_ and
    // stays below 8 between calls.
    void bit(uint32_t b) {
        current_ |= b << used_;
        if (++used_ == 8) {
            out_.push_back(char(current_));
            current_ = 0;
            used_ = 0;
        }
    }
    std::string out_;
    uint32_t current_ = 0;
    int used_ = 0;
};

void putBE32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(value >> shift & 0xff));
}

// The length field counts only the data, while the CRC covers the type and the data but not the
// length; hence `body` is built apart from the length.
std::string pngChunk(std::string_view type, std::string_view data) {
    std::string out;
    putBE32(out, uint32_t(data.size()));
    std::string body = std::string(type) + std::string(data);
    out += body;
    putBE32(out,
            uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
    return out;
}

std::string pngHeader(int width, int height) {
    std::string ihdr;
    putBE32(ihdr, uint32_t(width));
    putBE32(ihdr, uint32_t(height));
    // The explicit size keeps the zero bytes, at which a plain literal would end.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, not interlaced
    return "\x89PNG\r\n\x1a\n" + pngChunk("IHDR", ihdr);
}

// Inks stored inverted, as Adobe's writers keep them.
std::vector<uint8_t> cmykInks(const Image& image) {
    std::vector<uint8_t> inks(image.pixels.size());
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        // Black ink K = 1 - max(R, G, B); stored inverted each ink is then simply
        // 255 - ink.
        unsigned r = image.pixels[i], g = image.pixels[i + 1], b = image.pixels[i + 2];
        unsigned brightest = std::max({r, g, b});
        // Black has no brightest channel to divide by; a scale of 1 avoids the division by zero
        // and leaves all four bytes 0, which is full ink when inverted.
        unsigned scale = brightest == 0 ? 1 : brightest;
        inks[i] = uint8_t(r * 255 / scale);
        inks[i + 1] = uint8_t(g * 255 / scale);
        inks[i + 2] = uint8_t(b * 255 / scale);
        inks[i + 3] = uint8_t(brightest);
    }
    return inks;
}

}  // namespace

// Writes a zlib stream that inflates to `count` zero bytes, in one deflate block with a
// purpose-built code. Each repeat of 258 bytes costs two bits, so the stream is about a thousandth
// of what it unpacks to. A count of 0 gives a valid empty stream.
std::string DeflatedZeros(uint64_t count) {
    BitWriter bits;
    bits.Put(1, 1);   // the last block
    bits.Put(2, 2);   // with codes of its own
    bits.Put(29, 5);  // 286 literal and length codes: up to length 258 (code 285)
    bits.Put(0, 5);   // one distance code
    bits.Put(14, 4);  // 18 code length codes, in the order deflate lists them
    // The code lengths' own code: symbol 18 (a run of zeros) takes "0", 1 takes "10", 2 "11".
    constexpr int kOrder[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    // Each length takes three bits and symbols not used get 0. Code length symbol 15 comes last in
    // deflate's list and is left off, which is why 18 entries suffice.
    for (int symbol : kOrder) bits.Put(symbol == 18 ? 1 : symbol == 1 || symbol == 2 ? 2 : 0, 3);
    // Symbol 18 covers 11 to 138 zeros, with the run less 11 in seven bits; `run` must stay in
    // that range.
    auto zeros = [&](int run) {
        bits.Code(0, 1);
        bits.Put(uint32_t(run - 11), 7);
    };
    // Literal 0 and the end of block get two bits, length 258 one; distance 1 gets one bit.
    bits.Code(3, 2);  // literal 0: 2
    // The two runs make 255 zeros for the unused literals 1 to 255. With the 28 for codes 257 to
    // 284 and the three used codes, that fills exactly the 286 lengths announced above; a
    // different sum would shift the distance code.
    zeros(138);
    zeros(117);
    bits.Code(3, 2);  // end of block (256): 2
    zeros(28);
    bits.Code(2, 2);  // length 258 (285): 1
    bits.Code(2, 2);  // distance 1: 1
    // The canonical codes that follow from those lengths: the one-bit code goes to symbol 285 as
    // 0, then the two-bit codes in symbol order, 10 for literal 0 and 11 for the end of block.
    constexpr uint32_t kZero = 2, kEnd = 3, kRepeat = 0, kDistance = 0;
    // One literal has to come first, because a repeat at distance 1 copies the byte before it. For
    // count 1000 this leaves 999: three repeats make 774 bytes and 225 more literals the rest.
    if (count > 0) bits.Code(kZero, 2);
    const uint64_t rest = count > 0 ? count - 1 : 0;
    for (uint64_t i = 0; i < rest / 258; ++i) {
        bits.Code(kRepeat, 1);
        bits.Code(kDistance, 1);
    }
    for (uint64_t i = 0; i < rest % 258; ++i) bits.Code(kZero, 2);
    bits.Code(kEnd, 2);
    std::string out = "\x78\xda" + bits.Done();
    // Adler-32 of zeros: the first sum stays 1, the second counts the bytes.
    putBE32(out, uint32_t(count % 65521) << 16 | 1);
    return out;
}

// Builds a greyscale progressive JPEG: one scan for the DC values, then the same AC scan `scans`
// times. The coefficients are all zero, so a scan takes few bytes however large the picture is,
// yet a decoder has to go over the blocks again for each.
std::string ManyScanJPEG(int width, int height, int scans) {
    // A segment's length field counts its own two bytes but not the marker, hence the + 2.
    auto segment = [](uint8_t marker, const std::string& data) {
        std::string out = {'\xff', char(marker), char((data.size() + 2) >> 8),
                           char((data.size() + 2) & 0xff)};
        return out + std::string(data);
    };
    // Marker order matters: the quantisation table, frame and Huffman tables must be defined
    // before the first scan uses them.
    std::string out = "\xff\xd8";
    out += segment(0xdb, std::string(1, '\0') + std::string(64, '\1'));
    out += segment(0xc2, {'\x08', char(height >> 8), char(height), char(width >> 8), char(width),
                          '\x01', '\x01', '\x11', '\x00'});
    // One code each, "0": a DC difference of nothing, and an AC run of at least 2^14 empty
    // blocks whose next 14 bits give the rest.
    std::string counts(16, '\0');
    counts[0] = 1;
    out += segment(0xc4, std::string(1, '\x00') + counts + std::string(1, '\x00'));
    out += segment(0xc4, std::string(1, '\x10') + counts + std::string(1, '\xe0'));
    // Blocks are 8 by 8 pixels, with partial ones at the right and bottom edges rounded up: 20 by
    // 10 pixels make 3 * 2 = 6 blocks.
    const int blocks = ((width + 7) / 8) * ((height + 7) / 8);
    out += segment(0xda, std::string("\x01\x01\x00\x00\x00\x00", 6));
    // A DC difference of zero is one 0 bit per block, with no extra bits, so the scan data is zero
    // bytes, eight blocks to each.
    out += std::string(size_t((blocks + 7) / 8), '\0');
    // Each run: the code bit and fourteen ones, 32767 blocks; padded with ones, 0xff stuffed.
    std::string band = segment(0xda, std::string("\x01\x01\x00\x01\x3f\x00", 6));
    std::vector<int> runBits;
    // One run is enough up to 32767 blocks: its fifteen bits and one padding bit give 7f ff, and
    // stuffing adds 00. With the ten bytes of the scan header, each repeated scan then costs 13
    // bytes.
    for (int left = blocks; left > 0; left -= 32767) {
        runBits.push_back(0);
        runBits.insert(runBits.end(), 14, 1);
    }
    while (runBits.size() % 8 != 0) runBits.push_back(1);
    for (size_t i = 0; i < runBits.size(); i += 8) {
        uint8_t byte = 0;
        for (size_t k = 0; k < 8; ++k) byte = uint8_t(byte << 1 | runBits[i + k]);
        band.push_back(char(byte));
        // Within scan data an 0xff would be read as the start of a marker unless a zero byte
        // follows.
        if (byte == 0xff) band.push_back('\0');
    }
    for (int i = 0; i < scans; ++i) out += band;
    return out + "\xff\xd9";
}

// Builds an RGB TIFF of zero samples, little-endian, in which all strips point at one and the same
// compressed block. The file therefore holds the pixels of one strip only, however many strips the
// directory lists. `strips` must be at least 1 and `samples` at least 3 for RGB.
std::string ZeroTIFF(int width, int height, int samples, int strips) {
    // Rounded up so that the strips cover the height: 100 rows in 3 strips give 34 rows each. The
    // last strip then needs only 32 of the 34 rows its data holds.
    const int rowsPerStrip = (height + strips - 1) / strips;
    const std::string data =
        DeflatedZeros(uint64_t(width) * uint64_t(rowsPerStrip) * uint64_t(samples));
    std::string out = std::string("II*\0", 4);
    std::string arrays;  // values too long for their entries, after the data
    // The data starts right after the 8-byte header, which is also the offset each strip entry
    // names; the long value arrays follow it and the directory comes last.
    const uint32_t arraysAt = uint32_t(8 + data.size());
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        std::string values;  // little-endian
    };
    auto shorts = [](int count, uint16_t value) {
        std::string v;
        for (int i = 0; i < count; ++i) put16(v, value);
        return v;
    };
    auto longs = [](int count, uint32_t value) {
        std::string v;
        for (int i = 0; i < count; ++i) put32(v, value);
        return v;
    };
    constexpr uint16_t kShort = 3, kLong = 4;
    // TIFF wants directory entries in ascending tag order. Tag 338, appended below for samples
    // beyond the three colours, is the highest and so keeps that order.
    std::vector<Entry> entries = {
        {256, kLong, 1, longs(1, uint32_t(width))},
        {257, kLong, 1, longs(1, uint32_t(height))},
        {258, kShort, uint32_t(samples), shorts(samples, 8)},
        {259, kShort, 1, shorts(1, COMPRESSION_ADOBE_DEFLATE)},
        {262, kShort, 1, shorts(1, PHOTOMETRIC_RGB)},
        {273, kLong, uint32_t(strips), longs(strips, 8)},
        {277, kShort, 1, shorts(1, uint16_t(samples))},
        {278, kLong, 1, longs(1, uint32_t(rowsPerStrip))},
        {279, kLong, uint32_t(strips), longs(strips, uint32_t(data.size()))},
        {284, kShort, 1, shorts(1, PLANARCONFIG_CONTIG)},
    };
    if (samples > 3) {
        entries.push_back({338, kShort, uint32_t(samples - 3), shorts(samples - 3, 0)});
    }
    std::string directory;
    put16(directory, uint16_t(entries.size()));
    for (auto& entry : entries) {
        put16(directory, entry.tag);
        put16(directory, entry.type);
        put32(directory, entry.count);
        // Values of up to four bytes sit in the entry itself, padded at the end; longer ones go to
        // `arrays` with their file offset in the entry. Three 16-bit sample sizes already take six
        // bytes and so move out.
        if (entry.values.size() <= 4) {
            directory += entry.values + std::string(4 - entry.values.size(), '\0');
        } else {
            put32(directory, uint32_t(arraysAt + arrays.size()));
            arrays += entry.values;
        }
    }
    // A zero offset ends the chain of directories.
    put32(directory, 0);
    // The header's directory offset can be written only now, when `arrays` has its final size.
    put32(out, uint32_t(arraysAt + arrays.size()));
    return out + data + arrays + directory;
}

// Puts `chunks` copies of one compressed text chunk, each inflating to `textBytes` zeros, ahead of
// the data of a 1 by 1 picture, so a reader meets the text before the pixel.
std::string TextChunkPNG(int chunks, uint64_t textBytes) {
    std::string out = pngHeader(1, 1);
    // A zTXt chunk holds the keyword, its terminating zero, the compression method (0 for deflate)
    // and the zlib stream.
    const std::string text = std::string("k\0\0", 3) + DeflatedZeros(textBytes);
    for (int i = 0; i < chunks; ++i) out += pngChunk("zTXt", text);
    // The single row is a filter byte and four RGBA bytes, five in all.
    out += pngChunk("IDAT", DeflatedZeros(5));
    return out + pngChunk("IEND", "");
}

// `dataBytes` is independent of the size in the header, so the picture data can be short, exact or
// too long. An exact fit is height * (1 + 4 * width): 410 bytes for 10 by 10.
std::string ZeroDataPNG(int width, int height, uint64_t dataBytes) {
    return pngHeader(width, height) + pngChunk("IDAT", DeflatedZeros(dataBytes)) +
           pngChunk("IEND", "");
}

std::string EncodePNGFile(const Image& image) {
    return encodePNG(image).value();
}

std::string EncodeInterlacedPNG(const Image& image) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back to this point, where the jump is turned into an
    // exception.
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png: write failed");
    png_set_write_fn(
        png, &out,
        [](png_structp writer, png_bytep data, size_t length) {
            static_cast<std::string*>(png_get_io_ptr(writer))
                ->append(reinterpret_cast<const char*>(data), length);
        },
        nullptr);
    png_set_IHDR(png, info, png_uint_32(image.width), png_uint_32(image.height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_ADAM7, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_bytep> rows;
    for (int y = 0; y < image.height; ++y) rows.push_back(const_cast<png_bytep>(image.At(0, y)));
    // Rows are handed over once, top to bottom; png_write_png splits them into the interlace
    // passes itself. The pointers lead into `image`, so they have to be set before that call and
    // stay valid through it.
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::string EncodeJPEG(const Image& image) {
    return jpegOf(image, JCS_EXT_RGBA, image.pixels);
}

std::string EncodeProgressiveJPEG(const Image& image) {
    return jpegOf(image, JCS_EXT_RGBA, image.pixels, true);
}

std::string EncodeCMYKJPEG(const Image& image) {
    return jpegOf(image, JCS_CMYK, cmykInks(image));
}

std::string EncodeProgressiveCMYKJPEG(const Image& image) {
    return jpegOf(image, JCS_CMYK, cmykInks(image), true);
}

// Builds an exact palette in order of first appearance and writes one frame. Only alpha 0 counts
// as transparent; other alpha values are stored as opaque. The transparent entry takes one of the
// 256 places, leaving 255 for colours.
std::string EncodeGIF(const Image& image, bool interlaced) {
    std::map<uint32_t, int> indices;
    std::vector<GifColorType> colours;
    std::vector<GifPixelType> pixels;
    int transparent = -1;
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        const uint8_t* pixel = &image.pixels[i];
        // Transparent pixels share one entry whatever their colour. It is not recorded in
        // `indices`, so opaque black still gets an entry of its own.
        if (pixel[3] == 0) {
            if (transparent < 0) {
                transparent = int(colours.size());
                colours.push_back({0, 0, 0});
            }
            pixels.push_back(GifPixelType(transparent));
            continue;
        }
        auto [it, added] = indices.emplace(rgbKey(pixel), int(colours.size()));
        if (added) colours.push_back({pixel[0], pixel[1], pixel[2]});
        pixels.push_back(GifPixelType(it->second));
    }
    // Past 256 entries the indices in `pixels` would have wrapped at eight bits, so the check has
    // to come before they are used. The palette is then filled up with black because GIF colour
    // tables have a power of two as their size.
    if (colours.size() > 256) throw std::runtime_error("too many colours for a GIF");
    colours.resize(256, GifColorType{0, 0, 0});

    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, writeToString, &error);
    ColorMapObject* map = GifMakeMapObject(256, colours.data());
    // Transparency is a feature of GIF89a, and the version must be chosen before the screen
    // descriptor sends the header.
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, image.width, image.height, 8, 0, map);
    if (transparent >= 0) {
        // The transparency flag, no delay in two bytes, then the transparent index. The extension
        // applies to the image that follows, so it must precede the image descriptor.
        GifByteType control[4] = {1, 0, 0, GifByteType(transparent)};
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
    }
    EGifPutImageDesc(gif, 0, 0, image.width, image.height, interlaced, nullptr);
    std::vector<int> order;
    if (interlaced) {
        // giflib writes lines in the order it is given them, so the interlaced order is made here.
        // Ten rows come out as 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
        for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
            for (int row = start; row < image.height; row += step) order.push_back(row);
        }
    } else {
        for (int row = 0; row < image.height; ++row) order.push_back(row);
    }
    for (int row : order) {
        EGifPutLine(gif, &pixels[size_t(row) * size_t(image.width)], image.width);
    }
    // Closing writes the trailer, so `out` is complete only after this call.
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

// Colours survive exactly where a pixel is visible; by default libwebp may change the colour
// beneath alpha 0 even in lossless mode. The output buffer belongs to the library and goes back
// through WebPFree.
std::string EncodeWebPLossless(const Image& image) {
    uint8_t* output = nullptr;
    size_t size = WebPEncodeLosslessRGBA(image.pixels.data(), image.width, image.height,
                                         image.width * 4, &output);
    std::string out(reinterpret_cast<char*>(output), size);
    WebPFree(output);
    return out;
}

std::string EncodeWebPLossy(const Image& image) {
    uint8_t* output = nullptr;
    size_t size = WebPEncodeRGBA(image.pixels.data(), image.width, image.height, image.width * 4,
                                 95, &output);
    std::string out(reinterpret_cast<char*>(output), size);
    WebPFree(output);
    return out;
}

// Writes through a temporary file and reads it back. A `compression` of 0 selects deflate.
std::string EncodeTIFF(const Image& image, bool bigEndian, int compression) {
    vq::testing::TempDir dir;
    std::string path = dir / "image.tiff";
    // In libtiff's mode string "b" means big-endian, not binary, and "l" little-endian.
    TIFF* tiff = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(image.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(image.height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
    // Marks the fourth sample as alpha that is not multiplied into the colours, which is how the
    // pixels are passed on below.
    uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION,
                 compression != 0 ? compression : COMPRESSION_ADOBE_DEFLATE);
    for (int row = 0; row < image.height; ++row) {
        auto line = const_cast<uint8_t*>(image.At(0, row));
        TIFFWriteScanline(tiff, line, uint32_t(row), 0);
    }
    // The directory is written on closing, so the file must be closed before it is read, and read
    // before `dir` goes out of scope.
    TIFFClose(tiff);
    return readBack(path);
}

// An all-black picture with one sample per pixel. It takes a size instead of an Image, so only a
// single row is held in memory while writing.
std::string EncodeGreyTIFF(int width, int height, int compression) {
    vq::testing::TempDir dir;
    std::string path = dir / "grey.tiff";
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION,
                 compression != 0 ? compression : COMPRESSION_ADOBE_DEFLATE);
    // Splits the picture into several strips: 1000 rows make four, the last one shorter.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 256);
    std::vector<uint8_t> line(size_t(width), 0);
    for (int row = 0; row < height; ++row) TIFFWriteScanline(tiff, line.data(), uint32_t(row), 0);
    TIFFClose(tiff);
    return readBack(path);
}

// Writes 8-bit palette, 24-bit or 32-bit pixels. The channel masks of `withAlpha` describe
// four-byte pixels, so it belongs with bitsPerPixel 32; without it, the fourth byte of a 32-bit
// pixel is 0.
std::string EncodeBMP(const Image& image, int bitsPerPixel, bool withAlpha, bool topDown) {
    std::vector<uint32_t> palette;
    std::map<uint32_t, int> indices;
    if (bitsPerPixel == 8) {
        for (size_t i = 0; i < image.pixels.size(); i += 4) {
            auto [it, added] = indices.emplace(rgbKey(&image.pixels[i]), int(palette.size()));
            if (added) palette.push_back(it->first);
        }
        if (palette.size() > 256) throw std::runtime_error("too many colours for a BMP palette");
    }
    // The 108-byte header is the version that has room for channel masks; the 40-byte one is the
    // basic header.
    uint32_t infoSize = withAlpha ? 108 : 40;
    size_t bytesPerPixel = size_t(bitsPerPixel) / 8;
    // BMP rows are padded to a multiple of four bytes: 3 pixels of 24 bits take 9 bytes and are
    // stored in 12.
    size_t stride = (size_t(image.width) * bytesPerPixel + 3) & ~size_t(3);
    uint32_t pixelOffset = 14 + infoSize + uint32_t(palette.size()) * 4;

    std::string out = "BM";
    put32(out, pixelOffset + uint32_t(stride * size_t(image.height)));
    put32(out, 0);
    put32(out, pixelOffset);
    put32(out, infoSize);
    put32(out, uint32_t(image.width));
    // A negative height tells readers that the first stored row is the top one; the row loop below
    // has to follow the same choice.
    put32(out, uint32_t(topDown ? -image.height : image.height));
    put16(out, 1);
    put16(out, uint16_t(bitsPerPixel));
    put32(out, withAlpha ? 3 : 0);  // bit fields in B, G, R, A order
    put32(out, uint32_t(stride * size_t(image.height)));
    put32(out, 2835);
    put32(out, 2835);
    put32(out, uint32_t(palette.size()));
    put32(out, 0);
    if (withAlpha) {
        put32(out, 0xff0000);
        put32(out, 0xff00);
        put32(out, 0xff);
        put32(out, 0xff000000);
        out += "BGRs";
        // The basic 40 bytes, four masks and the colour space tag make 60; the rest of the 108
        // bytes stays zero.
        out.append(108 - 60, '\0');
    }
    for (uint32_t colour : palette) put32(out, colour);  // B, G, R, 0 little-endian
    for (int i = 0; i < image.height; ++i) {
        int row = topDown ? i : image.height - 1 - i;
        std::string line;
        for (int x = 0; x < image.width; ++x) {
            const uint8_t* pixel = image.At(x, row);
            if (bitsPerPixel == 8) {
                line.push_back(char(indices.at(rgbKey(pixel))));
                continue;
            }
            line.push_back(char(pixel[2]));
            line.push_back(char(pixel[1]));
            line.push_back(char(pixel[0]));
            if (bitsPerPixel == 32) line.push_back(char(withAlpha ? pixel[3] : 0));
        }
        line.resize(stride, '\0');
        out += line;
    }
    return out;
}

// Draws three 100-pixel columns: red on both sides, the middle blue above and green below. A crop
// or flip thus shows in the colours. With `transparentCorner`, x 100 to 149 and y 0 to 49, the
// left half of the blue part, becomes transparent.
Image WideFixture(bool transparentCorner) {
    Image image(300, 100);
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 300; ++x) {
            uint8_t* pixel = image.At(x, y);
            bool centre = x >= 100 && x < 200;
            pixel[0] = centre ? 0 : 255;
            pixel[1] = centre && y >= 50 ? 255 : 0;
            pixel[2] = centre && y < 50 ? 255 : 0;
            pixel[3] = transparentCorner && centre && x < 150 && y < 50 ? 0 : 255;
            // Transparent pixels carry no colour, matching the black entry EncodeGIF gives them.
            if (pixel[3] == 0) pixel[0] = pixel[1] = pixel[2] = 0;
        }
    }
    return image;
}

// Draws opaque noise from at most 200 colours, few enough for the 256-entry palettes of EncodeGIF
// and the 8-bit EncodeBMP.
Image NoisyFixture(int width, int height, unsigned seed) {
    // mt19937 yields the same sequence everywhere, and plain masks and remainders are used on it,
    // since the standard distributions may differ between libraries. A seed thus fixes the
    // picture, as long as the order of draws stays: the palette first, then pixels row by row.
    std::mt19937 random(seed);
    std::vector<uint32_t> colours(200);
    for (auto& colour : colours) colour = random() & 0xffffff;
    Image image(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t colour = colours[random() % colours.size()];
            uint8_t* pixel = image.At(x, y);
            pixel[0] = uint8_t(colour >> 16);
            pixel[1] = uint8_t(colour >> 8);
            pixel[2] = uint8_t(colour);
            pixel[3] = 255;
        }
    }
    return image;
}

}  // namespace vq::avatar::testing
