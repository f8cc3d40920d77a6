// WebP through libwebp, still images only (lossy, lossless, with or without alpha).
#include <webp/decode.h>

#include "avatar/internal.hpp"

namespace vq::avatar {

namespace {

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

Result<WebPBitstreamFeatures> features(std::string_view data) {
    WebPBitstreamFeatures features;
    auto status =
        WebPGetFeatures(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &features);
    if (status != VP8_STATUS_OK) return Fail("webp: {}", statusText(status));
    return features;
}

}  // namespace

Result<Dimensions> webpConfig(std::string_view data) {
    auto found = TRY(features(data));
    return Dimensions{found.width, found.height};
}

Result<Image> webpDecode(std::string_view data) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return Fail("webp: library version mismatch");
    auto status =
        WebPGetFeatures(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &config.input);
    if (status != VP8_STATUS_OK) return Fail("webp: {}", statusText(status));
    TRY(checkDimensions({config.input.width, config.input.height}));
    if (config.input.has_animation) return Fail("webp: animated images are not supported");

    Image image(config.input.width, config.input.height);
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image.pixels.data();
    config.output.u.RGBA.stride = image.width * 4;
    config.output.u.RGBA.size = image.pixels.size();
    status = WebPDecode(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) return Fail("webp: {}", statusText(status));
    return image;
}

}  // namespace vq::avatar
