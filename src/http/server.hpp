// The HTTP/1.1 server: a pool of threads serving connections as they send requests (one
// waiting for its next request holds no thread), keep-alive with an idle limit, a time limit
// on reading request heads, floors on the recent rate of request bodies and of what clients
// take of answers but no overall time limit on either, connections shared out so that a few
// clients cannot hold them all, graceful shutdown.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/admission.hpp"
#include "base/client_key.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/progress_floor.hpp"
#include "http/handler.hpp"

namespace vq::http {

// "http: Server closed": Serve returned because Shutdown or Close was called.
extern const vq::Error ErrServerClosed;

// The client a request speaks for, where it is not the connection's peer (a trusted proxy's).
using ClientNamer = std::function<ClientKey(const Request&)>;

struct ServerOptions {
    // "host:port"; an empty host (":8080") listens on every local address, IPv4 and IPv6.
    // Port 0 picks a free port (see Server::Port).
    std::string addr = ":8080";
    Handler handler;
    std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
    // Request heads past this many bytes are answered with 431.
    size_t maxHeaderBytes = 1 << 20;
    // A request body that sends nothing for this long fails its read.
    std::chrono::milliseconds bodyTimeout = std::chrono::seconds(30);
    // A body whose bytes arrive slower than bodyMinRate a second fails its read: each byte
    // pays for 1/bodyMinRate s of waiting for the next ones, the first bodyRateGrace is free,
    // and no more than bodyRateWindow can be paid ahead, so a fast start cannot buy a long
    // near-silence after it. A trickle cannot hold a connection, while a slow but moving
    // upload of any length goes on. Time the handler spends elsewhere does not count. Zero
    // rate: no floor.
    std::chrono::milliseconds bodyRateGrace = std::chrono::seconds(10);
    std::chrono::milliseconds bodyRateWindow = std::chrono::seconds(30);
    int64_t bodyMinRate = 1024;
    // An answer the client stops taking is cut: while output waits for the client, each byte
    // it takes (has acknowledged) pays for 1/sendMinRate s of waiting, no more than
    // sendRateWindow ahead, the same amount to start with. Time the handler spends making its
    // output does not count, so an answer that pauses or a slow but moving client goes on. A
    // cut ends the request's context and resets the connection. Zero rate: no floor.
    int64_t sendMinRate = kSendFloorRate;
    std::chrono::milliseconds sendRateWindow = kSendFloorWindow;
    // Open connections at most (more wait in the listen backlog), shared out among clients
    // and their networks by vq::ConnectionRule: a client's connections past its share are
    // closed as soon as accepted, and the last quarter of the places is kept for clients and
    // networks holding few. Zero: maxConns from the process's descriptor and task limits
    // (vq::ConnectionPlaces); maxConnsPerClient the rule's.
    int maxConns = 0;
    int maxConnsPerClient = 0;
    // Set where one peer carries many clients' requests (a trusted proxy): a connection's place
    // is charged to its peer only until its first head, then from each head to its answer to
    // the client the request names (refused past that client's share: 429, and the connection
    // ends), and between requests to no client, within the places the reserve leaves (past
    // them the connection ends after its answer). The request's context carries that client.
    ClientNamer requestClient = nullptr;
    // Where what a connection makes the server hold is charged (bytes), to the connection's
    // peer: the head being read (its buffer as it grows) and its parsed fields, refused with
    // 503 without room (431 past a client's whole share), and the answers the kernel holds
    // until the client acknowledges them. Null: nothing is charged.
    Admission* account = nullptr;
};

class Server {
public:
    explicit Server(ServerOptions options);
    // Closes the server (as Close does) if it is still running.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the listening socket ("listen tcp :80: bind: permission denied").
    Result<void> Listen();
    // The bound port, once Listen succeeded.
    int Port() const;
    // Accepts connections until Shutdown or Close (then ErrServerClosed) or a failure.
    vq::Error Serve();
    // Listen, then Serve.
    vq::Error ListenAndServe();

    // Stops accepting, closes idle connections and waits for requests in progress to end and
    // their connection threads with them; when `ctx` ends first, returns its error and leaves
    // those requests running.
    Result<void> Shutdown(const Context& ctx);
    // Stops accepting, closes every connection at once, ends the requests in progress through
    // their contexts and waits for the connection threads, at most 5 s (then logs how many
    // still run).
    void Close();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vq::http
