// How the helper tool's heap hands out and gives back large blocks.
//
// While a request is read, under the tool's data limit, every block of
// 128 KiB and more is a mapping of its own: growing one (the frame's
// buffer, the XML writer's output) is an mremap that never holds two
// copies, and freeing one gives it back at once. Without it the 1 MiB
// request does not fit the data limit.
//
// A save runs with the data limit raised, and there blocks of those sizes
// are freed and taken again several times over (the staged pairs, the
// store's text, its index, its record): as mappings, each new one was
// faulted in page by page again. For a save's scope the heap keeps what is
// freed, and grows in larger steps.
#ifndef TOLVAN_UNIX_TOOL_HEAP_HPP
#define TOLVAN_UNIX_TOOL_HEAP_HPP

#include <malloc.h>

namespace tolvan {

inline constexpr int kToolMmapThreshold = 128 * 1024;

inline void UseToolHeap() noexcept { (void)mallopt(M_MMAP_THRESHOLD, kToolMmapThreshold); }

class KeptHeap {
 public:
  KeptHeap() noexcept {
    // The largest threshold the allocator takes on 64-bit systems.
    (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, 64 << 20);
    (void)mallopt(M_TOP_PAD, 4 << 20);
  }
  ~KeptHeap() {
    UseToolHeap();
    // The allocator's own defaults.
    (void)mallopt(M_TOP_PAD, 128 * 1024);
    (void)mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  }
  KeptHeap(const KeptHeap &) = delete;
  KeptHeap &operator=(const KeptHeap &) = delete;
};

}  // namespace tolvan

#endif
