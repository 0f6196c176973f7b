// The parse arena's blocks: carving objects, and handing a block back when
// its last object is released.
#include "platform/cf/parse_arena.hpp"

#include <atomic>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#ifdef __has_feature
#if __has_feature(address_sanitizer)
#define TOLVAN_ARENA_POISONS 1
#endif
#endif
#ifdef __SANITIZE_ADDRESS__
#define TOLVAN_ARENA_POISONS 1
#endif
#ifdef TOLVAN_ARENA_POISONS
#include <sanitizer/asan_interface.h>
#endif

namespace tolvan::cf {

// Objects that share a block share its count: the live objects, plus a
// hold of kParseHold while the parse still carves from it. The parse counts
// what it carves without atomics and, when it moves on, gives back the hold
// less that number, so each object costs one atomic operation: its release.
struct ArenaBlock {
  std::atomic<uint32_t> live;
  uint32_t bytes;
  CFAllocatorRef allocator;  // retained while the block exists
};

namespace {

constexpr uint32_t kParseHold = uint32_t{1} << 31;
// A block holds at most kArenaBlockBytes / 16 objects, far below the hold.
static_assert(kArenaBlockBytes / 16 < kParseHold);
static_assert(kArenaBlockBytes < UINT32_MAX);

// In the 8 bytes before an arena object's header.
struct ArenaPrefix {
  uint32_t block_offset;  // from the block's start to the header
  uint32_t bytes;         // carved, prefix included
};
static_assert(sizeof(ArenaPrefix) == 8);
// Every object body is at most 8-byte aligned (integers, doubles, pointers),
// as are the blocks any allocator hands out; the block header keeps what
// follows it at that alignment.
constexpr size_t kObjectAlignment = 8;
static_assert(alignof(ArenaBlock) <= kObjectAlignment);
static_assert(sizeof(ArenaBlock) % kObjectAlignment == 0);

constexpr size_t kMinFirstBlockBytes = 1024;

// Under AddressSanitizer, memory not carved yet and objects already freed
// are unreadable, as they would be had each object its own allocation.
void Poison(const void *memory, size_t bytes) noexcept {
#ifdef TOLVAN_ARENA_POISONS
  __asan_poison_memory_region(memory, bytes);
#else
  (void)memory;
  (void)bytes;
#endif
}

void Unpoison(const void *memory, size_t bytes) noexcept {
#ifdef TOLVAN_ARENA_POISONS
  __asan_unpoison_memory_region(memory, bytes);
#else
  (void)memory;
  (void)bytes;
#endif
}

// The arena's face forwards buffer requests to the caller's allocator (its
// info), so that memory the constructors ask for besides the object itself
// is what the object's own allocator later frees.
void *ForwardAllocate(CFIndex size, CFOptionFlags, void *info) {
  return Allocate(static_cast<CFAllocatorRef>(info), static_cast<size_t>(size));
}

void ForwardDeallocate(void *block, void *info) {
  Deallocate(static_cast<CFAllocatorRef>(info), block);
}

void FreeBlock(ArenaBlock *block) noexcept {
  CFAllocatorRef allocator = block->allocator;
  Unpoison(block, block->bytes);
  block->~ArenaBlock();
  Deallocate(allocator, block);
  CFRelease(allocator);
}

ArenaBlock *BlockOf(const Object *object, ArenaPrefix *prefix) noexcept {
  std::memcpy(prefix, reinterpret_cast<const unsigned char *>(object) - sizeof *prefix,
              sizeof *prefix);
  return reinterpret_cast<ArenaBlock *>(const_cast<unsigned char *>(
      reinterpret_cast<const unsigned char *>(object) - prefix->block_offset));
}

size_t FirstBlockBytes(size_t expected_bytes) noexcept {
  // About two bytes of objects a byte of document for documents of short
  // leaves; more simply takes a second block.
  if (expected_bytes >= kArenaBlockBytes / 2) return kArenaBlockBytes;
  const size_t bytes = 2 * expected_bytes + sizeof(ArenaBlock);
  return bytes < kMinFirstBlockBytes ? kMinFirstBlockBytes : bytes;
}

}  // namespace

ParseArena::ParseArena(CFAllocatorRef allocator, size_t expected_bytes) noexcept
    : face_{{{1}, kAllocatorTypeID, kImmortal, 0},
            {0, const_cast<TolvanCFAllocator *>(ResolveAllocator(allocator)), nullptr, nullptr,
             nullptr, ForwardAllocate, nullptr, ForwardDeallocate, nullptr}},
      underlying_(ResolveAllocator(allocator)),
      next_block_bytes_(FirstBlockBytes(expected_bytes)) {}

ParseArena::~ParseArena() { EndBlock(); }

bool ParseArena::StartBlock(size_t needed) noexcept {
  size_t bytes = next_block_bytes_;
  if (bytes < sizeof(ArenaBlock) + needed) bytes = sizeof(ArenaBlock) + needed;
  void *memory = Allocate(underlying_, bytes);
  if (memory == nullptr) return false;
  EndBlock();
  auto *block = new (memory) ArenaBlock;
  block->live.store(kParseHold, std::memory_order_relaxed);
  block->bytes = static_cast<uint32_t>(bytes);
  block->allocator = static_cast<CFAllocatorRef>(CFRetain(underlying_));
  block_ = block;
  next_ = static_cast<unsigned char *>(memory) + sizeof(ArenaBlock);
  limit_ = static_cast<unsigned char *>(memory) + bytes;
  carved_ = 0;
  next_block_bytes_ = kArenaBlockBytes;
  Poison(next_, static_cast<size_t>(limit_ - next_));
  return true;
}

void ParseArena::EndBlock() noexcept {
  if (block_ == nullptr) return;
  ArenaBlock *block = std::exchange(block_, nullptr);
  next_ = limit_ = nullptr;
  const uint32_t hold = kParseHold - carved_;
  // Every object already released leaves nothing to wait for.
  if (block->live.fetch_sub(hold, std::memory_order_acq_rel) == hold) FreeBlock(block);
}

Object *ParseArena::CreateObject(CFTypeID type, size_t size, uint8_t flags) noexcept {
  if (size > kArenaMaxObjectBytes) return tolvan::cf::CreateObject(underlying_, type, size, flags);
  const size_t carved =
      sizeof(ArenaPrefix) + (size + kObjectAlignment - 1) / kObjectAlignment * kObjectAlignment;
  if (static_cast<size_t>(limit_ - next_) < carved && !StartBlock(carved)) return nullptr;
  unsigned char *at = next_;
  next_ += carved;
  ++carved_;
  Unpoison(at, carved);
  unsigned char *header = at + sizeof(ArenaPrefix);
  const ArenaPrefix prefix = {static_cast<uint32_t>(header - reinterpret_cast<unsigned char *>(block_)),
                              static_cast<uint32_t>(carved)};
  std::memcpy(at, &prefix, sizeof prefix);
  auto *object = new (header) Object;
  object->type = static_cast<uint8_t>(type);
  object->flags = static_cast<uint8_t>(flags | kArenaObject);
  return object;
}

ParseArena *AsParseArena(CFAllocatorRef allocator) noexcept {
  static_assert(std::is_standard_layout_v<ParseArena>);
  if (allocator->context.allocate != ForwardAllocate) return nullptr;
  // The face is the arena's first member.
  return reinterpret_cast<ParseArena *>(const_cast<TolvanCFAllocator *>(allocator));
}

CFAllocatorRef ArenaObjectAllocator(const Object *object) noexcept {
  ArenaPrefix prefix;
  return BlockOf(object, &prefix)->allocator;
}

void FreeArenaObject(Object *object) noexcept {
  ArenaFrees frees;
  frees.Free(object);
}

void ArenaFrees::Free(Object *object) noexcept {
  ArenaPrefix prefix;
  ArenaBlock *block = BlockOf(object, &prefix);
  // Before the count drops: past it another thread may free the block.
  Poison(reinterpret_cast<unsigned char *>(object) - sizeof prefix, prefix.bytes);
  if (block != block_) {
    Flush();
    block_ = block;
  }
  ++count_;
}

void ArenaFrees::Flush() noexcept {
  if (count_ == 0) return;
  ArenaBlock *block = std::exchange(block_, nullptr);
  const uint32_t count = std::exchange(count_, 0);
  if (block->live.fetch_sub(count, std::memory_order_acq_rel) == count) FreeBlock(block);
}

}  // namespace tolvan::cf
