// Allocators: the system allocator (malloc), the null allocator, allocators
// built from callbacks, and the process-wide default.
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/cf/allocator.hpp"
#include "platform/cf/cf_string.h"
#include "platform/cf/object.hpp"
#include "platform/cf/parse_arena.hpp"
#include "platform/cf/string.hpp"

using tolvan::cf::Object;

namespace tolvan::cf {
namespace {

// Callbacks for the malloc context. They ignore the option flags and the info pointer, so a call
// through the context and the IsSystemAllocator fast path reach the same C heap.
void *MallocAllocate(CFIndex size, CFOptionFlags, void *) { return std::malloc(size); }
void *MallocReallocate(void *block, CFIndex size, CFOptionFlags, void *) {
  return std::realloc(block, size);
}
void MallocDeallocate(void *block, void *) { std::free(block); }

// Callbacks for the null allocator. Every allocation or reallocation answers null and deallocation
// does nothing, so no block ever comes from this allocator.
void *NullAllocate(CFIndex, CFOptionFlags, void *) { return nullptr; }
void *NullReallocate(void *, CFIndex, CFOptionFlags, void *) { return nullptr; }
void NullDeallocate(void *, void *) {}

// No info, retain or release callback, so nothing is retained or released for the info pointer of
// these built-in contexts.
constexpr CFAllocatorContext kMallocContext = {
    0, nullptr, nullptr, nullptr, nullptr, MallocAllocate, MallocReallocate, MallocDeallocate,
    nullptr};
constexpr CFAllocatorContext kNullContext = {
    0, nullptr, nullptr, nullptr, nullptr, NullAllocate, NullReallocate, NullDeallocate, nullptr};

// The system and malloc allocators share one malloc context but are distinct objects, and
// IsSystemAllocator treats both as the fast path. Each of the three static objects carries
// kImmortal in its header flags.
TolvanCFAllocator system_allocator = {{{1}, kAllocatorTypeID, kImmortal, 0}, kMallocContext};
TolvanCFAllocator malloc_allocator = {{{1}, kAllocatorTypeID, kImmortal, 0}, kMallocContext};
TolvanCFAllocator null_allocator = {{{1}, kAllocatorTypeID, kImmortal, 0}, kNullContext};

// Null means the system allocator, so that the common case needs no load of
// a shared pointer beyond this one.
std::atomic<CFAllocatorRef> default_allocator{nullptr};

// Runs when a created allocator is finalized. It hands the info pointer to the context's release
// callback, which pairs with the retain callback that CFAllocatorCreate applied to it.
void FinalizeAllocator(Object *object) {
  auto *allocator = reinterpret_cast<TolvanCFAllocator *>(object);
  if (allocator->context.release != nullptr) allocator->context.release(allocator->context.info);
}

// The description holds only the object's address inside the CFAllocator angle-bracket form; the
// depth argument is unused.
bool DescribeAllocator(const Object *object, StringBuilder &out, int) {
  char text[64];
  int length = std::snprintf(text, sizeof text, "<CFAllocator %p>",
                             static_cast<const void *>(object));
  return out.AppendLatin1(reinterpret_cast<const unsigned char *>(text), length);
}

}  // namespace

// Allocators supply only the finalize and describe slots; the equal, compare and hash slots are
// null.
const Class kAllocatorClass = {"CFAllocator", FinalizeAllocator, nullptr, nullptr, nullptr,
                               DescribeAllocator};

// A non-null allocator is type-checked and returned unchanged. Null reads the process-wide
// default, and a null default means the system allocator. The acquire load pairs with the acq_rel
// exchange in CFAllocatorSetDefault, so an allocator stored there is seen fully.
CFAllocatorRef ResolveAllocator(CFAllocatorRef allocator) {
  if (allocator != nullptr) {
    Checked<TolvanCFAllocator>(allocator, kAllocatorTypeID, "CFAllocator");
    return allocator;
  }
  CFAllocatorRef current = default_allocator.load(std::memory_order_acquire);
  return current != nullptr ? current : &system_allocator;
}

bool IsSystemAllocator(CFAllocatorRef allocator) {
  return allocator == &system_allocator || allocator == &malloc_allocator;
}

// Zero bytes, or more than PTRDIFF_MAX, answers null. The cap keeps the size representable as the
// signed CFIndex handed to context callbacks.
void *Allocate(CFAllocatorRef allocator, size_t size) noexcept {
  if (size == 0 || size > static_cast<size_t>(PTRDIFF_MAX)) return nullptr;
  if (IsSystemAllocator(allocator)) return std::malloc(size);
  const CFAllocatorContext &context = allocator->context;
  return context.allocate(static_cast<CFIndex>(size), 0, context.info);
}

// A null block becomes a fresh allocation. A zero or oversized new size answers null and leaves
// the block untouched. Without a reallocate callback, the block is moved by allocate, copy and
// deallocate, copying the smaller size: old 16, new 8 copies 8 bytes. If that allocation fails,
// the old block stays valid.
void *Reallocate(CFAllocatorRef allocator, void *block, size_t old_size, size_t new_size) noexcept {
  if (block == nullptr) return Allocate(allocator, new_size);
  if (new_size == 0 || new_size > static_cast<size_t>(PTRDIFF_MAX)) return nullptr;
  if (IsSystemAllocator(allocator)) return std::realloc(block, new_size);
  const CFAllocatorContext &context = allocator->context;
  if (context.reallocate != nullptr) {
    return context.reallocate(block, static_cast<CFIndex>(new_size), 0, context.info);
  }
  void *moved = context.allocate(static_cast<CFIndex>(new_size), 0, context.info);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, old_size < new_size ? old_size : new_size);
  context.deallocate(block, context.info);
  return moved;
}

