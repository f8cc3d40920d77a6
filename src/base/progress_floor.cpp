/*
 * Keeps a budget of waiting time: Spend lowers credit_, Earn raises it by the bytes moved over
 * minRate_, and the wait lengths are derived from what is left.
 */
#include "base/progress_floor.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"

namespace vq {

std::chrono::milliseconds ProgressFloor::LeftMillis() const {
    if (credit_ <= Clock::duration::zero()) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(credit_);
}

std::chrono::milliseconds ProgressFloor::NextWait() const {
    // A window of 60 s gives slices of 7500 ms; the last wait is shorter when less credit is left.
    const auto slice = std::chrono::ceil<std::chrono::milliseconds>(window_ / 8);
    return std::min(LeftMillis(), std::max(slice, std::chrono::milliseconds(1)));
}

void ProgressFloor::Earn(uint64_t bytes) {
    if (minRate_ <= 0 || bytes == 0) return;
    // At 4096 bytes a second, 8192 bytes pay for 2 s; with a window of 60 s, a credit of 59 s then
    // stops at 60 s.
    const auto paid = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(minRate_)));
    // A credit above the window (a larger start) is kept, but bytes never raise it past both.
    credit_ = std::min(std::max(window_, credit_), credit_ + paid);
}

SendFloor ConfiguredSendFloor() {
    SendFloor floor;
#ifdef VQ_CRASH_POINTS
    const char* value = std::getenv("VQ_SEND_FLOOR");
    std::string_view text = value != nullptr ? value : "";
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return floor;
    auto rate = ParseInt64(text.substr(0, slash));
    auto window = ParseInt64(text.substr(slash + 1));
    // A rate of 0 is accepted and means no floor; other bad values keep both defaults.
    if (!rate || !window || *rate < 0 || *window <= 0) return floor;
    floor.minRate = *rate;
    floor.window = std::chrono::milliseconds(*window);
#endif
    return floor;
}

}  // namespace vq
