// The server side of bench/http_static.sh: serves a small static asset from memory through
// the router, as the web frame does. With "hold", opens idle keep-alive connections instead.
//   vq_http_bench serve PORT          serves until standard input closes
//   vq_http_bench hold PORT COUNT     makes COUNT keep-alive connections, one request each, a
//                                     hundred from each of several loopback networks, prints
//                                     "ready" and keeps them until standard input closes
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc.hpp"
#include "http/fileserve.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace {

const std::string kAsset = [] {
    std::string css;
    while (css.size() < 1000) css += ".site-header { display: flex; gap: 1rem; }\n";
    return css;
}();

void WaitForStdinToClose() {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
}

int Serve(int port) {
    vq::http::Router router;
    router.Use(vq::http::Recoverer);
    router.HandleAll("/assets/*",
                     vq::http::FileServer(std::make_shared<vq::http::MemoryFS>(
                         std::map<std::string, std::string_view>{{"/assets/main.css", kAsset}})));
    vq::http::ServerOptions options;
    options.addr = ":" + std::to_string(port);
    options.handler = router.ToHandler();
    vq::http::Server server(options);
    if (auto listened = server.Listen(); !listened) {
        std::fprintf(stderr, "%s\n", listened.error().Message().c_str());
        return 1;
    }
    std::thread serving([&] { server.Serve(); });
    std::printf("%d\n", server.Port());
    std::fflush(stdout);
    WaitForStdinToClose();
    (void)server.Shutdown(
        vq::WithTimeout(vq::Context::Background(), std::chrono::seconds(5)).first);
    serving.join();
    return 0;
}

int Hold(int port, int count) {
    std::vector<int> fds;
    const std::string request = "GET /assets/main.css HTTP/1.1\r\nHost: bench\r\n\r\n";
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A hundred from each loopback address of a /24 of its own: the server shares its
        // places out by client and network.
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + ((1 + i / 100) << 8));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            std::perror("bind");
            return 1;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("connect");
            return 1;
        }
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return 1;
        // The answer is small: one read takes it whole.
        char buffer[8192];
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return 1;
        fds.push_back(fd);
    }
    std::printf("ready\n");
    std::fflush(stdout);
    WaitForStdinToClose();
    for (int fd : fds) ::close(fd);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vq::TuneAllocator();
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) return Serve(std::atoi(argv[2]));
    if (mode == "hold" && argc == 4) return Hold(std::atoi(argv[2]), std::atoi(argv[3]));
    std::fprintf(stderr, "usage: vq_http_bench serve PORT | hold PORT COUNT\n");
    return 2;
}
