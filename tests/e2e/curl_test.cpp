// The tests' requests are made in process where curl's options allow (support/curl.cpp); every
// test that reads an answer relies on them reading exactly as the program's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "support/paths.hpp"
#include "support/server.hpp"

namespace vq {
namespace {

using testing::Curl;
using testing::RunProcess;
using testing::ServerProcess;
using testing::TempDir;

// What the in-process path stands in for: the program with Curl()'s own options first.
std::vector<std::string> programArgv(const std::vector<std::string>& args) {
    // The 60 second limit ends a stuck transfer with an error instead of hanging the test.
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The parts of an answer that differ between two runs of one request.
std::string steady(const std::string& text) {
    // A header "Date: Mon, 01 Jan" becomes "Date: ..." and "after 12 ms" becomes "after ... ms".
    // The groups of the alternative that did not match are empty, so one replacement string serves
    // both.
    static const std::regex varying(R"((date: )[^\r\n]*|(after )\d+( ms))", std::regex::icase);
    return std::regex_replace(text, varying, "$1$2...$3");
}

// A listener that takes one request at a time and keeps its bytes. One that does not listen
// refuses every connection, and holds its port so that no other test's server takes it.
class Recorder {
public:
    explicit Recorder(bool listening = true) {
        // Close-on-exec keeps the socket out of the curl processes that RunProcess starts.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so bind picks a free one; getsockname below reads back which, for
        // the URL.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (listening) {
            EXPECT_EQ(::listen(fd_, 4), 0);
        }
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    ~Recorder() { ::close(fd_); }

    const std::string& URL() const { return url_; }

    // The request `send` makes, answered with a short 200.
    template <typename Send>
    std::string Record(Send send) {
        // The accept needs its own thread because `send` blocks until it is answered. A deferred
        // task would first run at get(), after `send`, and neither side could go on. `send` must
        // open a connection, or get() waits forever.
        auto request = std::async(std::launch::async, [this] {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            std::string bytes;
            char buffer[4096];
            // Completeness is tested before each read: the client keeps its side open while it
            // waits for the answer, so reading on to end of file would block both.
            for (ssize_t n; !complete(bytes) && (n = ::read(c, buffer, sizeof buffer)) > 0;) {
                bytes.append(buffer, static_cast<size_t>(n));
            }
            const std::string_view answer =
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            EXPECT_EQ(::write(c, answer.data(), answer.size()),
                      static_cast<ssize_t>(answer.size()));
            ::close(c);
            return bytes;
        });
        send();
        return request.get();
    }

private:
    // True once the blank line and the announced body are in. With the headers ending at offset
    // 100 and a Content-Length of 5, that takes 109 bytes; without the header the body counts as
    // empty.
    static bool complete(const std::string& bytes) {
        const auto head = bytes.find("\r\n\r\n");
        if (head == std::string::npos) return false;
        static const std::regex length(R"(\r\ncontent-length: (\d+))", std::regex::icase);
        std::smatch m;
        // A named string, since the match refers into it. Cutting the body off keeps text there
        // from passing for a header.
        const std::string headers = bytes.substr(0, head);
        const size_t body = std::regex_search(headers, m, length) ? std::stoul(m[1]) : 0;
        return bytes.size() >= head + 4 + body;
    }

    int fd_ = -1;
    std::string url_;
};

TEST(CurlInProcess, SendsWhatTheProgramSends) {
    Recorder recorder;
    TempDir dir;
    // Both line endings matter: -d drops them from a file and sends "onetwo", while --data-binary
    // keeps every byte.
    testing::WriteFile(dir / "body", "one\r\ntwo\n");
    // curl shortens this path to /b unless --path-as-is is given, so the cases cover both forms.
    const std::string url = recorder.URL() + "/a/../b?c=d";
    const std::vector<std::vector<std::string>> cases = {
        {url},
        {"-X", "PATCH", "-H", "Expect:", "-H", "X-One: 1", "-H", "Host;", "-u", "me:pass", url},
        {"-d", "@" + (dir / "body"), "--data-binary", "@" + (dir / "body"), "--data-raw", "@x",
         "--data-urlencode", "q=a b&c", "--data-urlencode", "=é", "--path-as-is", url},
        {"-F", "file=@" + (dir / "body"), "--form-string", "x=@y", "-F", "t=z", url},
        {"-b", "session=abc; other=1", "-H", "Content-Type:", "-d", "x", url},
    };
    // Multipart boundaries are random for each request, so they are replaced before comparing.
    static const std::regex boundary("-{20,}[0-9a-f]{10,}");
    for (const auto& args : cases) {
        // Both requests go to the same recorder, so the port in their Host headers is equal.
        const std::string program = recorder.Record([&] { RunProcess(programArgv(args)); });
        const std::string inProcess = recorder.Record([&] { Curl(args); });
        EXPECT_EQ(std::regex_replace(inProcess, boundary, "-boundary-"),
                  std::regex_replace(program, boundary, "-boundary-"));
    }
}

TEST(CurlInProcess, ReadsAnswersAsTheProgramDoes) {
    ServerProcess server(testing::Binary());
    ASSERT_TRUE(server.Ready()) << server.Err();
    // Held until the test ends, so the port stays taken and refuses both runs.
    const Recorder refusing(false);
    const std::string refused = refusing.URL() + "/";
    const std::vector<std::vector<std::string>> cases = {
        {"-i", server.URL("/health")},
        {"-i", server.URL("/no/such/page")},
        {"-sf", "-o", "/dev/null", "-w", "%{http_code}\\n", server.URL("/no/such/page")},
        {"-i", "-X", "POST", "-d", "x", server.URL("/health")},
        {"-i", "-u", "admin:wrong", server.URL("/v2/")},
        {"-i", refused},
    };
    for (const auto& args : cases) {
        const auto program = RunProcess(programArgv(args));
        const auto inProcess = Curl(args);
        // Labels a failure with the URL and one option: the two /health cases read "-i" and "-X".
        const std::string what = args[args.size() - 1] + " " + args[args.size() > 2 ? 1 : 0];
        EXPECT_EQ(inProcess.status, program.status) << what;
        EXPECT_EQ(steady(inProcess.out), steady(program.out)) << what;
        EXPECT_EQ(steady(inProcess.err), steady(program.err)) << what;
    }
}

}  // namespace
}  // namespace vq
