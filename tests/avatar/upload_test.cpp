/*
 * Runs encoded pictures through the upload path: the content type is told from the bytes, the
 * header is read and its size checked, the pixels are decoded, and the centre square is scaled to
 * 128 by 128 and stored as PNG. Most tests call Save and then look at the error message or the
 * stored file; the crop, the scaler and the chunk filter are also called directly. The table from
 * formats() drives the tests that repeat one check per encoding. Error prefixes matter throughout,
 * since "decode config" and "decode image" tell which stage refused the file.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tiff.h>

#include <functional>

#include "avatar/internal.hpp"
#include "fixtures.hpp"
#include "support/process.hpp"

namespace vq::avatar {
namespace {

using namespace vq::avatar::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::string_literals;

// One encoding and what may be expected of it after a round trip through Save.
struct Format {
    const char* name;
    std::function<std::string(const Image&)> encode;
    // Chooses both the fixture and the expectation: with false the picture is encoded without a
    // transparent corner and must come back opaque there.
    bool keepsAlpha;
    int tolerance;  // largest difference a lossy format may leave in a flat area
};

const std::vector<Format>& formats() {
    // A default argument is not part of a function's type, so encoders with further parameters are
    // wrapped in lambdas that fix them. A tolerance of 0 marks a lossless entry and also switches
    // on the exact check for red.
    static const std::vector<Format> all = {
        {"png", EncodePNGFile, true, 0},
        {"png-interlaced", EncodeInterlacedPNG, true, 0},
        {"jpeg", EncodeJPEG, false, 12},
        {"jpeg-cmyk", EncodeCMYKJPEG, false, 12},
        {"jpeg-progressive", EncodeProgressiveJPEG, false, 12},
        {"gif", [](const Image& i) { return EncodeGIF(i); }, true, 0},
        {"gif-interlaced", [](const Image& i) { return EncodeGIF(i, true); }, true, 0},
        {"webp-lossless", EncodeWebPLossless, true, 0},
        {"webp-lossy", EncodeWebPLossy, true, 24},
        {"tiff", [](const Image& i) { return EncodeTIFF(i, false); }, true, 0},
        {"tiff-big-endian", [](const Image& i) { return EncodeTIFF(i, true); }, true, 0},
        {"tiff-lzw", [](const Image& i) { return EncodeTIFF(i, false, COMPRESSION_LZW); }, true, 0},
        {"tiff-packbits", [](const Image& i) { return EncodeTIFF(i, false, COMPRESSION_PACKBITS); },
         true, 0},
        {"bmp-8", [](const Image& i) { return EncodeBMP(i, 8, false, false); }, false, 0},
        {"bmp-24", [](const Image& i) { return EncodeBMP(i, 24, false, false); }, false, 0},
        {"bmp-24-top-down", [](const Image& i) { return EncodeBMP(i, 24, false, true); }, false, 0},
        {"bmp-32", [](const Image& i) { return EncodeBMP(i, 32, false, false); }, false, 0},
        {"bmp-32-alpha", [](const Image& i) { return EncodeBMP(i, 32, true, false); }, true, 0},
    };
    return all;
}

// Compares colour only; callers check alpha themselves. The subtraction is done in int, so a
// channel below the wanted value gives a negative difference instead of wrapping, and a difference
// equal to the tolerance still passes.
bool near(const uint8_t* pixel, std::array<int, 3> want, int tolerance) {
    for (int c = 0; c < 3; ++c) {
        if (std::abs(pixel[c] - want[size_t(c)]) > tolerance) return false;
    }
    return true;
}

// The stored file must be a 128 by 128 PNG of 8-bit RGBA, read back here with libpng.
Image readStored(const std::string& path) {
    std::string file = vq::testing::ReadFile(path);
    EXPECT_EQ(file.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // The signature takes 8 bytes and the chunk's length and type 8 more, so width starts at
    // offset 16; 0x80 is 128. The explicit length of 10 keeps the literal from ending at its first
    // zero byte.
    EXPECT_EQ(file.substr(16, 10), std::string("\0\0\0\x80\0\0\0\x80\x08\x06", 10))
        << "IHDR: width, height, depth 8, colour type RGBA";
    auto image = pngDecode(Context::Background(), file);
    EXPECT_TRUE(image) << image.error().Message();
    // ASSERT macros need a function returning void, so a failed decode is recorded above and an
    // empty image is handed back.
    return image.value_or(Image{});
}

TEST(Upload, EveryFormatBecomesThe128PixelCentreSquare) {
    for (const auto& format : formats()) {
        SCOPED_TRACE(format.name);
        vq::testing::TempDir dir;
        std::string directory = dir / "data/avatars";
        // The 300 by 100 fixture is cropped to x from 100 to 200 and enlarged by 1.28. The samples
        // below lie well inside its areas: (100, 20) falls near (78, 16) of the square, which is
        // blue, and (20, 20) near (16, 16), in the quarter that may be transparent.
        auto saved = Save(Context::Background(), directory, 42,
                          format.encode(WideFixture(format.keepsAlpha)));
        ASSERT_TRUE(saved) << saved.error().Message();
        Image image = readStored(Path(directory, 42));
        ASSERT_EQ(image.width, 128);
        ASSERT_EQ(image.height, 128);

        // The red sides are cropped away; the scaler reads nothing outside the square. (Lossy
        // files already carry some red across the edge themselves.)
        int tolerance = format.tolerance;
        for (int y = 0; y < 128 && tolerance == 0; ++y) {
            for (int x = 0; x < 128; ++x) {
                ASSERT_EQ(image.At(x, y)[0], 0) << "red at " << x << "," << y;
            }
        }
        EXPECT_TRUE(near(image.At(100, 20), {0, 0, 255}, tolerance));
        EXPECT_EQ(image.At(100, 20)[3], 255);
        EXPECT_TRUE(near(image.At(20, 100), {0, 255, 0}, tolerance));
        EXPECT_TRUE(near(image.At(100, 100), {0, 255, 0}, tolerance));
        if (format.keepsAlpha) {
            EXPECT_LE(image.At(20, 20)[3], tolerance) << "transparency survives";
        } else {
            EXPECT_TRUE(near(image.At(20, 20), {0, 0, 255}, tolerance));
            EXPECT_EQ(image.At(20, 20)[3], 255);
        }
    }
}

TEST(Upload, TallImagesKeepTheirMiddleAndOddSizesRoundDown) {
    struct Case {
        Rect bounds, square;
    };
    // The side is the shorter edge and the offset half of what remains, rounded down: 301 by 100
    // leaves 201, so left is 100. Bounds need not start at zero: from 5 to 105 with height 50,
    // left is 5 + 25 = 30.
    for (auto [bounds, square] : {
             Case{{0, 0, 300, 100}, {100, 0, 200, 100}},
             Case{{0, 0, 100, 300}, {0, 100, 100, 200}},
             Case{{0, 0, 301, 100}, {100, 0, 200, 100}},
             Case{{0, 0, 100, 102}, {0, 1, 100, 101}},
             Case{{5, 7, 105, 57}, {30, 7, 80, 57}},
             Case{{0, 0, 1, 1}, {0, 0, 1, 1}},
         }) {
        Rect got = coverRect(bounds);
        EXPECT_EQ(std::tie(got.left, got.top, got.right, got.bottom),
                  std::tie(square.left, square.top, square.right, square.bottom));
    }
}

TEST(Upload, ScalerKeepsFlatColoursAndIsTheIdentityAtFullSize) {
    // The weights of every destination pixel add up to one, so a flat colour stays exact
    // whether shrinking or enlarging.
    for (int side : {1, 3, 50, 128, 129, 1000}) {
        Image flat(side, side);
        for (size_t i = 0; i < flat.pixels.size(); i += 4) {
            flat.pixels[i] = 10, flat.pixels[i + 1] = 200, flat.pixels[i + 2] = 77;
            flat.pixels[i + 3] = 255;
        }
        Image scaled = avatarOf(flat);
        ASSERT_EQ(scaled.width, 128);
        for (size_t i = 0; i < scaled.pixels.size(); i += 4) {
            ASSERT_EQ((std::vector<uint8_t>(scaled.pixels.begin() + long(i),
                                            scaled.pixels.begin() + long(i) + 4)),
                      (std::vector<uint8_t>{10, 200, 77, 255}))
                << "side " << side;
        }
    }
    // At 128 pixels the kernel is sampled at whole distances, where it is 1 at 0 and 0 at 1.
    Image noisy = NoisyFixture(128, 128, 7);
    // Every second pixel gets a varying alpha: i = 3, 11, 19 gives 39, 143, 247. Partly
    // transparent pixels must therefore also come back byte for byte.
    for (size_t i = 3; i < noisy.pixels.size(); i += 8) noisy.pixels[i] = uint8_t(i * 13 % 256);
    for (size_t i = 3; i < noisy.pixels.size(); i += 4) {
        if (noisy.pixels[i] == 0)
            noisy.pixels[i - 3] = noisy.pixels[i - 2] = noisy.pixels[i - 1] = 0;
    }
    EXPECT_EQ(avatarOf(noisy).pixels, noisy.pixels);
}

TEST(Upload, PixelBoundIsCheckedFromTheHeaderBeforeDecoding) {
    auto pngHeader = [](uint32_t width, uint32_t height) {
        // Signature and an IHDR chunk, nothing else: decoding it could only fail.
        std::string ihdr = "IHDR";
        for (uint32_t v : {width, height}) {
            for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(char(v >> shift));
        }
        // Depth 8, colour type 6 (RGBA), then compression, filter and interlace methods, all zero.
        ihdr += std::string("\x08\x06\x00\x00\x00", 5);
        // The chunk's CRC-32, bit by bit, covers the type and data but not the length, so the
        // length (13) is put in front only afterwards.
        uint32_t crc = 0xffffffff;
        for (unsigned char c : ihdr) {
            crc ^= c;
            for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xedb88320 : crc >> 1;
        }
        crc ^= 0xffffffff;
        std::string out = "\x89PNG\r\n\x1a\n";
        out += std::string("\0\0\0\x0d", 4) + ihdr;
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(crc >> shift));
        return out;
    };
    auto patchedJPEG = [](uint16_t width, uint16_t height) {
        std::string file = EncodeJPEG(Image(8, 8));
        // The baseline frame marker is followed by two bytes of length and one of precision, so
        // height starts at offset 5 and width at 7, both big-endian.
        size_t frame = file.find("\xff\xc0");
        file[frame + 5] = char(height >> 8), file[frame + 6] = char(height);
        file[frame + 7] = char(width >> 8), file[frame + 8] = char(width);
        return file;
    };
    auto patchedWebP = [](uint32_t width, uint32_t height) {
        std::string file = EncodeWebPLossless(Image(1, 1));
        // The lossless header: 14 bits of width - 1, 14 of height - 1, then flags.
        uint32_t bits = uint8_t(file[21]) | uint8_t(file[22]) << 8 | uint8_t(file[23]) << 16 |
                        uint32_t(uint8_t(file[24])) << 24;
        // The top four bits are flags and stay as they were. Sizes are stored less one, so 4096 by
        // 4097 becomes 4095 and 4096, both within 14 bits.
        bits = (bits & 0xf0000000u) | (width - 1) | (height - 1) << 14;
        for (int i = 0; i < 4; ++i) file[size_t(21 + i)] = char(bits >> (8 * i));
        return file;
    };
    auto gifHeader = [](uint16_t width, uint16_t height) {
        std::string out = "GIF89a";
        // Little-endian screen size, then three zero bytes: no global colour table, background
        // index 0 and no aspect ratio. The file ends there, before any frame.
        out += {char(width), char(width >> 8), char(height), char(height >> 8), 0, 0, 0};
        return out;
    };
    auto bmpHeader = [](int32_t width, int32_t height) {
        Image one(1, 1);
        std::string file = EncodeBMP(one, 24, false, false);
        // Width lies at offset 18 and height at 22, after the 14-byte file header and the 4-byte
        // size of the next one. A negative height means top-down rows, so -4097 must be reported
        // as 4097.
        for (int i = 0; i < 4; ++i) {
            file[size_t(18 + i)] = char(uint32_t(width) >> (8 * i));
            file[size_t(22 + i)] = char(uint32_t(height) >> (8 * i));
        }
        return file;
    };
    struct Case {
        const char* name;
        std::string data;
        const char* error;
    };
    // 4096 by 4096 is 16777216 pixels, which the next test accepts; 1 by 16777217 is a single
    // pixel more. A zero side is refused with the same message.
    std::vector<Case> cases = {
        {"png", pngHeader(4097, 4096), "image too large: 4097x4096"},
        {"png tall", pngHeader(1, 16777217), "image too large: 1x16777217"},
        {"jpeg", patchedJPEG(4097, 4096), "image too large: 4097x4096"},
        {"webp", patchedWebP(4096, 4097), "image too large: 4096x4097"},
        {"gif", gifHeader(4097, 4096), "image too large: 4097x4096"},
        {"gif empty screen", gifHeader(0, 5), "image too large: 0x5"},
        {"tiff", EncodeGreyTIFF(4097, 4096), "image too large: 4097x4096"},
        {"bmp", bmpHeader(4097, 4096), "image too large: 4097x4096"},
        {"bmp top-down", bmpHeader(4096, -4097), "image too large: 4096x4097"},
        {"bmp no width", bmpHeader(0, 5), "image too large: 0x5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vq::testing::TempDir dir;
        auto saved = Save(Context::Background(), dir.Path(), 1, c.data);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().Message(), c.error);
    }
}

TEST(Upload, LargestAllowedImageIsAccepted) {
    Image big(4096, 4096);
    // Opaque green: bytes 1 and 3 of each pixel are set, red and blue stay zero.
    for (size_t i = 0; i < big.pixels.size(); i += 4) big.pixels[i + 1] = big.pixels[i + 3] = 255;
    vq::testing::TempDir dir;
    auto saved = Save(Context::Background(), dir.Path(), 9, EncodePNGFile(big));
    ASSERT_TRUE(saved) << saved.error().Message();
    Image stored = readStored(Path(dir.Path(), 9));
    EXPECT_TRUE(near(stored.At(64, 64), {0, 255, 0}, 0));
}

TEST(Upload, TruncatedFilesAreRefused) {
    // Random pixels compress poorly and fill the file with picture data, so a cut at nine tenths
    // still loses some of it.
    Image noisy = NoisyFixture(64, 64, 1);
    for (const auto& format : formats()) {
        std::string file = format.encode(noisy);
        // Twenty bytes still hold the signature of each format, so the type is recognised and the
        // error comes from a decoder rather than from the type check.
        for (size_t length : {size_t(20), file.size() / 4, file.size() / 2, file.size() * 9 / 10}) {
            SCOPED_TRACE(std::string(format.name) + " cut to " + std::to_string(length));
            vq::testing::TempDir dir;
            auto saved = Save(Context::Background(), dir.Path(), 3,
                              std::string_view(file).substr(0, length));
            ASSERT_FALSE(saved);
            // The short prefix covers both stages, as a cut may be noticed in the header or in the
            // pixels.
            EXPECT_THAT(saved.error().Message(), StartsWith("decode "));
            EXPECT_FALSE(vq::testing::RunProcess({"test", "-e", Path(dir.Path(), 3)}).status == 0)
                << "nothing stored";
        }
    }
}

TEST(Upload, OtherContentUnderAnImageNameIsRefused) {
    vq::testing::TempDir dir;
    // The name is never passed to Save, which sees only the bytes; the file shows that its ending
    // cannot matter.
    std::string named = dir / "photo.png";
    vq::testing::WriteFile(named, "<html><body>not a picture</body></html>\n");
    struct Case {
        const char* name;
        std::string data;
        const char* error;  // the whole message, or its start when ending in ": "
    };
    // The first cases have no known signature, the following ones a signature with a broken
    // header. The TIFF holding JPEG data has a readable header and fails only at the image stage.
    // Literals with zero bytes need an explicit length or the s suffix, or they would be cut
    // short.
    std::vector<Case> cases = {
        {"html in photo.png", vq::testing::ReadFile(named),
         "invalid image type \"text/plain; charset=utf-8\""},
        {"empty", "", "invalid image type \"text/plain; charset=utf-8\""},
        {"pdf", "%PDF-1.7\n\x01\x02\x03", "invalid image type \"application/octet-stream\""},
        {"ico", std::string("\0\0\1\0\1\0", 6), "invalid image type \"application/octet-stream\""},
        {"png signature", "\x89PNG\r\n\x1a\nnot really a png at all", "decode config: png: "},
        {"jpeg signature", "\xff\xd8\xff\xe0 and then text", "decode config: jpeg: "},
        {"gif signature", "GIF89a", "decode config: gif: "},
        {"webp signature", "RIFF\x10\0\0\0WEBPVP8 garbage"s, "decode config: webp: "},
        {"tiff signature", std::string("II*\0\x08\0\0\0\xff\xff", 10), "decode config: tiff: "},
        {"bmp signature", "BM is also how this sentence starts", "decode config: bmp: "},
        {"tiff wrapping jpeg", EncodeGreyTIFF(16, 16, COMPRESSION_JPEG),
         "decode image: tiff: unsupported compression scheme 7"},
        {"jpeg data in a png", "\x89PNG\r\n\x1a\n" + EncodeJPEG(Image(4, 4)),
         "decode config: png: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto saved = Save(Context::Background(), dir.Path(), 5, c.data);
        ASSERT_FALSE(saved);
        std::string_view want = c.error;
        // What follows the prefix is the decoder's own wording and is left open.
        if (want.ends_with(": ")) {
            EXPECT_THAT(saved.error().Message(), StartsWith(want));
        } else {
            EXPECT_EQ(saved.error().Message(), want);
        }
    }
}

// Files whose decoding would cost far more than their size suggests. Each bound is shown from
// both sides: the file just inside is stored, the one just past is refused before the work.
TEST(Upload, CostlyFilesAreRefusedBeforeTheWork) {
    struct Case {
        const char* name;
        std::string data;
        const char* error;  // empty: stored
    };
    // The scan argument excludes the DC scan, so 255 makes 256 in all and 256 makes 257. The
    // sixteen strips point at one stretch of data, so their sizes add up to more than the file. A
    // 1 by 1 RGBA picture needs 5 bytes, a filter byte and four channels, and the message's 65541
    // is 65536 above that; the 64 by 64 one supplies exactly its 64 * 257 = 16448.
    const std::vector<Case> cases = {
        // One scan of DC, then AC scans up to the bound.
        {"jpeg at the scan bound", ManyScanJPEG(64, 64, kMaxJpegScans - 1), ""},
        {"jpeg past the scan bound", ManyScanJPEG(64, 64, kMaxJpegScans),
         "decode image: jpeg: more than 256 scans"},
        {"tiff at the sample bound", ZeroTIFF(64, 64, kMaxTiffSamples), ""},
        {"tiff past the sample bound", ZeroTIFF(64, 64, kMaxTiffSamples + 1),
         "decode image: tiff: 6 samples per pixel (at most 5)"},
        {"tiff strips sharing their bytes", ZeroTIFF(4096, 4096, 3, 16),
         "decode image: tiff: strips larger than the file"},
        // 400 MB of text that libpng would inflate while reading the header.
        {"png with compressed text", TextChunkPNG(50, 8 << 20), ""},
        {"png with surplus image data", ZeroDataPNG(1, 1, 10 << 20),
         "decode image: png: image data inflates to more than 65541 bytes"},
        {"png with all its image data", ZeroDataPNG(64, 64, 64 * (1 + 64 * 4)), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vq::testing::TempDir dir;
        auto saved = Save(Context::Background(), dir.Path(), 4, c.data);
        if (*c.error == '\0') {
            EXPECT_TRUE(saved) << saved.error().Message();
        } else {
            ASSERT_FALSE(saved);
            EXPECT_EQ(saved.error().Message(), c.error);
        }
    }
    // The text never reaches libpng, while what shapes the pixels does.
    Image clear(2, 2);
    std::string withText = EncodePNGFile(clear);
    const std::string text = TextChunkPNG(1, 1000);
    // Offset 33 is the end of IHDR: 8 bytes of signature and 25 of chunk. Stepping back 4 from
    // "IDAT" leaves out that chunk's length field, so what is copied is whole chunks and the file
    // stays well formed.
    withText.insert(33, text.substr(33, text.find("IDAT") - 4 - 33));
    EXPECT_EQ(pngPixelChunks(withText), EncodePNGFile(clear));
}

TEST(Upload, DecodingStopsOnceItsContextEnds) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before any decoding starts, so the outcome does not depend on timing.
    cancel();
    Image noisy = NoisyFixture(64, 64, 2);
    for (const auto& format : formats()) {
        SCOPED_TRACE(format.name);
        auto decoded = decodeUpload(ctx, format.encode(noisy));
        ASSERT_FALSE(decoded);
        // The image stage reports the cancellation, with the same message for each format.
        EXPECT_EQ(decoded.error().Message(), "decode image: context canceled");
    }
    vq::testing::TempDir dir;
    EXPECT_FALSE(Save(ctx, dir.Path(), 6, EncodePNGFile(noisy)));
    EXPECT_NE(vq::testing::RunProcess({"test", "-e", Path(dir.Path(), 6)}).status, 0);
}

TEST(Upload, DecoderErrorsStayReachableBeneathTheMessage) {
    // The directory does not exist, yet the error is about decoding: the picture is decoded before
    // the store is touched.
    auto saved = Save(Context::Background(), "/nonexistent", 1, "\x89PNG\r\n\x1a\nxx");
    ASSERT_FALSE(saved);
    Error cause = saved.error().Unwrap();
    ASSERT_TRUE(cause);
    EXPECT_THAT(cause.Message(), StartsWith("png: "));
    // The outer message is the stage's prefix plus the cause's text, and Unwrap reaches the
    // decoder's error without parsing it.
    EXPECT_EQ(saved.error().Message(), "decode config: " + cause.Message());
}

}  // namespace
}  // namespace vq::avatar
