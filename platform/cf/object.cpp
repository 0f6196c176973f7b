// The runtime: reference counting, the class table, and the operations
// every object supports (type ids, equality, hashing, descriptions).
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>

#include "platform/cf/cf_string.h"
#include "platform/cf/object.hpp"
#include "platform/cf/parse_arena.hpp"
#include "platform/cf/string.hpp"

namespace tolvan::cf {
namespace {

// Slot i holds the class of type id i. Built-in classes are fixed; others
// are added once at run time and never removed.
std::atomic<const Class *> registered_classes[kMaxTypeID + 1];
// RegisterClass hands out ids upward from the first id after the built-in ones.
std::atomic<CFTypeID> next_type_id{kFirstRegisteredTypeID};

// Indexed by type id: releasing an object looks its class up each time.
constexpr const Class *kBuiltinClasses[] = {
    nullptr,       &kAllocatorClass, &kStringClass, &kNumberClass,     &kBooleanClass,
    &kDateClass,   &kDataClass,      &kArrayClass,  &kDictionaryClass,
};
// The built-in table covers exactly the ids below kFirstRegisteredTypeID, so built-in and
// registered slots never overlap.
static_assert(std::size(kBuiltinClasses) == kFirstRegisteredTypeID);

// Id 0 maps to null, so an object of type 0 is treated as unknown.
const Class *BuiltinClass(CFTypeID type) {
  return type < std::size(kBuiltinClasses) ? kBuiltinClasses[type] : nullptr;
}

// A missing class ends the program, so callers may use the returned reference unchecked.
const Class &ClassOfObject(const Object *object, const char *function) {
  const Class *cls = ClassOf(object->type);
  if (cls == nullptr) Fatal(function, "not a property-list object");
  return *cls;
}

// Only null is rejected here; unknown types are caught later through ClassOfObject.
const Object *CheckedObject(CFTypeRef ref, const char *function) {
  if (ref == nullptr) Fatal(function, "null reference");
  return Header(ref);
}

// True when the reference dropped was the last: the caller destroys the
// object. The last reference needs no locked read-modify-write: no other
// thread holds one with which to retain the object meanwhile, and the
// acquire load pairs with the releasing decrements of earlier holders.
// Freeing a parsed document releases each leaf this way.
bool DropReference(Object *object) {
  if (object->refs.load(std::memory_order_acquire) == 1) return true;
  uint32_t before = object->refs.fetch_sub(1, std::memory_order_acq_rel);
  // A count of zero before the decrement means an earlier release already reached zero.
  if (before == 0) Fatal("CFRelease", "object released too many times");
  return before == 1;
}

void Finalize(Object *object) {
  const Class &cls = ClassOfObject(object, "CFRelease");
  if (cls.finalize != nullptr) cls.finalize(object);
}

}  // namespace

// Writes "function: message" to stderr and aborts; it never returns.
void Fatal(const char *function, const char *message) {
  std::fprintf(stderr, "%s: %s\n", function, message);
  std::abort();
}

void FatalWrongType(const char *function, CFTypeRef object, CFTypeID expected) {
  const Class *got = ClassOf(Header(object)->type);
  const Class *wanted = ClassOf(expected);
  std::fprintf(stderr, "%s: expected a %s, got %s %p\n", function,
               wanted != nullptr ? wanted->name : "known type",
               got != nullptr ? got->name : "an unknown object", object);
  std::abort();
}

// The relaxed fetch_add only has to make ids unique. The release store pairs with the acquire load
// in ClassOf, so a thread that finds the pointer also sees the class it points to. Ids past
// kMaxTypeID stop the program.
CFTypeID RegisterClass(const Class *cls) {
  CFTypeID type = next_type_id.fetch_add(1, std::memory_order_relaxed);
  if (type > kMaxTypeID) Fatal("RegisterClass", "too many object types");
  registered_classes[type].store(cls, std::memory_order_release);
  return type;
}

// Built-in ids are answered from the constant table; a registered slot reads null until
// RegisterClass fills it.
const Class *ClassOf(CFTypeID type) {
  if (const Class *builtin = BuiltinClass(type)) return builtin;
  if (type > kMaxTypeID) return nullptr;
  return registered_classes[type].load(std::memory_order_acquire);
}

// Identity is checked first, then type; a class without equal counts only identical references as
// equal. Past kMaxRecursionDepth, nested values are reported unequal instead of recursing further.
bool EqualAtDepth(CFTypeRef a, CFTypeRef b, int depth) {
  if (a == b) return true;
  const Object *x = Header(a);
  const Object *y = Header(b);
  if (x->type != y->type) return false;
  const Class &cls = ClassOfObject(x, "CFEqual");
  if (cls.equal == nullptr) return false;
  if (depth > kMaxRecursionDepth) return false;
  return cls.equal(x, y, depth);
}

// Past the depth limit "..." stands for the rest; a class without describe is written as "<name
// address>".
bool DescribeInto(CFTypeRef object, StringBuilder &out, int depth) {
  const Object *header = Header(object);
  const Class &cls = ClassOfObject(header, "CFCopyDescription");
  if (depth > kMaxRecursionDepth) return out.AppendASCII("...");
  if (cls.describe != nullptr) return cls.describe(header, out, depth);
  char text[96];
  int length = std::snprintf(text, sizeof text, "<%s %p>", cls.name, object);
  return out.AppendLatin1(reinterpret_cast<const unsigned char *>(text), length);
}

// Orders by type id first, then by the class comparison. When that gives 0 for objects its equal
// calls different, or when there is no comparison or the depth is too great, address order
// separates them; std::less gives a total order even over unrelated pointers.
int CompareCanonical(CFTypeRef a, CFTypeRef b, int depth) {
  if (a == b) return 0;
  const Object *x = Header(a);
  const Object *y = Header(b);
  if (x->type != y->type) return x->type < y->type ? -1 : 1;
  const Class &cls = ClassOfObject(x, "CFDictionary");
  if (cls.compare != nullptr && depth <= kMaxRecursionDepth) {
    int order = cls.compare(x, y, depth);
    if (order != 0) return order;
    if (cls.equal != nullptr && cls.equal(x, y, depth)) return 0;
  }
  return std::less<const void *>()(a, b) ? -1 : 1;
}

void DestroyObject(Object *object) {
  Finalize(object);
  FreeObjectMemory(object);
}

// Works as CFRelease does for members of a parsed document: the finalizer still runs, but arena
// objects are handed to frees instead of being freed one by one.
void ReleaseMember(CFTypeRef object, ArenaFrees &frees) {
  const Object *header = CheckedObject(object, "CFRelease");
  if ((header->flags & kImmortal) != 0) return;
  Object *mutable_header = MutableHeader(object);
  if (!DropReference(mutable_header)) return;
  Finalize(mutable_header);
  if ((header->flags & kArenaObject) != 0) {
    frees.Free(mutable_header);
  } else {
    FreeObjectMemory(mutable_header);
  }
}

}  // namespace tolvan::cf

