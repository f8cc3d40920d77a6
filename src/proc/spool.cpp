/*
 * Keeps one writer's byte stream in an unnamed file, so readers at their own offsets can lag
 * behind without holding the writer up. Append writes at the end and then moves written_ forward
 * under mu_; readers look only below that mark, and Finish sets ended_ so that waiting readers
 * stop. Progress is announced twice, through the condition variable for Read and through the
 * eventfd for a polling reader that uses ReadNow. The charged room starts as an estimate that
 * Append may grow, and follows the bytes still kept once it is settled.
 */
#include "proc/spool.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/thread.hpp"

namespace vq::proc {

namespace {

// Disk is given back in steps this large: fewer calls, and a step is little to hold.
constexpr int64_t kDiscardStep = 1 << 20;

Result<int> NamelessFile(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // A file system without nameless files: a name that goes at once.
    std::string path = dir + "/spool-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", dir, errno));
    ::unlink(path.c_str());
    return fd;
}

}  // namespace

Result<std::shared_ptr<Spool>> Spool::Create(const std::string& dir) {
    const int fd = TRY(NamelessFile(dir));
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int err = errno;
        ::close(fd);
        return Fail(PathError("eventfd", dir, err));
    }
    // The constructor is private, which rules out std::make_shared here.
    return std::shared_ptr<Spool>(new Spool(fd, wake));
}

Spool::~Spool() {
    ::close(fd_);
    ::close(wakeFd_);
}

Result<void> Spool::Append(std::string_view data) {
    int64_t at = 0;
    {
        std::lock_guard lock(mu_);
        at = written_;
        // Only bytes still kept count against the room: with 100 written, 40 discarded, 50
        // arriving and a room of 80, past is 30.
        const int64_t past =
            at - discarded_ + static_cast<int64_t>(data.size()) - room_.Amount();
        if (room_ && past > 0 && !room_.TryGrow(past)) {
            return Fail("spool: no room for {} more bytes", past);
        }
    }
    // Only the writer moves the end, so the bytes go in without the lock.
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd_, data.data(), data.size(), at);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing sets no errno, so it is reported as a full disk instead of
        // being retried forever.
        if (n <= 0) return Fail(PathError("write", "spool", n < 0 ? errno : ENOSPC));
        at += n;
        data.remove_prefix(static_cast<size_t>(n));
        // Published after each partial write, so bytes that got in stay readable even if a later
        // write fails.
        std::lock_guard lock(mu_);
        written_ = at;
    }
    grew_.notify_all();
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    return {};
}

void Spool::Finish(Error failure) {
    {
        std::lock_guard lock(mu_);
        ended_ = true;
        failure_ = std::move(failure);
        settle();
    }
    grew_.notify_all();
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
}

Result<size_t> Spool::readAt(int64_t offset, char* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::pread(fd_, buffer, size, offset);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Fail(PathError("read", "spool", errno));
    }
}

Result<size_t> Spool::ReadNow(int64_t offset, char* buffer, size_t size) {
    int64_t available = 0;
    {
        std::lock_guard lock(mu_);
        available = written_ - offset;
        if (available <= 0) {
            if (ended_ && failure_) return Fail(failure_);
            return 0;
        }
    }
    // The copy runs without the lock, since bytes below written_ are not written again.
    size = static_cast<size_t>(std::min<int64_t>(available, static_cast<int64_t>(size)));
    return readAt(offset, buffer, size);
}

Result<size_t> Spool::Read(const Context& ctx, int64_t offset, char* buffer, size_t size) {
    // Registered before the lock is taken: an already ended context runs it at once.
    auto wake = ctx.OnCancel([this] {
        // Without the lock, a cancellation could fall between the waiter's check and its sleep,
        // and the notification would be lost.
        std::lock_guard lock(mu_);
        grew_.notify_all();
    });
    {
        std::unique_lock lock(mu_);
        if (written_ <= offset && !ended_) {
            AboutToBlock(lock);
            grew_.wait(lock, [&] { return written_ > offset || ended_ || ctx.Done(); });
            // Bytes or an end that arrived win over a cancelled context.
            if (written_ <= offset && !ended_) return Fail(ctx.Err());
        }
    }
    return ReadNow(offset, buffer, size);
}

int64_t Spool::Written() const {
    std::lock_guard lock(mu_);
    return written_;
}

bool Spool::Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
}

// One read takes the whole count and resets it, so several appends may give one wake; with none
// pending it returns at once.
void Spool::DrainWake() {
    uint64_t count = 0;
    (void)!::read(wakeFd_, &count, sizeof count);
}

void Spool::Discard(int64_t offset) {
    std::lock_guard lock(mu_);
    // Rounded down to whole steps: an offset of 2,500,000 with more written gives 2,097,152.
    const int64_t upTo = std::min(offset, written_) / kDiscardStep * kDiscardStep;
    if (upTo <= discarded_) return;
    // A file system that cannot punch holes keeps the bytes until the spool goes.
    (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, discarded_,
                      upTo - discarded_);
    discarded_ = upTo;
    if (!estimated_) settle();
}

void Spool::settle() {
    estimated_ = false;
    room_.Shrink(room_.Amount() - (written_ - discarded_));
}

void Spool::Settle() {
    std::lock_guard lock(mu_);
    settle();
}

void Spool::Charge(Admission::Holding room) {
    std::lock_guard lock(mu_);
    room_ = std::move(room);
    // Until the writer ends, the room stays an estimate and Discard leaves it alone.
    estimated_ = !ended_;
    if (ended_) settle();
}

int64_t Spool::Charged() const {
    std::lock_guard lock(mu_);
    return room_.Amount();
}

}  // namespace vq::proc
