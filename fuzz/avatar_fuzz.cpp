// Feeds arbitrary bytes through everything an avatar upload goes through short of the disk:
// sniffing, the header read and pixel bound, the six decoders, the crop and scale, and the
// PNG writer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "avatar/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto image = vq::avatar::decodeUpload(vq::Context::Background(), input);
    if (!image) return 0;
    auto picture = vq::avatar::avatarOf(*image);
    if (picture.width != vq::avatar::kSize || picture.height != vq::avatar::kSize) __builtin_trap();
    auto png = vq::avatar::encodePNG(picture);
    if (!png) __builtin_trap();
    return 0;
}
