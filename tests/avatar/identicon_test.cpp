/*
 * Pins how a name turns into a default picture: the name is hashed to bytes, a hue, saturation and
 * lightness become RGB, and a five by five pattern is drawn on light grey. The first test fixes
 * the result for one name at each stage; the others take the hash's reading of text, the surrogate
 * arithmetic and the colour conversion separately.
 */
#include <gtest/gtest.h>

#include "avatar/internal.hpp"
#include "base/text.hpp"

namespace vq::avatar {
namespace {

TEST(Identicon, AbcMatchesItsKnownBytesColourAndPattern) {
    EXPECT_EQ(HexEncode(hashBytes("abc", 16)), "51dc336acfd9a38445d4ef94eb2e8bbe");
    auto colour = hslToRGB(241, 76, 46);
    EXPECT_EQ(colour, (std::array<uint8_t, 3>{31, 28, 206}));

    const char* rows[] = {"X.X.X", ".XXX.", "X.X.X", ".X.X.", "X.X.X"};
    Image image = Identicon("abc");
    ASSERT_EQ(image.width, 128);
    ASSERT_EQ(image.height, 128);
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            // Five cells of 16 pixels make 80, and a margin of 24 on both sides brings that to
            // 128. Pixel (40, 24) is thus column 1 of row 0, a gap.
            bool inGrid = x >= 24 && x < 104 && y >= 24 && y < 104;
            bool on = inGrid && rows[(y - 24) / 16][(x - 24) / 16] == 'X';
            std::array<uint8_t, 4> want = on ? std::array<uint8_t, 4>{31, 28, 206, 255}
                                             : std::array<uint8_t, 4>{240, 240, 240, 255};
            const uint8_t* pixel = image.At(x, y);
            ASSERT_EQ((std::array<uint8_t, 4>{pixel[0], pixel[1], pixel[2], pixel[3]}), want)
                << "pixel " << x << "," << y;
        }
    }
}

TEST(Identicon, NamesMixWholeUTF16LeadingUnits) {
    // Only the high surrogate of a code point beyond the basic plane counts.
    EXPECT_EQ(hashBytes("me\U0001F600", 16), hashBytes("me\U0001F601", 16));
    EXPECT_NE(hashBytes("me\U0001F600", 16), hashBytes("me\U00010000", 16));
    // A unit is mixed in whole: U+0100 differs from U+0001 followed by U+0000.
    EXPECT_NE(hashBytes("\u0100", 16), hashBytes(std::string("\x01\x00", 2), 16));
    // Bytes that are not UTF-8 each count as U+FFFD.
    EXPECT_EQ(hashBytes("a\xff"
                        "b",
                        16),
              hashBytes("a\uFFFDb", 16));
    // An overlong form, an encoded surrogate and a cut-off sequence count byte by byte, giving
    // two, three and two U+FFFD.
    EXPECT_EQ(hashBytes("\xc0\x80", 16), hashBytes("\uFFFD\uFFFD", 16));
    EXPECT_EQ(hashBytes("\xed\xa0\x80", 16), hashBytes("\uFFFD\uFFFD\uFFFD", 16));
    EXPECT_EQ(hashBytes("\xe2\x82", 16), hashBytes("\uFFFD\uFFFD", 16));
    EXPECT_EQ(hashBytes("x", 5).size(), 5u);
    EXPECT_EQ(hashBytes("x", 16).substr(0, 5), hashBytes("x", 5));
}

TEST(Identicon, UTF16FirstUnit) {
    EXPECT_EQ(utf16First(U'a'), 0x61);
    EXPECT_EQ(utf16First(0xffff), 0xffff);
    EXPECT_EQ(utf16First(0x10000), 0xd800);
    // 0x1f600 less 0x10000 is 0xf600; its top ten bits, 0x3d, are added to 0xd800.
    EXPECT_EQ(utf16First(0x1f600), 0xd83d);
    EXPECT_EQ(utf16First(0x10ffff), 0xdbff);
}

TEST(Identicon, HSLToRGB) {
    struct Case {
        double h, s, l;
        std::array<uint8_t, 3> rgb;
    };
    // Channels are rounded, not cut off: in the last case green is 0.5 * 255 = 127.5 and must come
    // out as 128.
    for (auto c : {Case{0, 100, 50, {255, 0, 0}}, Case{120, 100, 50, {0, 255, 0}},
                   Case{240, 100, 50, {0, 0, 255}}, Case{0, 0, 100, {255, 255, 255}},
                   Case{359, 84, 59, {238, 63, 66}}, Case{60, 65, 40, {168, 168, 36}},
                   Case{30, 50, 50, {191, 128, 64}}}) {
        EXPECT_EQ(hslToRGB(c.h, c.s, c.l), c.rgb) << c.h << " " << c.s << " " << c.l;
    }
}

TEST(Identicon, SameNameSamePictureOtherNameOtherPicture) {
    EXPECT_EQ(Identicon("alice").pixels, Identicon("alice").pixels);
    EXPECT_NE(Identicon("alice").pixels, Identicon("alicf").pixels);
}

}  // namespace
}  // namespace vq::avatar
