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
#include <tiffio.h>
#include <webp/encode.h>
#include <jpeglib.h>
// clang-format on

#include "avatar/internal.hpp"
#include "support/process.hpp"

namespace vq::avatar::testing {

namespace {

std::string jpegOf(const Image& image, J_COLOR_SPACE space, const std::vector<uint8_t>& samples) {
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = JDIMENSION(image.width);
    info.image_height = JDIMENSION(image.height);
    info.input_components = 4;
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        auto row = const_cast<JSAMPROW>(&samples[size_t(info.next_scanline) * image.width * 4]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string out(reinterpret_cast<char*>(buffer), size);
    free(buffer);
    return out;
}

int writeToString(GifFileType* gif, const GifByteType* data, int length) {
    static_cast<std::string*>(gif->UserData)
        ->append(reinterpret_cast<const char*>(data), size_t(length));
    return length;
}

void put32(std::string& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(char(value >> shift & 0xff));
}
void put16(std::string& out, uint16_t value) {
    out.push_back(char(value & 0xff));
    out.push_back(char(value >> 8));
}

uint32_t rgbKey(const uint8_t* pixel) {
    return uint32_t(pixel[0]) << 16 | uint32_t(pixel[1]) << 8 | pixel[2];
}

std::string readBack(const std::string& path) {
    return vq::testing::ReadFile(path);
}

}  // namespace

std::string EncodePNGFile(const Image& image) {
    return encodePNG(image).value();
}

std::string EncodeJPEG(const Image& image) {
    return jpegOf(image, JCS_EXT_RGBA, image.pixels);
}

std::string EncodeCMYKJPEG(const Image& image) {
    std::vector<uint8_t> inks(image.pixels.size());
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        // Black ink K = 1 - max(R, G, B); stored inverted each ink is then simply
        // 255 - ink.
        unsigned r = image.pixels[i], g = image.pixels[i + 1], b = image.pixels[i + 2];
        unsigned brightest = std::max({r, g, b});
        unsigned scale = brightest == 0 ? 1 : brightest;
        inks[i] = uint8_t(r * 255 / scale);
        inks[i + 1] = uint8_t(g * 255 / scale);
        inks[i + 2] = uint8_t(b * 255 / scale);
        inks[i + 3] = uint8_t(brightest);
    }
    return jpegOf(image, JCS_CMYK, inks);
}

std::string EncodeGIF(const Image& image, bool interlaced) {
    std::map<uint32_t, int> indices;
    std::vector<GifColorType> colours;
    std::vector<GifPixelType> pixels;
    int transparent = -1;
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        const uint8_t* pixel = &image.pixels[i];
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
    if (colours.size() > 256) throw std::runtime_error("too many colours for a GIF");
    colours.resize(256, GifColorType{0, 0, 0});

    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, writeToString, &error);
    ColorMapObject* map = GifMakeMapObject(256, colours.data());
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, image.width, image.height, 8, 0, map);
    if (transparent >= 0) {
        GifByteType control[4] = {1, 0, 0, GifByteType(transparent)};
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
    }
    EGifPutImageDesc(gif, 0, 0, image.width, image.height, interlaced, nullptr);
    std::vector<int> order;
    if (interlaced) {
        for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
            for (int row = start; row < image.height; row += step) order.push_back(row);
        }
    } else {
        for (int row = 0; row < image.height; ++row) order.push_back(row);
    }
    for (int row : order) {
        EGifPutLine(gif, &pixels[size_t(row) * size_t(image.width)], image.width);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return out;
}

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

std::string EncodeTIFF(const Image& image, bool bigEndian, int compression) {
    vq::testing::TempDir dir;
    std::string path = dir / "image.tiff";
    TIFF* tiff = TIFFOpen(path.c_str(), bigEndian ? "wb" : "wl");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(image.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(image.height));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 4);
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
    TIFFClose(tiff);
    return readBack(path);
}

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
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 256);
    std::vector<uint8_t> line(size_t(width), 0);
    for (int row = 0; row < height; ++row) TIFFWriteScanline(tiff, line.data(), uint32_t(row), 0);
    TIFFClose(tiff);
    return readBack(path);
}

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
    uint32_t infoSize = withAlpha ? 108 : 40;
    size_t bytesPerPixel = size_t(bitsPerPixel) / 8;
    size_t stride = (size_t(image.width) * bytesPerPixel + 3) & ~size_t(3);
    uint32_t pixelOffset = 14 + infoSize + uint32_t(palette.size()) * 4;

    std::string out = "BM";
    put32(out, pixelOffset + uint32_t(stride * size_t(image.height)));
    put32(out, 0);
    put32(out, pixelOffset);
    put32(out, infoSize);
    put32(out, uint32_t(image.width));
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
            if (pixel[3] == 0) pixel[0] = pixel[1] = pixel[2] = 0;
        }
    }
    return image;
}

Image NoisyFixture(int width, int height, unsigned seed) {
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
