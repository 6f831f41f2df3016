// Loaded into every process of `scripts/sanitize.sh` (LD_PRELOAD), under
// either checker.
//
// The pool's library (libtbb.so.12) is not instrumented, and it takes the
// memory of the objects its header templates build in our code from two
// allocators of its own, neither of which the checkers see:
// - its small-object pool: task objects, with the copies of our functions
//   they hold, and a loop's tree nodes. A finished task's block goes back
//   on the pool's lists, across threads, and the next task is built in it;
// - its scalable allocator, libtbbmalloc.so.2: a pipeline's items, the
//   storage of thread-specific values, what its allocator classes take.
// To the checker such a block stays live memory from its first use on: a
// write through a dangling pointer into a finished task's capture is a write
// to live memory for AddressSanitizer, and ThreadSanitizer compares the
// accesses of a new object with those of the old one at that address.
//
// This library serves both from malloc and free, which the checkers track:
// every block is a heap block of its own, freed when the pool is done with
// it, so a use after the pool freed it is reported. It carries the scalable
// allocator's name (the build gives it the soname libtbbmalloc.so.2):
// libtbb looks for that library among the loaded ones before it loads it
// from disk, so it takes the four functions below and never loads the real
// one.
//
// What stays hidden from ThreadSanitizer is the ordering the library gives
// between threads: of its own structures, which a block's start states
// (fresh()), of a join, which its return states (joined()), and of a task's
// hand-over to the thread that runs it (a spawn, a steal, an enqueue): the
// builder's writes to the task's own fields (a loop's range and partition, a
// task's links) seem to race the runner's reads. The templates hand every
// task over through the library's spawn, enqueue and execute_and_wait;
// those are stood in front of here and state the task's block as new
// memory: the builder never touches it again. A function of ours that the
// task holds was copied from our object, whose accesses stay, and what a
// body of ours does to our data is ordered by the hand-off statements
// (common/pool_handoff.h). A process without the sanitizer (ctest itself, a
// shell a test starts) gets plain malloc and free.
#include <dlfcn.h>
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// The sanitizer's calls for a managed heap: freeing a range forgets what it
// knew of it (accesses and synchronisation objects), allocating one makes it
// a new block whose accesses start afresh. Weak: absent from a process
// without the thread checker.
extern "C" void __tsan_java_alloc(std::uintptr_t begin, std::uintptr_t size) __attribute__((weak));
extern "C" void __tsan_java_free(std::uintptr_t begin, std::uintptr_t size) __attribute__((weak));
// An acquiring load as instrumented code makes it (order 2: acquire).
extern "C" std::uint64_t __tsan_atomic64_load(const volatile std::uint64_t* a, int order) __attribute__((weak));

