#include "base/signals.hpp"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace vq {

Context ShutdownOnSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writes to a closed socket must fail with EPIPE rather than end the process.
    std::signal(SIGPIPE, SIG_IGN);

    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread([set, cancel = cancel] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) cancel();
        }
    }).detach();
    return ctx;
}

}  // namespace vq
