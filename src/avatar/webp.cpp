// WebP through libwebp, still images only (lossy, lossless, with or without alpha).
#include <webp/decode.h>

#include "avatar/internal.hpp"

namespace vq::avatar {

namespace {

// The words that follow "webp: " in this code's errors. A status without a case of its own leaves
// the switch and reads as "unknown error".
std::string_view statusText(VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OK:
            return "ok";
        case VP8_STATUS_OUT_OF_MEMORY:
            return "out of memory";
        case VP8_STATUS_INVALID_PARAM:
            return "invalid parameter";
        case VP8_STATUS_BITSTREAM_ERROR:
            return "invalid bitstream";
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            return "unsupported feature";
        case VP8_STATUS_SUSPENDED:
            return "suspended";
        case VP8_STATUS_USER_ABORT:
            return "aborted";
        case VP8_STATUS_NOT_ENOUGH_DATA:
            return "unexpected end of data";
    }
    return "unknown error";
}

// Looks at the header only, with no pixel decoded, so a file with a good header and broken image
// data still passes here. Empty data fails.
Result<WebPBitstreamFeatures> features(std::string_view data) {
    WebPBitstreamFeatures features;
    auto status =
        WebPGetFeatures(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &features);
    if (status != VP8_STATUS_OK) return Fail("webp: {}", statusText(status));
    return features;
}

}  // namespace

// Gives the size of an animated file too; only webpDecode turns those away.
Result<Dimensions> webpConfig(std::string_view data) {
    auto found = TRY(features(data));
    return Dimensions{found.width, found.height};
}

Result<Image> webpDecode(const Context& ctx, std::string_view data) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return Fail("webp: library version mismatch");
    auto status =
        WebPGetFeatures(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &config.input);
    if (status != VP8_STATUS_OK) return Fail("webp: {}", statusText(status));
    // The header's size is checked before the pixel buffer is allocated from it.
    TRY(checkDimensions({config.input.width, config.input.height}));
    if (config.input.has_animation) return Fail("webp: animated images are not supported");

    Image image(config.input.width, config.input.height);
    config.output.colorspace = MODE_RGBA;
    // libwebp writes straight into image.pixels and does not own that memory, so image has to
    // outlive the decoder. A row is four bytes a pixel: 100 pixels wide gives a stride of 400.
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image.pixels.data();
    config.output.u.RGBA.stride = image.width * 4;
    config.output.u.RGBA.size = image.pixels.size();
    // Fed a slice at a time, so a decode whose context has ended stops between slices.
    constexpr size_t kSlice = 64 << 10;
    WebPIDecoder* decoder = WebPIDecode(nullptr, 0, &config);
    if (decoder == nullptr) return Fail("webp: {}", statusText(VP8_STATUS_OUT_OF_MEMORY));
    status = VP8_STATUS_SUSPENDED;
    // A file of 150,000 bytes goes in as 65,536, 65,536 and 18,928 bytes, since substr cuts the
    // last slice short. The loop also ends once the picture is complete or an error is found. A
    // break for an ended context leaves the status suspended, so that decode fails below too
    // instead of returning a half-filled image.
    for (size_t at = 0; at < data.size() && status == VP8_STATUS_SUSPENDED; at += kSlice) {
        if (ctx.Done()) break;
        const auto slice = data.substr(at, kSlice);
        status = WebPIAppend(decoder, reinterpret_cast<const uint8_t*>(slice.data()), slice.size());
    }
    WebPIDelete(decoder);
    WebPFreeDecBuffer(&config.output);
    // Still waiting for data once all of it is in: the file ends early.
    if (status == VP8_STATUS_SUSPENDED) status = VP8_STATUS_NOT_ENOUGH_DATA;
    if (status != VP8_STATUS_OK) return Fail("webp: {}", statusText(status));
    return image;
}

}  // namespace vq::avatar
