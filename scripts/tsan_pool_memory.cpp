// Loaded into every process of `scripts/sanitize.sh thread` (LD_PRELOAD).
//
// The pool's library (libtbb.so.12) is not instrumented. Two things it does
// with the task objects its header templates build (those templates are
// compiled into our code, so the sanitizer sees their accesses) stay hidden:
// - It builds new objects in the memory of finished ones: its small-object
//   pool keeps freed blocks on lists of its own, across threads. The
//   sanitizer keeps the accesses made to a block's last object and compares
//   those of the next object built there with them, as if two threads raced
//   on one object (say, a finished background job's closure against a loop
//   body copied to the same block at another offset).
// - It hands a task to the thread that runs it (a spawn, a steal, an
//   enqueue): the builder's writes to the task's own fields (a loop's range
//   and partition, a task's links) seem to race the runner's reads.
// The templates take every block through the library's allocation functions
// and hand every task over through its spawn and enqueue functions; this
// library stands in front of them and states each block handed out, and
// each task handed over, as a new object: what was done in it before is
// forgotten, as the sanitizer does itself for malloc. What is forgotten is
// the pool's own objects only: a function of ours that a task holds was
// copied from our object, whose accesses stay, and what a body of ours does
// to our data is ordered by the hand-off statements (common/pool_handoff.h).
// A process without the sanitizer (ctest itself, a shell a test starts) gets
// the functions unchanged.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// The sanitizer's calls for a managed heap: freeing a range forgets what it
// knew of it (accesses and synchronisation objects), allocating one makes it
// a new block whose accesses start afresh. (Its AnnotateNewMemory does
// nothing in this version.) Weak: absent from a process without the
// sanitizer.
extern "C" void __tsan_java_alloc(std::uintptr_t begin, std::uintptr_t size) __attribute__((weak));
extern "C" void __tsan_java_free(std::uintptr_t begin, std::uintptr_t size) __attribute__((weak));

namespace {

// The library's own function of that (mangled) name.
void* real(const char* name) {
  void* library = dlopen("libtbb.so.12", RTLD_NOW | RTLD_NOLOAD);
  void* f = library != nullptr ? dlsym(library, name) : nullptr;
  if (f == nullptr) {
    std::fprintf(stderr, "tsan_pool_memory: %s not found in libtbb.so.12\n", name);
    std::abort();
  }
  return f;
}

// The blocks this thread took last, and their sizes: a task is handed to
// the pool by the thread that built it, right after.
struct Block {
  const void* at;
  std::size_t bytes;
};
constexpr std::size_t kRecentBlocks = 16;
thread_local Block recent_blocks[kRecentBlocks];
thread_local std::size_t next_recent = 0;

// What was done in [block, block + bytes) is forgotten: a new object lies
// there now (`reused`: and what the sanitizer kept of the last one, its
// synchronisation objects, goes), or a new thread has it.
void forget(const void* block, std::size_t bytes, bool reused) {
  if (__tsan_java_alloc == nullptr || __tsan_java_free == nullptr) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t size = (bytes + 7) & ~std::uintptr_t{7};  // the sanitizer's 8-byte cells
  if (reused) __tsan_java_free(begin, size);
  __tsan_java_alloc(begin, size);
}

void* fresh(void* block, std::size_t bytes) {
  if (block == nullptr) return block;
  forget(block, bytes, true);
  recent_blocks[next_recent++ % kRecentBlocks] = Block{block, bytes};
  return block;
}

// A task handed to another thread: what its builder wrote in it, the
// builder's last access to it, is forgotten, so that the thread running it
// starts from a new object too (the builder never touches it again).
void handed(const void* task) {
  // Newest first: a block taken again holds an object of another size.
  for (std::size_t i = 1; i <= kRecentBlocks; ++i) {
    const Block& b = recent_blocks[(next_recent - i) % kRecentBlocks];
    if (b.at == task) return forget(task, b.bytes, false);
  }
}

}  // namespace

