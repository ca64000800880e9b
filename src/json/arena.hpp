// A bump allocator for the nodes and texts of one document. Blocks never
// move, so values may point into them for the document's whole life, and
// everything is freed at once when the arena goes. Nothing placed here has
// its destructor run, so only trivially destructible data and viewing Values
// (which own nothing) are stored. Standard-size blocks are kept for reuse by
// the thread that frees them: a service decoding payload after payload then
// reuses warm memory instead of faulting in fresh pages on every payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace json::detail {

class Arena {
public:
    static constexpr std::size_t smallBlock = 4 * 1024;
    static constexpr std::size_t largeBlock = 64 * 1024;

    // sizeHint: the bytes the document is expected to need; a small hint
    // starts with a small block.
    explicit Arena(std::size_t sizeHint = 0) noexcept
        : firstBlock_(sizeHint <= smallBlock / 2 ? smallBlock : largeBlock) {}
    Arena(Arena&& other) noexcept;
    Arena& operator=(Arena&& other) noexcept;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();

    void* allocate(std::size_t bytes, std::size_t align) {
        std::size_t pad = (align - (reinterpret_cast<std::uintptr_t>(next_) & (align - 1))) & (align - 1);
        if (pad + bytes > left_) return allocateSlow(bytes, align);
        std::byte* p = next_ + pad;
        next_ = p + bytes;
        left_ -= pad + bytes;
        return p;
    }

    // Bytes held in blocks, used or not.
    std::size_t capacity() const noexcept;

private:
    struct Block {
        std::byte* data;
        std::size_t size;
    };

    void* allocateSlow(std::size_t bytes, std::size_t align);
    void releaseAll() noexcept;

    std::vector<Block> blocks_;  // standard-size blocks, reusable
    std::vector<std::unique_ptr<std::byte[]>> oversized_;
    std::size_t oversizedBytes_ = 0;
    std::byte* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t firstBlock_;
};

}  // namespace json::detail
