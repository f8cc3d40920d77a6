#include "proc/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "base/text.hpp"
#include "support/process.hpp"

namespace vq::proc {
namespace {

using namespace std::chrono_literals;

Command Sh(std::string script) {
    return Command{"sh", {"-c", std::move(script)}, {}, {}};
}

TEST(Proc, ArgumentsReachTheProgramUnchanged) {
    std::vector<std::string> args = {"%s|", "with space", "-x",  "--upload-pack=evil",
                                     "ünï", "$HOME",      "a;b", ""};
    std::vector<std::string> printfArgs = args;
    auto r = proc::Run(Context::Background(), Command{"printf", printfArgs, {}, {}});
    ASSERT_FALSE(r.error) << r.error.Message();
    EXPECT_EQ(r.out, "with space|-x|--upload-pack=evil|ünï|$HOME|a;b||");

    auto nul =
        proc::Run(Context::Background(), Command{"printf", {std::string("a\0b", 3)}, {}, {}});
    EXPECT_TRUE(nul.error);
}

TEST(Proc, EnvironmentLastEntryWins) {
    EXPECT_EQ(DedupEnv({"A=1", "B=2", "A=3", "junk", "C=", "B=4"}),
              (std::vector<std::string>{"A=3", "C=", "B=4"}));
    auto r =
        proc::Run(Context::Background(),
                  Command{"env", {}, std::vector<std::string>{"LANG=de", "X=a=b", "LANG=C"}, {}});
    ASSERT_FALSE(r.error) << r.error.Message();
    EXPECT_EQ(r.out, "X=a=b\nLANG=C\n");
}

TEST(Proc, ExitErrors) {
    struct Case {
        std::string script;
        std::string message;
        int code;
    };
    for (const auto& c : std::vector<Case>{
             {"exit 0", "", 0},
             {"echo oops >&2; exit 3", "exit status 3", 3},
             {"kill -9 $$", "signal: killed", -1},
             {"kill -TERM $$", "signal: terminated", -1},
         }) {
        auto r = proc::Run(Context::Background(), Sh(c.script));
        EXPECT_EQ(r.error.Message(), c.message) << c.script;
        if (!c.message.empty()) {
            ASSERT_NE(r.error.As<ExitStatus>(), nullptr);
            EXPECT_EQ(r.error.As<ExitStatus>()->code, c.code);
        }
    }
    EXPECT_EQ(proc::Run(Context::Background(), Sh("echo oops >&2; exit 3")).err, "oops\n");

    auto missing = proc::Run(Context::Background(), Command{"no-such-program-vq", {}, {}, {}});
    EXPECT_EQ(missing.error.Message(),
              "exec: \"no-such-program-vq\": executable file not found in $PATH");
    auto badDir = proc::Run(Context::Background(), Command{"pwd", {}, {}, "/no/such/dir"});
    EXPECT_TRUE(badDir.error);
}

TEST(Proc, InputOutputAndDirectory) {
    // More than a pipe holds in each direction, so reading and writing must interleave.
    std::string big(3 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 977) big[i] = static_cast<char>('a' + i % 26);
    auto r = proc::Run(Context::Background(), Command{"cat", {}, {}, {}}, {.input = big});
    ASSERT_FALSE(r.error) << r.error.Message();
    EXPECT_EQ(r.out, big);

    testing::TempDir dir;
    auto pwd = proc::Run(Context::Background(), Command{"pwd", {}, {}, dir.Path()});
    EXPECT_EQ(pwd.out, dir.Path() + "\n");

    // A child that does not read its input does not fail the parent.
    auto early = proc::Run(Context::Background(), Sh("exit 0"), {.input = big});
    EXPECT_FALSE(early.error);
}

TEST(Proc, OutputCapKillsTheChild) {
    auto exact = proc::Run(Context::Background(),
                           Command{"head", {"-c", "100", "/dev/zero"}, {}, {}}, {.maxOutput = 100});
    EXPECT_FALSE(exact.error);
    EXPECT_FALSE(exact.outputTooLarge);
    EXPECT_EQ(exact.out.size(), 100u);

    auto over = proc::Run(Context::Background(),
                          Command{"head", {"-c", "101", "/dev/zero"}, {}, {}}, {.maxOutput = 100});
    EXPECT_TRUE(over.outputTooLarge);
    EXPECT_LE(over.out.size(), 100u);

    // Endless output ends once it passes the cap.
    auto endless =
        proc::Run(Context::Background(), Command{"yes", {}, {}, {}}, {.maxOutput = 1 << 20});
    EXPECT_TRUE(endless.outputTooLarge);
    EXPECT_EQ(endless.error.Message(), "signal: killed");
}

// A child that prints nothing within its first-output bound is killed and the result says so;
// one that has printed runs on past the bound, as quiet as it likes.
TEST(Proc, AChildSilentPastItsFirstOutputBoundIsKilled) {
    auto silent = proc::Run(Context::Background(), Command{"sleep", {"60"}, {}, {}},
                            {.firstOutputWithin = 100ms});
    EXPECT_TRUE(silent.silent);
    EXPECT_EQ(silent.error.Message(), "signal: killed");

    // Its first line has to come within the bound however slow its start is: an attempt that
    // missed it gives the next one twice the time, and quiet twice the bound after it.
    proc::RunResult talking;
    for (auto bound = 200ms; bound < 60s; bound *= 2) {
        talking = proc::Run(Context::Background(),
                            Sh(fmt::format("echo early; sleep {}; echo done", bound.count() * 2 / 1000.0)),
                            {.firstOutputWithin = bound});
        if (!talking.silent) break;
    }
    EXPECT_FALSE(talking.silent);
    EXPECT_FALSE(talking.error) << talking.error.Message();
    EXPECT_EQ(talking.out, "early\ndone\n");
}

// Standard error is kept only up to its limit, and the child still runs to its end.
TEST(Proc, ErrorTextIsKeptUpToItsLimit) {
    auto run = proc::Run(Context::Background(),
                         Command{"sh", {"-c", "head -c 1000000 /dev/zero >&2; echo done"}, {}, {}});
    EXPECT_FALSE(run.error);
    EXPECT_EQ(run.out, "done\n");
    EXPECT_EQ(run.err.size(), proc::kErrorTextLimit);
}

TEST(Proc, DataLimitFailsTheChildsLargerAllocations) {
    // dd allocates its whole block before it reads: 16 MiB of heap. Its messages untranslated.
    const Command dd{
        "dd",
        {"if=/dev/zero", "of=/dev/null", "bs=16M", "count=1"},
        std::vector<std::string>{"LC_ALL=C", "PATH=" + std::string(std::getenv("PATH"))},
        {}};
    auto within = proc::Run(Context::Background(), dd, {.maxDataBytes = 64 << 20});
    EXPECT_FALSE(within.error) << within.err;
    auto over = proc::Run(Context::Background(), dd, {.maxDataBytes = 8 << 20});
    EXPECT_EQ(over.error.Message(), "exit status 1");
    EXPECT_NE(over.err.find("memory exhausted"), std::string::npos) << over.err;

    // A child not tied to its thread gets the limit too.
    auto started = Process::Start(Context::Background(), dd, {.maxDataBytes = 8 << 20});
    ASSERT_TRUE(started) << started.error().Message();
    EXPECT_EQ(started->Wait().error().Message(), "exit status 1");
}

bool Alive(pid_t pid) {
    return kill(pid, 0) == 0;
}

TEST(Proc, CancellationKillsAndReapsTheChildAndItsHelpers) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto p = Process::Start(ctx, Sh("sleep 60 & echo $!; wait"), {.output = Stdio::Pipe});
    ASSERT_TRUE(p) << p.error().Message();
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
        auto n = p->Stdout().Read(&c, 1);
        ASSERT_TRUE(n && *n == 1);
        line += c;
    }
    pid_t helper = static_cast<pid_t>(*ParseInt64(line.substr(0, line.size() - 1)));
    pid_t pid = p->Pid();
    ASSERT_TRUE(Alive(helper));
    cancel();
    auto waited = p->Wait();
    EXPECT_EQ(waited.error().Message(), "signal: killed");
    EXPECT_FALSE(Alive(pid));  // reaped, not a zombie
    // The helper was killed with its group; its parent shell is gone, so init reaps it.
    for (int i = 0; i < 200 && Alive(helper); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(Alive(helper));

    auto done = proc::Run(ctx, Command{"true", {}, {}, {}});
    EXPECT_TRUE(Is(done.error, ErrCanceled));

    // The deadline has to pass while the child runs, not before it starts, however slow the
    // start is (a sanitizer build on a busy machine): an attempt whose deadline passed first
    // gives the next one twice the time.
    proc::RunResult slow;
    for (auto timeout = 50ms; timeout < 60s; timeout *= 2) {
        auto [timed, stop] = WithTimeout(Context::Background(), timeout);
        slow = proc::Run(timed, Command{"sleep", {"60"}, {}, {}});
        if (!Is(slow.error, ErrDeadlineExceeded)) break;
    }
    EXPECT_EQ(slow.error.Message(), "signal: killed");
}

// Every child, with the process's environment or one of its own, and every helper it starts,
// carries the mark; a later process ends exactly the marked ones, helpers included.
TEST(Proc, MarkedChildrenAreFoundAndEnded) {
    const std::string mark = "VQ_TEST_MARK=" + std::to_string(::getpid());
    SetChildMarker(mark);
    auto inherited = proc::Run(Context::Background(), Command{"env", {}, {}, {}});
    auto given =
        proc::Run(Context::Background(), Command{"env", {}, std::vector<std::string>{"A=1"}, {}});
    auto marked = Process::Start(Context::Background(), Sh("sleep 60 & echo $!; wait"),
                                 {.output = Stdio::Pipe});
    SetChildMarker("");
    auto unmarked = Process::Start(Context::Background(), Command{"sleep", {"60"}, {}, {}}, {});
    EXPECT_NE(inherited.out.find(mark + "\n"), std::string::npos);
    EXPECT_EQ(given.out, "A=1\n" + mark + "\n");
    ASSERT_TRUE(marked && unmarked);
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
        auto n = marked->Stdout().Read(&c, 1);
        ASSERT_TRUE(n && *n == 1);
        line += c;
    }
    const pid_t helper = static_cast<pid_t>(*ParseInt64(line.substr(0, line.size() - 1)));

