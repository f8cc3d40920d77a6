#include <array>

#include "avatar/internal.hpp"
#include "base/text.hpp"

namespace vq::avatar {

namespace {

struct Signature {
    std::string_view prefix;
    std::string_view type;
};

// Only the formats that have a decoder here; anything else is refused before any parsing.
constexpr std::array kSignatures{
    Signature{"\x89PNG\r\n\x1a\n", "image/png"},
    Signature{"\xff\xd8\xff", "image/jpeg"},
    Signature{"GIF87a", "image/gif"},
    Signature{"GIF89a", "image/gif"},
    Signature{"BM", "image/bmp"},
    Signature{std::string_view("II*\0", 4), "image/tiff"},
    Signature{std::string_view("MM\0*", 4), "image/tiff"},
};

bool isBinaryByte(unsigned char c) {
    return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

constexpr std::array kDecoders{
    Decoder{"image/png", pngConfig, pngDecode},    Decoder{"image/jpeg", jpegConfig, jpegDecode},
    Decoder{"image/gif", gifConfig, gifDecode},    Decoder{"image/webp", webpConfig, webpDecode},
    Decoder{"image/tiff", tiffConfig, tiffDecode}, Decoder{"image/bmp", bmpConfig, bmpDecode},
};

}  // namespace

std::string sniffImageType(std::string_view data) {
    auto head = data.substr(0, 512);
    for (const auto& signature : kSignatures) {
        if (HasPrefix(head, signature.prefix)) return std::string(signature.type);
    }
    // "RIFF", the chunk size, then "WEBPVP".
    if (head.size() >= 14 && head.substr(0, 4) == "RIFF" && head.substr(8, 6) == "WEBPVP") {
        return "image/webp";
    }
    for (unsigned char c : head) {
        if (isBinaryByte(c)) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

Result<void> checkDimensions(Dimensions size) {
    // Either side alone is checked first so the product cannot overflow.
    if (size.width < 1 || size.height < 1 || size.width > kMaxPixels || size.height > kMaxPixels ||
        size.width * size.height > kMaxPixels) {
        return Fail("image too large: {}x{}", size.width, size.height);
    }
    return {};
}

const Decoder* decoderFor(std::string_view type) {
    for (const auto& decoder : kDecoders) {
        if (decoder.type == type) return &decoder;
    }
    return nullptr;
}

Result<Image> decodeUpload(const Context& ctx, std::string_view data) {
    auto type = sniffImageType(data);
    if (!HasPrefix(type, "image/")) return Fail("invalid image type {}", Quote(type));
    const Decoder* decoder = decoderFor(type);
    if (decoder == nullptr) {
        return Fail(Wrap(Error("image: unknown format"), "decode config"));
    }
    auto size = decoder->config(data);
    if (!size) return Fail(Wrap(size.error(), "decode config"));
    TRY(checkDimensions(*size));
    auto image = decoder->decode(ctx, data);
    // A decode stopped for its context fails with the context's error, whatever the library
    // made of the stop (a read error, most often).
    if (!image && ctx.Done()) return Fail(Wrap(ctx.Err(), "decode image"));
    if (!image) return Fail(Wrap(image.error(), "decode image"));
    return image;
}

}  // namespace vq::avatar