namespace {

// The library's own function of that (mangled) name.
void* real(const char* name) {
  void* library = dlopen("libtbb.so.12", RTLD_NOW | RTLD_NOLOAD);
  void* f = library != nullptr ? dlsym(library, name) : nullptr;
  if (f == nullptr) {
    std::fprintf(stderr, "pool_memory: %s not found in libtbb.so.12\n", name);
    std::abort();
  }
  return f;
}

bool thread_checker() { return __tsan_java_alloc != nullptr && __tsan_java_free != nullptr; }

std::uintptr_t checker_cells(std::size_t bytes) {
  return (bytes + 7) & ~std::uintptr_t{7};  // the sanitizer's 8-byte cells
}

// ThreadSanitizer counts a malloc as a write of the whole block by the
// allocating thread. The library hands its own structures (an arena, a
// thread's dispatcher) to other threads under an ordering of its own that
// the checker does not see, and our code, built from its headers, reads
// them there: a new block starts with no access, as the library's own
// allocators give it. Its free still counts.
void* fresh(void* block, std::size_t bytes) {
  if (block == nullptr || !thread_checker()) return block;
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  __tsan_java_free(begin, checker_cells(bytes));  // drops the block malloc recorded
  __tsan_java_alloc(begin, checker_cells(bytes));
  return block;
}

// A scalable block is freed plainly: the free counts as a write of the
// freeing thread, so a write into the block that nothing orders before the
// free is reported. The library's own structures are written only by the
// library, which the checker does not see, and what our code and the
// templates write into such a block (a pipeline's item, a thread's value of a
// thread-specific variable) is ordered before its free by the hand-off
// statements and by a join (joined(), below).
void plain_free(void* block) { std::free(block); }

// The pool's own blocks are aligned to its cache line, which covers a
// task's alignment (64).
constexpr std::size_t kBlockAlignment = 128;

void* aligned_block(std::size_t bytes, std::size_t alignment) {
  void* block = nullptr;
  if (alignment < sizeof(void*)) alignment = sizeof(void*);
  if (bytes == 0) bytes = 1;
  return posix_memalign(&block, alignment, bytes) == 0 ? fresh(block, bytes) : nullptr;
}

// The blocks this thread took since it last handed a task over, and their
// sizes: a task, and the loop's tree node it joins (built by the splitting
// thread right before the spawn), are handed to the pool together.
struct Block {
  const void* at;
  std::size_t bytes;
};
constexpr std::size_t kPendingBlocks = 16;
thread_local Block pending_blocks[kPendingBlocks];
thread_local std::size_t pending_count = 0;

void* task_block(std::size_t bytes) {
  void* block = aligned_block(bytes, kBlockAlignment);
  if (block == nullptr) {
    std::fprintf(stderr, "pool_memory: out of memory for a task of %zu bytes\n", bytes);
    std::abort();  // the templates build in the block unchecked
  }
  // Past the bound the oldest is no longer stated at its hand-over: a report
  // too many, never one hidden.
  pending_blocks[pending_count++ % kPendingBlocks] = Block{block, bytes};
  return block;
}

// A task handed to another thread: what its builder wrote in it, and in the
// blocks built with it since the builder's last hand-over (a loop's new tree
// node, whose reference count and stolen-child mark the runners then step
// with atomics), is forgotten, so that the thread running it starts from new
// objects. Blocks handed before, which other threads may be using, are left
// as they are.
// A task this thread did not build (none of its pending blocks) is left as
// it is.
void handed(const void* task) {
  if (__tsan_java_alloc == nullptr) return;
  const std::size_t n = pending_count < kPendingBlocks ? pending_count : kPendingBlocks;
  bool built_here = false;
  for (std::size_t i = 1; i <= n && !built_here; ++i)
    built_here = pending_blocks[(pending_count - i) % kPendingBlocks].at == task;
  if (!built_here) return;
  for (std::size_t i = 1; i <= n; ++i) {
    const Block& b = pending_blocks[(pending_count - i) % kPendingBlocks];
    if (b.at != nullptr) __tsan_java_alloc(reinterpret_cast<std::uintptr_t>(b.at), checker_cells(b.bytes));
  }
  pending_count = 0;
}

// A block freed before it was handed over: malloc may give its memory to
// anything next, which a later hand-over must not touch.
void freed(void* block) {
  const std::size_t n = pending_count < kPendingBlocks ? pending_count : kPendingBlocks;
  for (std::size_t i = 1; i <= n; ++i) {
    Block& b = pending_blocks[(pending_count - i) % kPendingBlocks];
    if (b.at == block) b.at = nullptr;
  }
  std::free(block);
}

// A join returned: the wait context's count reached zero, each task having
// taken its share off with an atomic step in the templates' (instrumented)
// code, after everything the task did, the pool's folding of a loop's tree
// included. The library saw the zero with a load of its own, which the
// checker does not see; this is that load, so that every task's work happens
// before what the joining thread does next (its frame, where the wait
// context and a loop's root lay, is used again at once). The count lies
// after the context's version word.
void joined(const void* wait) {
  if (__tsan_atomic64_load == nullptr) return;
  constexpr std::size_t kCountOffset = sizeof(std::uint64_t);
  constexpr int kAcquire = 2;
  (void)__tsan_atomic64_load(
      reinterpret_cast<const volatile std::uint64_t*>(reinterpret_cast<const char*>(wait) + kCountOffset), kAcquire);
}

}  // namespace

// The scalable allocator's functions, as libtbb calls them (its allocator
// classes, pipeline items, its own structures).
extern "C" {
void* scalable_malloc(std::size_t bytes) { return fresh(std::malloc(bytes), bytes); }
void scalable_free(void* block) { plain_free(block); }
void* scalable_aligned_malloc(std::size_t bytes, std::size_t alignment) { return aligned_block(bytes, alignment); }
void scalable_aligned_free(void* block) { plain_free(block); }
}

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

namespace {
// The pool a block is said to come from: the templates keep it and pass it
// back to deallocate, which needs none. Never read.
char no_pool;
}  // namespace

// The small-object pool: a task object's block, or a loop's tree node.
void* allocate(d1::small_object_pool*& pool, std::size_t bytes) {
  pool = reinterpret_cast<d1::small_object_pool*>(&no_pool);
  return task_block(bytes);
}

void* allocate(d1::small_object_pool*& pool, std::size_t bytes, const d1::execution_data&) {
  pool = reinterpret_cast<d1::small_object_pool*>(&no_pool);
  return task_block(bytes);
}

void deallocate(d1::small_object_pool&, void* block, std::size_t) { freed(block); }

void deallocate(d1::small_object_pool&, void* block, std::size_t, const d1::execution_data&) { freed(block); }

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
  joined(&wait);
}

// A task group's join.
void wait(d1::wait_context& wait, d1::task_group_context& ctx) {
  using F = void (*)(d1::wait_context&, d1::task_group_context&);
  static const auto f =
      reinterpret_cast<F>(real("_ZN3tbb6detail2r14waitERNS0_2d112wait_contextERNS2_18task_group_contextE"));
  f(wait, ctx);
  joined(&wait);
}

}  // namespace r1
}  // namespace tbb::detail