void Deallocate(CFAllocatorRef allocator, void *block) noexcept {
  if (block == nullptr) return;
  if (IsSystemAllocator(allocator)) {
    std::free(block);
    return;
  }
  allocator->context.deallocate(block, allocator->context.info);
}

// The header flags say where the object's memory came from. With neither flag it came from malloc.
// An arena object asks its arena. A prefixed object finds its allocator stored in the
// pointer-sized slot just before it, where CreateObject wrote it.
CFAllocatorRef AllocatorOf(const Object *object) {
  if ((object->flags & (kAllocatorPrefix | kArenaObject)) == 0) return &system_allocator;
  if ((object->flags & kArenaObject) != 0) return ArenaObjectAllocator(object);
  return reinterpret_cast<const CFAllocatorRef *>(object)[-1];
}

// The system allocator gets a bare block. A parse arena builds the object itself. Any other
// allocator gets size plus one pointer, with the allocator stored at the front and the object
// placed after it.
Object *CreateObject(CFAllocatorRef allocator, CFTypeID type, size_t size, uint8_t flags) {
  CFAllocatorRef resolved = ResolveAllocator(allocator);
  unsigned char *block;
  if (IsSystemAllocator(resolved)) {
    block = static_cast<unsigned char *>(Allocate(resolved, size));
  } else {
    if (ParseArena *arena = AsParseArena(resolved)) return arena->CreateObject(type, size, flags);
    size_t prefixed;
    if (!SizeFor(size, 1, sizeof(CFAllocatorRef), &prefixed)) return nullptr;
    block = static_cast<unsigned char *>(Allocate(resolved, prefixed));
    if (block != nullptr) {
      // Retained only once the block exists, so the object keeps its allocator alive;
      // FreeObjectMemory releases it.
      CFRetain(resolved);
      std::memcpy(block, &resolved, sizeof resolved);
      block += sizeof resolved;
      flags |= kAllocatorPrefix;
    }
  }
  if (block == nullptr) return nullptr;
  auto *object = new (block) Object;
  object->type = static_cast<uint8_t>(type);
  object->flags = flags;
  return object;
}