using namespace tolvan::cf;

// Immortal objects are never counted, so retaining or releasing the shared small integers changes
// nothing.
CFTypeRef CFRetain(CFTypeRef object) {
  const Object *header = CheckedObject(object, "CFRetain");
  if ((header->flags & kImmortal) == 0) {
    uint32_t before = MutableHeader(object)->refs.fetch_add(1, std::memory_order_relaxed);
    // A count that wrapped would free the object under its holders.
    if (before >= UINT32_MAX - 1) Fatal("CFRetain", "reference count overflow");
  }
  return object;
}

void CFRelease(CFTypeRef object) {
  const Object *header = CheckedObject(object, "CFRelease");
  if ((header->flags & kImmortal) != 0) return;
  Object *mutable_header = MutableHeader(object);
  if (DropReference(mutable_header)) DestroyObject(mutable_header);
}

// Immortal objects report LONG_MAX.
CFIndex CFGetRetainCount(CFTypeRef object) {
  const Object *header = CheckedObject(object, "CFGetRetainCount");
  if ((header->flags & kImmortal) != 0) return LONG_MAX;
  return static_cast<CFIndex>(header->refs.load(std::memory_order_relaxed));
}

CFTypeID CFGetTypeID(CFTypeRef object) { return CheckedObject(object, "CFGetTypeID")->type; }

CFAllocatorRef CFGetAllocator(CFTypeRef object) {
  return AllocatorOf(CheckedObject(object, "CFGetAllocator"));
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  CheckedObject(a, "CFEqual");
  CheckedObject(b, "CFEqual");
  return EqualAtDepth(a, b, 0);
}

// Without a class hash, the object's address is hashed.
CFHashCode CFHash(CFTypeRef object) {
  const Object *header = CheckedObject(object, "CFHash");
  const Class &cls = ClassOfObject(header, "CFHash");
  if (cls.hash != nullptr) return cls.hash(header);
  return MixHash(reinterpret_cast<uintptr_t>(object));
}

// A string's description is a copy of itself; other objects are described by DescribeInto and
// copied out of the builder.
CFStringRef CFCopyDescription(CFTypeRef object) {
  CheckedObject(object, "CFCopyDescription");
  if (CFGetTypeID(object) == kStringTypeID) {
    return CFStringCreateCopy(kCFAllocatorDefault, static_cast<CFStringRef>(object));
  }
  StringBuilder out(kCFAllocatorDefault);
  DescribeInto(object, out, 0);
  return out.Copy();
}

// Null for an id with no class.
CFStringRef CFCopyTypeIDDescription(CFTypeID type_id) {
  const Class *cls = ClassOf(type_id);
  if (cls == nullptr) return nullptr;
  return CFStringCreateWithCString(kCFAllocatorDefault, cls->name, kCFStringEncodingASCII);
}
