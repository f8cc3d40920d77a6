// Account pictures: 128 by 128 PNG files named after the account id, either generated from the
// user name (an identicon) or made from an uploaded image.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace vq::avatar {

// The side of every stored picture, in pixels.
inline constexpr int kSize = 128;

// Pixels as 8-bit non-premultiplied red, green, blue and alpha, row by row from the top left.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4 bytes

    Image() = default;
    Image(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h) * 4) {}
    uint8_t* At(int x, int y) { return &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
    const uint8_t* At(int x, int y) const {
        return &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4];
    }
};

// The picture file of account `id` inside `directory`: "<id>.png".
std::string Path(std::string_view directory, int64_t id);

// Stores an uploaded image as the picture of account `id`: its centred square scaled to
// 128 by 128. Fails with "invalid image type %q", "decode config: %w", "image too large:
// %dx%d", "decode image: %w" or the error of writing the file. A few decodes run at once; a
// wait for a turn, and the decode itself, end with ctx.
Result<void> Save(const Context& ctx, const std::string& directory, int64_t id,
                  std::string_view data);

// Stores the identicon of `name` as the picture of account `id`.
Result<void> SaveDefault(const std::string& directory, int64_t id, std::string_view name);

// A mirrored 5 by 5 pattern in one colour on a light grey ground, both derived from the name
// alone, so a name always gives the same picture.
Image Identicon(std::string_view name);

// What the picture route sends: the file's type and a cache lifetime of one year, which is
// safe because pages link a new URL (a raised version) whenever the picture changes.
inline constexpr std::string_view kContentType = "image/png";
inline constexpr std::string_view kCacheControl = "public, max-age=31536000, immutable";

// The account id named by the route's path parameter: a signed decimal, with or without a
// ".png" ending. nullopt when there is none.
std::optional<int64_t> ParseID(std::string_view parameter);

// Looks an account up for the picture route: its current user name, nullopt when no account
// has the id, or the database's error.
using UserNameLookup = std::function<Result<std::optional<std::string>>(int64_t id)>;

// The path of the file to send for account `id`. A stored file is sent as it is, without
// asking for the account; a missing one is regenerated from the account's current name first.
// Fails when there is no account, the lookup fails or the regeneration does.
Result<std::string> FileToServe(const std::string& directory, int64_t id,
                                const UserNameLookup& userName);

// Deletes the half-written files a stopped process left in `directory` (a picture is written
// beside its final name and renamed over it); gives how many went.
int RemoveUnfinished(const std::string& directory);

}  // namespace vq::avatar