    EXPECT_EQ(EndMarkedProcesses(mark, 10s), 2);
    EXPECT_EQ(marked->Wait().error().Message(), "signal: killed");
    for (int i = 0; i < 200 && Alive(helper); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(Alive(helper));
    EXPECT_TRUE(Alive(unmarked->Pid()));
    EXPECT_EQ(EndMarkedProcesses(mark, 10s), 0);
}

// A child tied to its thread is killed when that thread ends, as it would be with a server
// killed outright; one that is not tied outlives the thread. Both are started the same way
// otherwise: streams, directory and exit status.
TEST(Proc, TiedChildEndsWithItsThread) {
    for (bool tied : {true, false}) {
        SCOPED_TRACE(tied);
        std::optional<Process> child;
        std::jthread([&] {
            auto started =
                Process::Start(Context::Background(),
                               Command{"sh", {"-c", "echo up; exec sleep 60"}, {}, {}},
                               {.output = Stdio::Pipe, .endWithThread = tied});
            ASSERT_TRUE(started) << started.error().Message();
            // The thread ends once the child runs: where vfork is a fork (under
            // ThreadSanitizer) it could otherwise end before the child has tied itself to it.
            char c = 0;
            while (c != '\n') {
                auto n = started->Stdout().Read(&c, 1);
                ASSERT_TRUE(n && *n == 1);
            }
            child.emplace(std::move(*started));
        }).join();
        ASSERT_TRUE(child);
        if (tied) {
            EXPECT_EQ(child->Wait().error().Message(), "signal: killed");
        } else {
            EXPECT_TRUE(Alive(child->Pid()));
            child->Kill();
            (void)child->Wait();
        }
    }
    auto r = proc::Run(Context::Background(),
                       Command{"sh", {"-c", "pwd; read x; echo $x >&2; exit 3"}, {}, "/"},
                       {.input = "in\n"});
    EXPECT_EQ(r.out, "/\n");
    EXPECT_EQ(r.err, "in\n");
    EXPECT_EQ(r.error.Message(), "exit status 3");
    auto missing = proc::Run(Context::Background(), Command{"true", {}, {}, "/no/such/dir"});
    EXPECT_TRUE(missing.error);
}

TEST(Proc, ChildInheritsNoDescriptorsMaskOrIgnoredSignals) {
    int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 77), 77);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    auto oldPipe = signal(SIGPIPE, SIG_IGN);

    auto fds = proc::Run(Context::Background(), Command{"ls", {"/proc/self/fd"}, {}, {}});
    auto status =
        proc::Run(Context::Background(), Command{"grep", {"^Sig", "/proc/self/status"}, {}, {}});

    signal(SIGPIPE, oldPipe);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(77);
    close(fd);

    ASSERT_FALSE(fds.error) << fds.error.Message();
    EXPECT_EQ(fds.out, "0\n1\n2\n3\n");  // 3 is ls's own directory handle
    EXPECT_NE(status.out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status.out;
    auto ign = status.out.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    uint64_t ignored = std::stoull(status.out.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status.out;
}

TEST(Proc, StreamingPipes) {
    auto p = Process::Start(Context::Background(), Command{"tr", {"a-z", "A-Z"}, {}, {}},
                            {.input = Stdio::Pipe, .output = Stdio::Pipe});
    ASSERT_TRUE(p) << p.error().Message();
    std::thread writer([&] {
        for (int i = 0; i < 1000; ++i) ASSERT_TRUE(p->Stdin().WriteAll("hello stream\n"));
        p->Stdin().Close();
    });
    auto out = p->Stdout().ReadAll();
    writer.join();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->size(), 13000u);
    EXPECT_EQ(out->substr(0, 13), "HELLO STREAM\n");
    EXPECT_TRUE(p->Wait());

    // Writing to a child that has gone reports a broken pipe instead of ending the test.
    auto gone =
        Process::Start(Context::Background(), Command{"true", {}, {}, {}}, {.input = Stdio::Pipe});
    ASSERT_TRUE(gone);
    while (kill(gone->Pid(), 0) == 0 && proc::Run(Context::Background(), Sh("true")).error) {
    }
    std::this_thread::sleep_for(50ms);
    auto write = gone->Stdin().WriteAll(std::string(1 << 20, 'x'));
    EXPECT_FALSE(write);
    EXPECT_TRUE(gone->Wait());
}

}  // namespace
}  // namespace vq::proc

namespace vq::proc {
namespace {

// A gentle stop kills the child's helpers first and lets the child end by its own way out, as
// git's receive-pack removes a quarantine when its unpacker dies; a child that will not end
// is killed after the grace.
TEST(Proc, AGentleStopLetsTheChildCleanUpAfterItsHelper) {
    testing::TempDir dir;
    const std::string mark = dir.Path() + "/cleaned";
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto started = Process::Start(
        ctx, Command{"sh", {"-c", "sleep 60; touch " + mark}, {}, {}}, {.stopGently = true});
    ASSERT_TRUE(started) << started.error().Message();
    // The helper is there once the shell has started it.
    const std::string children = fmt::format("/proc/{}/task/{}/children", started->Pid(),
                                             started->Pid());
    for (int i = 0; i < 1000 && testing::ReadFile(children).empty(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    cancel();
    EXPECT_TRUE(started->Wait());
    EXPECT_TRUE(std::filesystem::exists(mark)) << "the child was killed before it cleaned up";
}

}  // namespace
}  // namespace vq::proc
