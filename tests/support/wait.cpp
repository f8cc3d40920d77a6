/*
 * Stretches a test's waits by one factor per process and reports a wait that ran out. The factor
 * comes from VQ_WAIT_FACTOR if that is a positive number, otherwise from the build and the usable
 * cores, and is kept from its first use. Deadline applies it to a base time, and WaitUntil polls a
 * condition against such a deadline.
 */
#include "support/wait.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/build.hpp"

namespace vq::testing {
namespace {

struct Factor {
    double value;
    std::string why;
};

// Counts the CPUs this process may run on, so a taskset limit shows; a failed call counts as one
// core, which gives the longest waits.
int cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

Factor work() {
    if (const char* given = std::getenv("VQ_WAIT_FACTOR")) {
        char* end = nullptr;
        const double value = std::strtod(given, &end);
        // The whole text must parse: "2x", "0" or an empty value falls through to the computed
        // factor.
        if (end != given && *end == '\0' && value > 0) {
            return {value, fmt::format("{:g} (VQ_WAIT_FACTOR)", value)};
        }
    }
    // A sanitized server answers several times slower, and starts so. Below four cores the
    // suite's tests share each core with two or three others.
    const double build = kSanitized ? 6 : 1;
    const int n = cores();
    // Two cores give 4.0 / 2 = 2, so a sanitized build there waits 6 x 2 = 12 times as long; four
    // or more give 1.
    const double machine = std::max(1.0, 4.0 / n);
    return {build * machine,
            fmt::format("{:g} ({} build x{:g}, {} cores x{:g})", build * machine,
                        kSanitized ? "a sanitized" : "an unsanitized", build, n, machine)};
}

const Factor& factor() {
    static const Factor f = work();
    return f;
}

// Says the factor once, before the process's first test.
class Report : public ::testing::Environment {
public:
    void SetUp() override {
        std::printf("wait factor %s\n", WaitFactorWhy().c_str());
        std::fflush(stdout);
    }
};
[[maybe_unused]] ::testing::Environment* const reported =
    ::testing::AddGlobalTestEnvironment(new Report);

std::string shown(std::chrono::milliseconds d) {
    return d % std::chrono::seconds(1) == std::chrono::milliseconds(0)
               ? fmt::format("{} s", d / std::chrono::seconds(1))
               : fmt::format("{:.1f} s", std::chrono::duration<double>(d).count());
}

}  // namespace

double WaitFactor() {
    return factor().value;
}

const std::string& WaitFactorWhy() {
    return factor().why;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds base) {
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
        static_cast<double>(base.count()) * WaitFactor()));
}

Deadline::Deadline(std::chrono::milliseconds base)
    : base_(base), at_(std::chrono::steady_clock::now() + Scaled(base)) {}

// Rounds down to whole milliseconds, so 0 can come back just before Passed() is true.
std::chrono::milliseconds Deadline::Left() const {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        at_ - std::chrono::steady_clock::now()));
}

std::string Deadline::RanOut(std::string_view what) const {
    return fmt::format("waited {} ({} x wait factor {:g}) for {}", shown(Scaled(base_)),
                       shown(base_), WaitFactor(), what);
}

bool WaitUntil(std::string_view what, std::chrono::milliseconds base,
               const std::function<bool()>& done, std::chrono::milliseconds every) {
    const Deadline deadline(base);
    for (;;) {
        // Asked before the clock is looked at, so a condition that came true during the last sleep
        // still counts.
        if (done()) return true;
        if (deadline.Passed()) {
            ADD_FAILURE() << deadline.RanOut(what);
            return false;
        }
        // With 4 ms left and 10 ms between checks this sleeps 5 ms, so the last check falls past
        // the deadline.
        std::this_thread::sleep_for(
            std::min(every, deadline.Left() + std::chrono::milliseconds(1)));
    }
}

}  // namespace vq::testing
