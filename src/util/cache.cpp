/*
 * Reads the steady clock, the caches' default source of time.
 */
#include "util/cache.hpp"

namespace vq::util {

CacheClock::time_point CacheNow() {
    return CacheClock::now();
}

}  // namespace vq::util
