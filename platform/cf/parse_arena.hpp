// Memory for the objects one parse makes: carved one after another from
// large blocks instead of one allocation each, since a document of many
// small leaves otherwise spends much of its reading in malloc and free.
//
// Every object stays independent of the others: it may outlive the parse
// and the container it came in, be retained alone, and be released in any
// order and on any thread. A block goes back to the caller's allocator once
// the parse has moved past it and the last object carved from it is gone.
//
// The arena takes part as a CFAllocator, so the object constructors need no
// second path: CreateObject recognises it. An object made there carries
// kArenaObject and, in the 8 bytes before its header, where its block starts
// and its size. CFGetAllocator answers the caller's allocator, never the
// arena, which ends with the parse; buffers that objects allocate later come
// from that allocator too.
//
// What a kept object pins: its block, at most kArenaBlockBytes (objects
// larger than an eighth of that get an allocation of their own, so a block's
// unused tail stays small), and never more than all the objects of its parse
// together, which the caller held anyway until it released the result. A
// caller that keeps one short string of a megabyte document keeps 64 KiB,
// not the document's objects.
#ifndef TOLVAN_PLATFORM_CF_PARSE_ARENA_HPP
#define TOLVAN_PLATFORM_CF_PARSE_ARENA_HPP

#include <cstddef>
#include <cstdint>

#include "platform/cf/allocator.hpp"
#include "platform/cf/object.hpp"

namespace tolvan::cf {

constexpr size_t kArenaBlockBytes = 64 * 1024;
constexpr size_t kArenaMaxObjectBytes = kArenaBlockBytes / 8;

struct ArenaBlock;

class ParseArena {
 public:
  // expected_bytes (the document's size) sizes the first block, so that a
  // small document does not take a whole block.
  ParseArena(CFAllocatorRef allocator, size_t expected_bytes) noexcept;
  // Ends the parse: each block then lives exactly as long as its objects.
  ~ParseArena();
  ParseArena(const ParseArena &) = delete;
  ParseArena &operator=(const ParseArena &) = delete;

  // For the constructors; valid until the arena ends.
  CFAllocatorRef allocator() const noexcept { return &face_; }

  // A new object as CreateObject makes it; null when memory ran out.
  Object *CreateObject(CFTypeID type, size_t size, uint8_t flags) noexcept;

 private:
  bool StartBlock(size_t needed) noexcept;
  void EndBlock() noexcept;

  TolvanCFAllocator face_;
  CFAllocatorRef underlying_;
  ArenaBlock *block_ = nullptr;
  unsigned char *next_ = nullptr;
  unsigned char *limit_ = nullptr;
  uint32_t carved_ = 0;  // objects of the current block, counted without atomics
  size_t next_block_bytes_;
};

// The arena behind an allocator, or null for every other allocator.
ParseArena *AsParseArena(CFAllocatorRef allocator) noexcept;

// For objects carrying kArenaObject.
CFAllocatorRef ArenaObjectAllocator(const Object *object) noexcept;
void FreeArenaObject(Object *object) noexcept;

// Frees the arena objects a container lets go of one after another: a run
// of neighbours from one block gives the block its count back in one atomic
// operation rather than one each. What it holds back is returned at the
// latest when it goes out of scope; holding back is always safe, since a
// block outlives its count.
class ArenaFrees {
 public:
  ArenaFrees() = default;
  ~ArenaFrees() { Flush(); }
  ArenaFrees(const ArenaFrees &) = delete;
  ArenaFrees &operator=(const ArenaFrees &) = delete;

  void Free(Object *object) noexcept;

 private:
  void Flush() noexcept;

  ArenaBlock *block_ = nullptr;
  uint32_t count_ = 0;
};

}  // namespace tolvan::cf

#endif