// Called by the runtime once the last reference is gone and the object's
// class has released what it held.
void FreeObjectMemory(Object *object) {
  // Mirrors CreateObject's three layouts. For a prefixed object the block starts one pointer
  // before the object. The allocator is released only after Deallocate, because Deallocate still
  // calls through its context.
  if ((object->flags & (kAllocatorPrefix | kArenaObject)) == 0) {
    std::free(object);
    return;
  }
  if ((object->flags & kArenaObject) != 0) {
    FreeArenaObject(object);
    return;
  }
  CFAllocatorRef allocator = AllocatorOf(object);
  Deallocate(allocator, reinterpret_cast<unsigned char *>(object) - sizeof allocator);
  CFRelease(allocator);
}

}  // namespace tolvan::cf

using namespace tolvan::cf;

const CFAllocatorRef kCFAllocatorSystemDefault = &system_allocator;
const CFAllocatorRef kCFAllocatorMalloc = &malloc_allocator;
const CFAllocatorRef kCFAllocatorNull = &null_allocator;

CFTypeID CFAllocatorGetTypeID(void) { return kAllocatorTypeID; }

// Both allocate and deallocate are required, or the call is fatal. The new allocator object itself
// comes from the allocator argument, and null means the default. When the context has a retain
// callback, its result replaces info and is later released by FinalizeAllocator.
CFAllocatorRef CFAllocatorCreate(CFAllocatorRef allocator, CFAllocatorContext *context) {
  if (context == nullptr || context->allocate == nullptr || context->deallocate == nullptr) {
    Fatal("CFAllocatorCreate", "the context needs allocate and deallocate callbacks");
  }
  auto *created = Create<TolvanCFAllocator>(allocator, kAllocatorTypeID, sizeof(TolvanCFAllocator));
  if (created == nullptr) return nullptr;
  created->context = *context;
  if (context->retain != nullptr) {
    created->context.info = const_cast<void *>(context->retain(context->info));
  }
  return created;
}

CFAllocatorRef CFAllocatorGetDefault(void) { return ResolveAllocator(nullptr); }

// Process-wide, unlike a per-thread default: the library starts no threads,
// and tests replace it around single-threaded code.
void CFAllocatorSetDefault(CFAllocatorRef allocator) {
  // The system allocator is stored as null, so ResolveAllocator falls back to it without a
  // reference. Other allocators are retained before the exchange and the previous one is released
  // after it. Setting the current default again is therefore retain then release, and its count
  // never drops to zero in between. Passing null also restores the system allocator.
  if (allocator != nullptr) {
    Checked<TolvanCFAllocator>(allocator, kAllocatorTypeID, "CFAllocatorSetDefault");
    if (allocator == &system_allocator) allocator = nullptr;
    else CFRetain(allocator);
  }
  CFAllocatorRef previous = default_allocator.exchange(allocator, std::memory_order_acq_rel);
  if (previous != nullptr) CFRelease(previous);
}

// A size of zero or less answers null, and the hint flags are ignored.
void *CFAllocatorAllocate(CFAllocatorRef allocator, CFIndex size, CFOptionFlags) {
  if (size <= 0) return nullptr;
  return Allocate(ResolveAllocator(allocator), static_cast<size_t>(size));
}

// Unlike the internal Reallocate, a size of zero or less frees the block. A context without
// reallocate answers null, because the old size needed for the copy fallback is unknown here.
void *CFAllocatorReallocate(CFAllocatorRef allocator, void *ptr, CFIndex newsize, CFOptionFlags) {
  CFAllocatorRef resolved = ResolveAllocator(allocator);
  if (ptr == nullptr) return newsize > 0 ? Allocate(resolved, static_cast<size_t>(newsize)) : nullptr;
  if (newsize <= 0) {
    Deallocate(resolved, ptr);
    return nullptr;
  }
  if (IsSystemAllocator(resolved)) return std::realloc(ptr, static_cast<size_t>(newsize));
  const CFAllocatorContext &context = resolved->context;
  if (context.reallocate == nullptr) return nullptr;
  return context.reallocate(ptr, newsize, 0, context.info);
}

void CFAllocatorDeallocate(CFAllocatorRef allocator, void *ptr) {
  Deallocate(ResolveAllocator(allocator), ptr);
}
