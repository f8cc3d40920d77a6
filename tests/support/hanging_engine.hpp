// A container engine that has stopped answering, on a unix socket: it takes connections and
// reads requests, answers only those it was given answers for, and leaves every other waiting
// until its client gives up or Stop is called. Made not accepting, it takes no connection at
// all and its queue is full, so a client's connect waits too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vq::testing {

class HangingEngine {
public:
    // A request whose line ("GET /v1.47/volumes ...") starts with `request` gets `json` with
    // status 200 and the connection closed.
    struct Canned {
        std::string request;
        std::string json;
    };
    enum class Accepting { yes, no };

    explicit HangingEngine(const std::string& path, std::vector<Canned> answers = {},
                           Accepting accepting = Accepting::yes);
    ~HangingEngine();
    HangingEngine(const HangingEngine&) = delete;
    HangingEngine& operator=(const HangingEngine&) = delete;

    // Ends every waiting request with a closed connection and stops listening.
    void Stop();
    // The request lines received so far, in order; with `atLeast`, once that many have come
    // (or after 30 s): a client may give up on a request before its line is read here.
    std::vector<std::string> Requests(size_t atLeast = 0);

private:
    void serve();
    void handle(int connection);

    std::vector<Canned> answers_;
    int listener_ = -1;
    int filler_ = -1;  // the connection that fills the queue of an engine not accepting
    std::thread acceptor_;
    std::atomic<bool> stopped_{false};
    std::mutex mu_;
    std::condition_variable arrived_;
    std::vector<int> connections_;
    std::vector<std::thread> handlers_;
    std::vector<std::string> requests_;
};

}  // namespace vq::testing