namespace tbb::detail {
namespace d1 {
class small_object_pool;
class wait_context;
struct execution_data;
class task;
class task_group_context;
class task_arena_base;
}  // namespace d1

namespace r1 {

// A task object's block.
void* allocate(d1::small_object_pool*& pool, std::size_t bytes) {
  using F = void* (*)(d1::small_object_pool*&, std::size_t);
  static const auto f = reinterpret_cast<F>(real("_ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEm"));
  return fresh(f(pool, bytes), bytes);
}

void* allocate(d1::small_object_pool*& pool, std::size_t bytes, const d1::execution_data& ed) {
  using F = void* (*)(d1::small_object_pool*&, std::size_t, const d1::execution_data&);
  static const auto f = reinterpret_cast<F>(
      real("_ZN3tbb6detail2r18allocateERPNS0_2d117small_object_poolEmRKNS2_14execution_dataE"));
  return fresh(f(pool, bytes, ed), bytes);
}

// A pipeline's items and filters, and what the pool's allocators take.
void* allocate_memory(std::size_t bytes) {
  using F = void* (*)(std::size_t);
  static const auto f = reinterpret_cast<F>(real("_ZN3tbb6detail2r115allocate_memoryEm"));
  return fresh(f(bytes), bytes);
}

void* cache_aligned_allocate(std::size_t bytes) {
  using F = void* (*)(std::size_t);
  static const auto f = reinterpret_cast<F>(real("_ZN3tbb6detail2r122cache_aligned_allocateEm"));
  return fresh(f(bytes), bytes);
}

// Tasks handed over: spawned (a loop's split, a task group's run) or
// enqueued in an arena.
void spawn(d1::task& t, d1::task_group_context& ctx) {
  using F = void (*)(d1::task&, d1::task_group_context&);
  static const auto f = reinterpret_cast<F>(real("_ZN3tbb6detail2r15spawnERNS0_2d14taskERNS2_18task_group_contextE"));
  handed(&t);
  f(t, ctx);
}

void spawn(d1::task& t, d1::task_group_context& ctx, unsigned short slot) {
  using F = void (*)(d1::task&, d1::task_group_context&, unsigned short);
  static const auto f =
      reinterpret_cast<F>(real("_ZN3tbb6detail2r15spawnERNS0_2d14taskERNS2_18task_group_contextEt"));
  handed(&t);
  f(t, ctx, slot);
}

void enqueue(d1::task& t, d1::task_arena_base* arena) {
  using F = void (*)(d1::task&, d1::task_arena_base*);
  static const auto f = reinterpret_cast<F>(real("_ZN3tbb6detail2r17enqueueERNS0_2d14taskEPNS2_15task_arena_baseE"));
  handed(&t);
  f(t, arena);
}

void enqueue(d1::task& t, d1::task_group_context& ctx, d1::task_arena_base* arena) {
  using F = void (*)(d1::task&, d1::task_group_context&, d1::task_arena_base*);
  static const auto f = reinterpret_cast<F>(
      real("_ZN3tbb6detail2r17enqueueERNS0_2d14taskERNS2_18task_group_contextEPNS2_15task_arena_baseE"));
  handed(&t);
  f(t, ctx, arena);
}

// A loop's first task, run by whichever thread of the arena takes it.
void execute_and_wait(d1::task& t, d1::task_group_context& t_ctx, d1::wait_context& wait,
                      d1::task_group_context& w_ctx) {
  using F = void (*)(d1::task&, d1::task_group_context&, d1::wait_context&, d1::task_group_context&);
  static const auto f = reinterpret_cast<F>(real(
      "_ZN3tbb6detail2r116execute_and_waitERNS0_2d14taskERNS2_18task_group_contextERNS2_12wait_contextES6_"));
  handed(&t);
  f(t, t_ctx, wait, w_ctx);
}

}  // namespace r1
}  // namespace tbb::detail
