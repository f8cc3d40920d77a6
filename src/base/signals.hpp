#pragma once

#include "base/context.hpp"

namespace vq {

// A context cancelled by the first SIGINT or SIGTERM. From the call on, those signals no
// longer end the process; later ones are absorbed. Call before any other thread starts, so
// every thread inherits the blocked signal mask.
Context ShutdownOnSignals();

}  // namespace vq
