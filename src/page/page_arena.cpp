#include "page/page_arena.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "common/large_mapping.h"

namespace orvanta::page_arena {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUseChunks = false;
#else
constexpr bool kUseChunks = true;
#endif

// A chunk is 2 MiB aligned to its size, so a block finds its chunk by masking
// its address; the header sits in the chunk's first bytes.
constexpr std::size_t kChunkSize = std::size_t{2} << 20;
constexpr std::size_t kHeaderSize = 128;
constexpr std::size_t kBlocksPerChunk = (kChunkSize - kHeaderSize) / kBlockSize;
// Empty chunks kept mapped for the next burst: at least this many, and as many
// as there are chunks in use, since a write transaction that moves pages out
// frees thousands at once and makes as many again soon after (mapping them
// anew would have the system zero them again).
constexpr std::size_t kKeptEmptyChunks = 4;

static_assert(kBlockSize % kBlockAlign == 0 && kHeaderSize % kBlockAlign == 0);

struct FreeBlock {
  FreeBlock* next;
};

struct Chunk {
  Chunk* prev = nullptr;  // in the list of chunks with a block to give
  Chunk* next = nullptr;
  FreeBlock* free = nullptr;  // blocks given back
  std::uint32_t carved = 0;   // blocks ever handed out of the uncarved tail
  std::uint32_t in_use = 0;
  bool listed = false;
};
static_assert(sizeof(Chunk) <= kHeaderSize);

struct Arena {
  std::mutex lock;
  Chunk* open = nullptr;  // chunks with a free or uncarved block
  std::size_t chunks = 0;
  std::size_t empty = 0;  // listed chunks without a block in use
  std::size_t in_use = 0;
};

Arena& arena() {
  // Never destroyed: bodies may be dropped during static destruction.
  static Arena* a = new Arena;
  return *a;
}

std::uint8_t* block_at(Chunk* c, std::size_t i) {
  return reinterpret_cast<std::uint8_t*>(c) + kHeaderSize + i * kBlockSize;
}

Chunk* chunk_of(void* block) {
  return reinterpret_cast<Chunk*>(reinterpret_cast<std::uintptr_t>(block) & ~(kChunkSize - 1));
}

void link(Arena& a, Chunk* c) {
  c->prev = nullptr;
  c->next = a.open;
  if (a.open != nullptr) a.open->prev = c;
  a.open = c;
  c->listed = true;
}

void unlink(Arena& a, Chunk* c) {
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (a.open == c) a.open = c->next;
  c->prev = c->next = nullptr;
  c->listed = false;
}

// A new chunk, aligned to its size so that a block finds its chunk by masking.
Chunk* map_chunk() {
  void* chunk = map_large(kChunkSize, kChunkSize);
  if (chunk == nullptr) throw std::bad_alloc();
  return new (chunk) Chunk;
}

// Unmaps an empty listed chunk.
void release(Arena& a, Chunk* c) {
  unlink(a, c);
  --a.chunks;
  --a.empty;
  unmap_large(c, kChunkSize);
}

bool full(const Chunk* c) { return c->free == nullptr && c->carved == kBlocksPerChunk; }

}  // namespace

void* allocate_block() {
  if constexpr (!kUseChunks) return ::operator new(kBlockSize, std::align_val_t(kBlockAlign));
  Arena& a = arena();
  std::lock_guard hold(a.lock);
  Chunk* c = a.open;
  if (c == nullptr) {
    c = map_chunk();
    ++a.chunks;
    ++a.empty;
    link(a, c);
  }
  void* block;
  if (c->free != nullptr) {
    block = c->free;
    c->free = c->free->next;
  } else {
    block = block_at(c, c->carved++);
  }
  if (c->in_use++ == 0) --a.empty;
  ++a.in_use;
  if (full(c)) unlink(a, c);
  return block;
}

void free_block(void* block) noexcept {
  if constexpr (!kUseChunks) {
    ::operator delete(block, kBlockSize, std::align_val_t(kBlockAlign));
    return;
  }
  Arena& a = arena();
  std::lock_guard hold(a.lock);
  Chunk* c = chunk_of(block);
  auto* f = static_cast<FreeBlock*>(block);
  f->next = c->free;
  c->free = f;
  --a.in_use;
  if (!c->listed) link(a, c);
  if (--c->in_use != 0) return;
  ++a.empty;
  const auto over = [&a] { return a.empty > std::max(kKeptEmptyChunks, a.chunks - a.empty); };
  if (!over()) return;
  release(a, c);
  for (Chunk* e = a.open; e != nullptr && over();) {
    Chunk* next = e->next;
    if (e->in_use == 0) release(a, e);
    e = next;
  }
}

Stats stats() {
  if constexpr (!kUseChunks) return {};
  Arena& a = arena();
  std::lock_guard hold(a.lock);
  return Stats{a.chunks, a.in_use};
}

}  // namespace orvanta::page_arena
