#include "proc/spool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "proc/process.hpp"
#include "support/process.hpp"

namespace vq::proc {
namespace {

using namespace std::chrono_literals;

// A child's output goes into the spool at the child's pace and is read at the reader's, whole
// and in order; the spool's room follows what it keeps, and its file has no name.
TEST(Spool, ARunFillsItWhileAReaderTakesItAtItsOwnPace) {
    vq::testing::TempDir dir;
    Admission room({.capacity = 64 << 20});
    auto made = Spool::Create(dir.Path());
    ASSERT_TRUE(made) << made.error().Message();
    std::shared_ptr<Spool> spool = *made;
    spool->Charge(*room.TryEnter({"127.0.0.1", "127.0.0"}, 1 << 20));
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << "the spool has a name";

    // 8 MiB, more than the room it was charged at first: the room grows as the child writes.
    std::thread writer([&] {
        auto result = proc::Run(Context::Background(),
                          Command{"sh", {"-c", "head -c 8388608 /dev/zero | tr '\\0' x"}, {}, {}},
                          {.spool = spool.get()});
        spool->Finish(result.error);
    });
    std::string got;
    char buffer[100000];
    for (;;) {
        auto n = spool->Read(Context::Background(), static_cast<int64_t>(got.size()), buffer,
                             sizeof buffer);
        ASSERT_TRUE(n) << n.error().Message();
        if (*n == 0) break;
        got.append(buffer, *n);
        spool->Discard(static_cast<int64_t>(got.size()));
    }
    writer.join();
    EXPECT_EQ(got, std::string(8 << 20, 'x'));
    // Read whole: what it still charges is less than the step it gives disk back in.
    EXPECT_LT(room.Held(), 1 << 20);
    spool.reset();
    EXPECT_EQ(room.Held(), 0);
}

// A writer that fails is told to the reader after every byte written before it; a room that
// cannot grow fails the append; a reader whose context ends stops waiting.
TEST(Spool, FailuresReachTheReaderInTurn) {
    vq::testing::TempDir dir;
    Admission room({.capacity = 10});
    auto spool = *Spool::Create(dir.Path());
    spool->Charge(*room.TryEnter({"a", ""}, 4));
    ASSERT_TRUE(spool->Append("0123456789"));
    EXPECT_FALSE(spool->Append("x")) << "the room passed its capacity";
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread stop([&] {
        std::this_thread::sleep_for(50ms);
        cancel();
    });
    char buffer[64];
    EXPECT_EQ(*spool->Read(ctx, 0, buffer, sizeof buffer), 10u);
    EXPECT_FALSE(spool->Read(ctx, 10, buffer, sizeof buffer)) << "waited past its context";
    stop.join();
    spool->Finish(Error("git died"));
    EXPECT_EQ(room.Held(), 10);
    auto failed = spool->Read(Context::Background(), 10, buffer, sizeof buffer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "git died");
}

}  // namespace
}  // namespace vq::proc
