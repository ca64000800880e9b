// Block management of the document arena and the per-thread reuse of
// standard-size blocks. A released block goes to the cache of the thread
// that releases it, whichever thread took it; each cache is capped, so a
// thread keeps at most about 3 MiB after its largest payload.
#include "json/arena.hpp"

#include <new>

namespace json::detail {

namespace {

// Kept blocks of one size. Plain data, so it stays usable even while the
// thread's other objects are being destroyed; the closer below frees the
// blocks when the thread ends, after which blocks are freed at once.
struct BlockCache {
    static constexpr std::size_t limit = 48;
    std::byte* blocks[limit];
    std::size_t count;
};

thread_local BlockCache smallCache{};  // up to 192 KiB
thread_local BlockCache largeCache{};  // up to 3 MiB
thread_local bool cachesClosed = false;

struct CacheCloser {
    bool armed = true;
    ~CacheCloser() {
        cachesClosed = true;
        for (auto* cache : {&smallCache, &largeCache}) {
            for (std::size_t i = 0; i < cache->count; ++i) ::operator delete(cache->blocks[i]);
            cache->count = 0;
        }
    }
};
thread_local CacheCloser closer;

BlockCache& cacheFor(std::size_t size) { return size == Arena::smallBlock ? smallCache : largeCache; }

std::byte* takeBlock(std::size_t size) {
    BlockCache& cache = cacheFor(size);
    if (cache.count > 0) return cache.blocks[--cache.count];
    return static_cast<std::byte*>(::operator new(size));
}

void giveBlock(std::byte* b, std::size_t size) noexcept {
    BlockCache& cache = cacheFor(size);
    // Reading the closer constructs it, so the thread frees its cache when it ends.
    if (!cachesClosed && closer.armed && cache.count < BlockCache::limit) {
        cache.blocks[cache.count++] = b;
        return;
    }
    ::operator delete(b);
}

}  // namespace

Arena::Arena(Arena&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      oversized_(std::move(other.oversized_)),
      oversizedBytes_(other.oversizedBytes_),
      next_(other.next_),
      left_(other.left_),
      firstBlock_(other.firstBlock_) {
    other.blocks_.clear();
    other.oversized_.clear();
    other.oversizedBytes_ = 0;
    other.next_ = nullptr;
    other.left_ = 0;
}

Arena& Arena::operator=(Arena&& other) noexcept {
    if (this != &other) {
        releaseAll();
        blocks_ = std::move(other.blocks_);
        oversized_ = std::move(other.oversized_);
        oversizedBytes_ = other.oversizedBytes_;
        next_ = other.next_;
        left_ = other.left_;
        firstBlock_ = other.firstBlock_;
        other.blocks_.clear();
        other.oversized_.clear();
        other.oversizedBytes_ = 0;
        other.next_ = nullptr;
        other.left_ = 0;
    }
    return *this;
}

Arena::~Arena() { releaseAll(); }

void Arena::releaseAll() noexcept {
    for (const auto& b : blocks_) giveBlock(b.data, b.size);
    blocks_.clear();
    oversized_.clear();
    oversizedBytes_ = 0;
    next_ = nullptr;
    left_ = 0;
}

std::size_t Arena::capacity() const noexcept {
    std::size_t total = oversizedBytes_;
    for (const auto& b : blocks_) total += b.size;
    return total;
}

void* Arena::allocateSlow(std::size_t bytes, std::size_t align) {
    std::size_t need = bytes + align;
    if (need > largeBlock / 4) {
        // A large piece gets a block of its own, so the current block's
        // remaining room stays usable for the small ones that follow.
        oversized_.push_back(std::make_unique_for_overwrite<std::byte[]>(need));
        oversizedBytes_ += need;
        std::byte* base = oversized_.back().get();
        std::size_t pad = (align - (reinterpret_cast<std::uintptr_t>(base) & (align - 1))) & (align - 1);
        return base + pad;
    }
    std::size_t size = blocks_.empty() ? firstBlock_ : largeBlock;
    if (need > size) size = largeBlock;
    blocks_.reserve(blocks_.size() + 1);
    blocks_.push_back(Block{takeBlock(size), size});
    next_ = blocks_.back().data;
    left_ = size;
    return allocate(bytes, align);
}

}  // namespace json::detail
