#include "markdown/arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace vq::markdown {

namespace {

// Both parsers' structures hold pointers and integers, nothing wider.
constexpr size_t alignment = alignof(void*);
constexpr size_t hugePage = 2 << 20;
constexpr size_t maxBlockSize = 8 << 20;

size_t roundUp(size_t size, size_t to) {
    return (size + to - 1) & ~(to - 1);
}

// An anonymous mapping aligned to a huge page, so that the kernel can back all of it with
// huge pages: a 2 MiB page faults in once where 512 small ones fault one by one.
std::byte* mapHuge(size_t size) {
    void* mapped =
        mmap(nullptr, size + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<std::byte*>(mapped);
    auto* aligned =
        reinterpret_cast<std::byte*>(roundUp(reinterpret_cast<uintptr_t>(start), hugePage));
    if (aligned > start) munmap(start, aligned - start);
    std::byte* tail = aligned + size;
    if (size_t after = start + size + hugePage - tail; after > 0) munmap(tail, after);
    madvise(aligned, size, MADV_HUGEPAGE);
    return aligned;
}

// Blocks of the sizes an arena grows by, given back when their arena goes, for the next arenas
// of any thread: a render then starts in memory already faulted in, where the allocator may map
// a fresh block anew, and fault it in and unmap it again, on every render (its large blocks
// always, under the address sanitizer). At most spareBytes are kept.
constexpr size_t spareBytes = 4 << 20;

struct Spares {
    std::mutex lock;
    std::vector<std::pair<std::byte*, size_t>> blocks;
    size_t bytes = 0;
};

Spares& spares() {
    static auto* kept = new Spares;  // for the whole process: arenas end until exit
    return *kept;
}

}  // namespace

Arena::Block Arena::newBlock(size_t size) {
    if (size >= hugePage) {
        size = roundUp(size, hugePage);
        return {mapHuge(size), size, true};
    }
    Spares& kept = spares();
    {
        std::lock_guard hold(kept.lock);
        for (auto it = kept.blocks.begin(); it != kept.blocks.end(); ++it) {
            if (it->second != size) continue;
            std::byte* base = it->first;
            kept.bytes -= size;
            kept.blocks.erase(it);
            return {base, size, false};
        }
    }
    return {new std::byte[size], size, false};
}

void Arena::freeBlock(const Block& block) {
    if (block.mapped) {
        munmap(block.base, block.size);
        return;
    }
    // Only the sizes the arenas grow by come again.
    if (std::has_single_bit(block.size)) {
        Spares& kept = spares();
        std::lock_guard hold(kept.lock);
        if (kept.bytes + block.size <= spareBytes) {
            kept.blocks.emplace_back(block.base, block.size);
            kept.bytes += block.size;
            return;
        }
    }
    delete[] block.base;
}

Arena::~Arena() {
    for (const Block& block : blocks_) freeBlock(block);
    for (const Block& block : own_) freeBlock(block);
}

void Arena::nextBlock() {
    if (start_ != nullptr) ++current_;
    if (current_ == blocks_.size()) {
        blocks_.push_back(newBlock(nextBlockSize_));
        bytes_ += blocks_.back().size;
        nextBlockSize_ = std::min(nextBlockSize_ * 2, maxBlockSize);
    }
    start_ = next_ = blocks_[current_].base;
    end_ = start_ + blocks_[current_].size;
}

void* Arena::Allocate(size_t size) {
    size = roundUp(std::max<size_t>(size, 1), alignment);
    while (size > static_cast<size_t>(end_ - next_)) {
        // A piece too big for the next new block gets one of its own, and the current block
        // goes on.
        if (size > nextBlockSize_ / 4) {
            own_.push_back(newBlock(size));
            bytes_ += own_.back().size;
            return own_.back().base;
        }
        nextBlock();
    }
    void* piece = next_;
    next_ += size;
    return piece;
}

void Arena::Reset() {
    for (const Block& block : own_) {
        bytes_ -= block.size;
        freeBlock(block);
    }
    own_.clear();
    freed_ = {};
    current_ = 0;
    start_ = next_ = end_ = nullptr;
    if (!blocks_.empty()) {
        start_ = next_ = blocks_[0].base;
        end_ = start_ + blocks_[0].size;
    }
}

namespace {

size_t sizeOf(const std::byte* piece) {
    size_t size = 0;
    std::memcpy(&size, piece - sizeof(size_t), sizeof(size_t));
    return size;
}

void setSize(std::byte* piece, size_t size) {
    std::memcpy(piece - sizeof(size_t), &size, sizeof(size_t));
}

size_t capacity(size_t size) {
    return roundUp(std::max<size_t>(size, 1), alignment);
}

}  // namespace

void* Arena::Reallocate(void* piece, size_t size) {
    static_assert(sizeof(size_t) % alignment == 0);
    auto* bytes = static_cast<std::byte*>(piece);
    const size_t room = capacity(size);
    size_t old = 0;
    if (bytes != nullptr) {
        old = sizeOf(bytes);
        if (room <= capacity(old)) return piece;
        // The last piece of the current block grows where it is, as a buffer being filled is.
        if (bytes > start_ && bytes + capacity(old) == next_ &&
            room <= static_cast<size_t>(end_ - bytes)) {
            setSize(bytes, size);
            next_ = bytes + room;
            return piece;
        }
    }
    std::byte* fresh = nullptr;
    if (room <= maxRecycled && freed_[room / alignment] != nullptr) {
        fresh = static_cast<std::byte*>(freed_[room / alignment]);
        std::memcpy(&freed_[room / alignment], fresh, sizeof(void*));
    } else {
        fresh = static_cast<std::byte*>(Allocate(sizeof(size_t) + room)) + sizeof(size_t);
    }
    setSize(fresh, size);
    if (old > 0) std::memcpy(fresh, bytes, std::min(old, size));
    Free(piece);
    return fresh;
}

void Arena::Free(void* piece) {
    if (piece == nullptr) return;
    const size_t room = capacity(sizeOf(static_cast<std::byte*>(piece)));
    if (room > maxRecycled) return;
    std::memcpy(piece, &freed_[room / alignment], sizeof(void*));
    freed_[room / alignment] = piece;
}

}  // namespace vq::markdown
