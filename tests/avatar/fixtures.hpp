// Image files written by the codec libraries themselves (BMP by hand), for upload tests.
#pragma once

#include <cstdint>
#include <string>

#include "avatar/avatar.hpp"

namespace vq::avatar::testing {

std::string EncodePNGFile(const Image& image);
// RGBA in the seven passes of Adam7.
std::string EncodeInterlacedPNG(const Image& image);
std::string EncodeJPEG(const Image& image);
// libjpeg's own progression of ten scans.
std::string EncodeProgressiveJPEG(const Image& image);
// Inks stored inverted, the way Adobe's writers (and libjpeg under an Adobe marker) keep them.
std::string EncodeCMYKJPEG(const Image& image);
// The same in libjpeg's progression: every coefficient of the picture is held until the last
// scan, four inks of two bytes a pixel.
std::string EncodeProgressiveCMYKJPEG(const Image& image);
// Up to 255 distinct opaque colours; fully transparent pixels share one transparent index.
// `interlaced` stores the rows in the four-pass order.
std::string EncodeGIF(const Image& image, bool interlaced = false);
std::string EncodeWebPLossless(const Image& image);
std::string EncodeWebPLossy(const Image& image);
// RGBA with unassociated alpha, compressed with the given libtiff scheme (deflate when 0);
// `bigEndian` writes an "MM" file.
std::string EncodeTIFF(const Image& image, bool bigEndian, int compression = 0);
// 8 (palette of the image's colours), 24 or 32 bits; `withAlpha` uses the 108-byte header
// whose fourth byte is alpha. Rows bottom-up unless `topDown`.
std::string EncodeBMP(const Image& image, int bitsPerPixel, bool withAlpha, bool topDown);
// An 8-bit grey TIFF of the given size, all black, compressed with the given libtiff scheme
// (deflate when 0).
std::string EncodeGreyTIFF(int width, int height, int compression = 0);

// Costly files: each small, each making a decoder that trusts it work far beyond its size.

// zlib data of `count` zero bytes, written by hand (one block that repeats the longest match
// at distance one): about a thousandth of `count`, made in a fraction of a compressor's time.
std::string DeflatedZeros(uint64_t count);
// A progressive greyscale JPEG, all mid-grey, whose first scan is followed by `scans` scans
// of the AC band, each a few dozen bytes that have the decoder walk every block again.
std::string ManyScanJPEG(int width, int height, int scans);
// An RGB TIFF of zeros with `samples` samples per pixel (those past three extra), in `strips`
// strips that all point at the same Deflate data, which fills one strip.
std::string ZeroTIFF(int width, int height, int samples, int strips = 1);
// A 1 by 1 transparent PNG whose header holds `chunks` zTXt chunks, each inflating to
// `textBytes` zeros.
std::string TextChunkPNG(int chunks, uint64_t textBytes);
// A transparent RGBA PNG of the given size whose image data inflates to `dataBytes` zeros,
// however many the picture holds.
std::string ZeroDataPNG(int width, int height, uint64_t dataBytes);

// A 300 by 100 picture whose centre square is blue on top and green below, with red on
// both sides; with `transparentCorner` the centre's top-left quarter is fully transparent.
Image WideFixture(bool transparentCorner);
// Random opaque pixels from a fixed set of 200 colours, so every format holds it losslessly
// apart from JPEG and lossy WebP.
Image NoisyFixture(int width, int height, unsigned seed);

}  // namespace vq::avatar::testing
