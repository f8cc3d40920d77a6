// How long tests wait. A wait is a deadline that only bounds a hang: what a test checks is
// counted, never timed, so the deadline may be as generous as a slow machine needs. One
// factor scales every wait of a test process: a sanitized build runs several times slower and
// a machine of few cores (or a test held to a few with taskset) runs its tests side by side.
// VQ_WAIT_FACTOR in the environment sets it instead (a positive number, fractions allowed).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace vq::testing {

// The factor, worked out once per process and printed before its first test.
double WaitFactor();
// Where the factor came from: "6 (a sanitized build x6, 8 cores x1)".
const std::string& WaitFactorWhy();

// `base` times the factor.
std::chrono::milliseconds Scaled(std::chrono::milliseconds base);

// The time point a test's own clock starts at: a day past the clock's zero, so that no moment
// of the test is ever near the zero that stands for "never" in the code under test.
template <class Clock>
constexpr typename Clock::time_point ADayIn() {
    return typename Clock::time_point(std::chrono::hours(24));
}

// A deadline of `base` times the factor from now, which says what it waited for once it has
// passed.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds base);
    bool Passed() const { return std::chrono::steady_clock::now() >= at_; }
    std::chrono::steady_clock::time_point At() const { return at_; }
    std::chrono::milliseconds Left() const;
    // "waited 90 s (30 s x factor 3) for <what>".
    std::string RanOut(std::string_view what) const;

private:
    std::chrono::milliseconds base_;
    std::chrono::steady_clock::time_point at_;
};

// Asks `done` every `every` until it holds (true) or `base` times the factor has passed
// (false, and the test fails, naming `what`, the time waited and the factor).
bool WaitUntil(std::string_view what, std::chrono::milliseconds base,
               const std::function<bool()>& done,
               std::chrono::milliseconds every = std::chrono::milliseconds(10));

}  // namespace vq::testing
