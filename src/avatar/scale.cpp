/*
 * Crops a picture to a centred square and resamples it in two passes. The crop rectangle goes to
 * the scaler, which first builds a weight table for each axis, then runs the horizontal pass into
 * a buffer of doubles and the vertical pass from that buffer into the result. Table coordinates
 * count from the square's own edge, so pixels outside the crop never contribute.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "avatar/internal.hpp"

namespace vq::avatar {

namespace {

constexpr double kSupport = 2;

// The Catmull-Rom cubic at distance t >= 0.
double catmullRom(double t) {
    // The second cubic holds only for 1 <= t < 2, so callers must drop larger distances. It is
    // negative there (-0.0625 at t = 1.5), which is why sums can leave the 0 to 255 range.
    if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
    return ((-0.5 * t + 2.5) * t - 4) * t + 2;
}

struct Contribution {
    int64_t coordinate;
    double weight;
};

// For each of the `destination` pixels along one axis, the source pixels that feed it and
// their normalised weights. Shrinking widens the kernel by the scale so that every source
// pixel is visited.
std::vector<std::vector<Contribution>> distribution(int64_t destination, int64_t source) {
    double scale = double(source) / double(destination);
    double halfWidth = kSupport;
    double argumentScale = 1;
    if (scale > 1) {
        halfWidth *= scale;
        argumentScale = 1 / scale;
    }
    auto result = std::vector<std::vector<Contribution>>(size_t(destination));
    for (int64_t x = 0; x < destination; ++x) {
        // Pixel centres sit at half units: shrinking 512 to 128 gives scale 4, so x = 0 centres on
        // 1.5 and reads sources 0 to 9, the left part of its window being cut off.
        double centre = (double(x) + 0.5) * scale - 0.5;
        auto first = std::max<int64_t>(0, int64_t(std::floor(centre - halfWidth)));
        auto last = std::min<int64_t>(source, int64_t(std::ceil(centre + halfWidth)));
        double total = 0;
        auto& contributions = result[size_t(x)];
        for (int64_t coordinate = first; coordinate < last; ++coordinate) {
            double t = std::abs((centre - double(coordinate)) * argumentScale);
            if (t >= kSupport) continue;
            double weight = catmullRom(t);
            if (weight == 0) continue;
            total += weight;
            contributions.push_back({coordinate, weight});
        }
        // An empty list makes the scaler's sums zero, hence a transparent pixel, and avoids
        // dividing by zero.
        if (total == 0) {
            contributions.clear();
            continue;
        }
        // Weights must add up to 1, or pixels whose window is cut at an edge would come out too
        // dark or too bright.
        for (auto& contribution : contributions) contribution.weight /= total;
    }
    return result;
}

uint8_t toByte(double value) {
    return uint8_t(std::lround(std::clamp(value, 0.0, 255.0)));
}

}  // namespace

Rect coverRect(Rect bounds) {
    int64_t width = bounds.right - bounds.left;
    int64_t height = bounds.bottom - bounds.top;
    int64_t side = std::min(width, height);
    // An odd excess leaves the extra pixel at the right or bottom: 101 by 50 gives columns 25 to
    // 75, with 26 left over.
    int64_t left = bounds.left + (width - side) / 2;
    int64_t top = bounds.top + (height - side) / 2;
    return {left, top, left + side, top + side};
}

Image scaleSquare(const Image& source, Rect square, int side) {
    int64_t sourceWidth = square.right - square.left;
    int64_t sourceHeight = square.bottom - square.top;
    auto across = distribution(side, sourceWidth);
    auto down = distribution(side, sourceHeight);

    // First across every source row of the square, then down; the kernel is separable.
    // Colours are premultiplied throughout so that transparent pixels carry no colour.
    std::vector<double> rows(size_t(sourceHeight) * size_t(side) * 4);
    for (int64_t y = 0; y < sourceHeight; ++y) {
        for (int x = 0; x < side; ++x) {
            double sum[4] = {0, 0, 0, 0};
            for (const auto& [coordinate, weight] : across[size_t(x)]) {
                const uint8_t* pixel =
                    source.At(int(square.left + coordinate), int(square.top + y));
                double alpha = pixel[3] * weight;
                sum[0] += pixel[0] * alpha / 255;
                sum[1] += pixel[1] * alpha / 255;
                sum[2] += pixel[2] * alpha / 255;
                sum[3] += alpha;
            }
            std::copy_n(sum, 4, &rows[(size_t(y) * size_t(side) + size_t(x)) * 4]);
        }
    }

    Image result(side, side);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            double sum[4] = {0, 0, 0, 0};
            for (const auto& [coordinate, weight] : down[size_t(y)]) {
                const double* value = &rows[(size_t(coordinate) * size_t(side) + size_t(x)) * 4];
                for (int c = 0; c < 4; ++c) sum[c] += value[c] * weight;
            }
            // The cubic overshoots near edges; a colour above its alpha has no meaning.
            double alpha = std::clamp(sum[3], 0.0, 255.0);
            uint8_t* out = result.At(x, y);
            out[3] = toByte(alpha);
            for (int c = 0; c < 3; ++c) {
                // Dividing by alpha undoes the premultiplication; testing the rounded byte also
                // keeps alphas under 0.5 out of the division.
                out[c] = out[3] == 0 ? 0 : toByte(std::clamp(sum[c], 0.0, alpha) * 255 / alpha);
            }
        }
    }
    return result;
}

Image avatarOf(const Image& source) {
    // A 640 by 480 source gives columns 80 to 560 and all rows.
    Rect square = coverRect({0, 0, source.width, source.height});
    return scaleSquare(source, square, kSize);
}

}  // namespace vq::avatar
