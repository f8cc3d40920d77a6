#include "base/signals.hpp"

#include <csignal>
#include <pthread.h>
#include <thread>

#include "base/log.hpp"
#include "base/thread.hpp"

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
    auto started = StartDetached([set, cancel = cancel] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) == 0) cancel();
        }
    });
    if (!started) {
        // Blocked with nobody waiting for them, the signals could not stop the process at all:
        // they end it at once instead, as they would without a token.
        Log("signals: {}", started.error());
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    return ctx;
}

}  // namespace vq
