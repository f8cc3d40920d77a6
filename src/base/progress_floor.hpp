// The least a peer must move to keep a transfer going. No overall time limit: only time spent
// waiting on the peer is counted, and the bytes it moves pay for more of it, so a slow but
// moving transfer of any length goes on while one that stops is cut soon after.
#pragma once

#include <chrono>
#include <cstdint>

namespace vq {

class ProgressFloor {
public:
    using Clock = std::chrono::steady_clock;

    // Each byte pays for 1/`minRate` s of waiting and no more than `window` can be paid ahead,
    // so a fast start cannot buy a long silence after it; `start` is paid from the outset.
    // A `minRate` of 0 is no floor.
    ProgressFloor(int64_t minRate, Clock::duration window, Clock::duration start)
        : minRate_(minRate), window_(window), credit_(start) {}

    bool Enabled() const { return minRate_ > 0; }
    // The waiting paid for and not yet spent; none left means cut.
    Clock::duration Left() const { return credit_; }
    // The waiting left in whole milliseconds, rounded up so a wait of that long spends it.
    std::chrono::milliseconds LeftMillis() const;
    // How long the next wait may last before what the peer moved meanwhile is counted, when
    // that is learnt only after the wait: at most an eighth of the window, so that bytes taken
    // early in a wait, paid for after it, cannot buy a second window.
    std::chrono::milliseconds NextWait() const;

    void Reset(Clock::duration credit) { credit_ = credit; }
    void Earn(uint64_t bytes);
    void Spend(Clock::duration waited) { credit_ -= waited; }

private:
    int64_t minRate_;
    Clock::duration window_;
    Clock::duration credit_;
};

// What answers must keep up with: a client that takes fewer than kSendFloorRate bytes a second
// over the time its answer waits for it is cut, after at most kSendFloorWindow of taking
// nothing. One fetch of a large repository holds a few hundred MB in git for as long as its
// client takes to read the pack; a minute is longer than a client's ordinary pauses (a TCP
// retransmission backoff after a short outage, a large object written to a slow disk), and at
// 4 KiB/s (32 kbit/s, below any link a clone is practical over) a pack of 200 MB already takes
// fourteen hours.
inline constexpr int64_t kSendFloorRate = 4 * 1024;
inline constexpr std::chrono::milliseconds kSendFloorWindow = std::chrono::seconds(60);

struct SendFloor {
    int64_t minRate = kSendFloorRate;
    std::chrono::milliseconds window = kSendFloorWindow;
};

// The floor the servers apply: the one above, or in a test build the one VQ_SEND_FLOOR sets
// ("BYTES_PER_SECOND/WINDOW_MILLISECONDS"), so tests can show a cut without waiting minutes.
SendFloor ConfiguredSendFloor();

}  // namespace vq
