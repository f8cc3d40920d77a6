// A source that hands out its bytes in pieces of random sizes, like a socket, so a streaming
// reader cannot depend on how the bytes arrive.
#pragma once

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "ci/stream.hpp"

namespace vq::ci {

class ChoppySource : public Source {
public:
    ChoppySource(std::string data, uint32_t seed, size_t maxPiece = 700)
        : data_(std::move(data)), rng_(seed), maxPiece_(maxPiece) {}
    Result<size_t> Read(char* buffer, size_t size) override {
        if (pos_ == data_.size()) return 0;
        size_t n = std::uniform_int_distribution<size_t>(1, maxPiece_)(rng_);
        n = std::min({n, size, data_.size() - pos_});
        std::memcpy(buffer, data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    size_t pos_ = 0;
    std::mt19937 rng_;
    size_t maxPiece_;
};

}  // namespace vq::ci
