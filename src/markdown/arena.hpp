// Memory for one parse. Internal to the module.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace vq::markdown {

// Pieces cut from a few big blocks, all given back at once when the arena goes. The parsers
// make hundreds of thousands of small pieces for a large text, and the blocks that hold them
// past a couple of MiB are asked for as huge pages: a render that faults in tens of MB page by
// page costs several times the render itself.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();

    // A piece that lasts until the arena goes or is reset.
    void* Allocate(size_t size);

    // Pieces that know their size, as realloc and free need: `piece` is null or one of these.
    // A freed small piece is handed out again for the next of its size, so that memory a
    // parser takes and gives back while it works is not taken anew.
    void* Reallocate(void* piece, size_t size);
    void Free(void* piece);

    // Gives back every piece and keeps the blocks for the next ones, which then cost no
    // faults: the sanitiser's tree takes the place of the Markdown tree.
    void Reset();

    // The bytes of the blocks the arena holds: the memory a parse has taken so far.
    size_t Bytes() const { return bytes_; }

private:
    struct Block {
        std::byte* base;
        size_t size;
        bool mapped;
    };

    static Block newBlock(size_t size);
    static void freeBlock(const Block& block);
    void nextBlock();

    static constexpr size_t maxRecycled = 1024;

    std::vector<Block> blocks_;  // cut one after the other
    std::vector<Block> own_;     // each holding one large piece
    size_t current_ = 0;
    std::byte* start_ = nullptr;  // of the block being cut
    std::byte* next_ = nullptr;
    std::byte* end_ = nullptr;
    size_t nextBlockSize_ = 64 << 10;
    size_t bytes_ = 0;
    // Freed pieces by size in words, each holding the next.
    std::array<void*, maxRecycled / sizeof(void*) + 1> freed_{};
};

}  // namespace vq::markdown
