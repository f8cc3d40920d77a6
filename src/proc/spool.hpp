// A spool: what a child writes, kept in an unlinked file so that the child runs at its own pace
// and its readers take the bytes at theirs. A child that has finished gives its memory back
// however slowly its output is read; the bytes wait on disk. The file has no name from the
// start, so a crash of the whole process leaves nothing behind.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/admission.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace vq::proc {

class Spool {
public:
    // A spool in a file without a name in `dir`.
    static Result<std::shared_ptr<Spool>> Create(const std::string& dir);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    // The writer's side: one thread appends, then finishes, with the error that ended the
    // writing if any.
    Result<void> Append(std::string_view data);
    void Finish(Error failure = {});

    // Up to `size` bytes from `offset`, waiting while the writer may still add some; 0 at the
    // end. The writer's failure, once every byte written before it has been read; the
    // context's error when it ends while waiting.
    Result<size_t> Read(const Context& ctx, int64_t offset, char* buffer, size_t size);
    // As Read, without waiting: 0 when nothing is there yet (Ended tells the end apart).
    Result<size_t> ReadNow(int64_t offset, char* buffer, size_t size);

    int64_t Written() const;
    bool Ended() const;
    // An eventfd that becomes readable whenever bytes are appended and at the end, for a reader
    // that polls; DrainWake before the next poll.
    int WakeFd() const { return wakeFd_; }
    void DrainWake();
    // Gives the disk of the bytes before `offset` back: a single reader has taken them.
    void Discard(int64_t offset);

    // The room the spool's bytes are charged to, at first an estimate of what the writer will
    // write: grown as the writer passes it (an append past a room that cannot grow fails),
    // settled to what is kept on disk once the writer has finished (or Settle says its answer
    // is written) and from then on as the reader discards, and given back whole when the
    // spool goes.
    void Charge(Admission::Holding room);
    void Settle();
    int64_t Charged() const;

private:
    Spool(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}
    Result<size_t> readAt(int64_t offset, char* buffer, size_t size);
    // Under mu_, once the writer has finished: the room comes down to the bytes kept.
    void settle();

    const int fd_;
    const int wakeFd_;
    mutable std::mutex mu_;
    std::condition_variable grew_;
    int64_t written_ = 0;
    int64_t discarded_ = 0;
    bool ended_ = false;
    Error failure_;
    Admission::Holding room_;
    bool estimated_ = false;
};

}  // namespace vq::proc
