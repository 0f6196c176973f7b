// Arrays: immutable ones keep their values inline after the header (one
// block), mutable ones in a growable buffer.
#include <cstring>

#include "platform/cf/cf_array.h"
#include "platform/cf/callbacks.hpp"
#include "platform/cf/container_handover.hpp"
#include "platform/cf/object.hpp"
#include "platform/cf/parse_arena.hpp"
#include "platform/cf/string.hpp"

using tolvan::cf::Object;

// The header comes first, so an Object pointer casts to the array. values points into the same
// block for immutable arrays and to a separate buffer for mutable ones.
struct TolvanCFArray {
  Object header;
  const CFArrayCallBacks *callbacks;  // null: raw pointers compared by identity
  const void **values;
  CFIndex count;
};

namespace tolvan::cf {
namespace {

// limit is the capacity given to CFArrayCreateMutable. It is a maximum passed to GrowBuffer, not
// preallocated room.
struct MutableArray : TolvanCFArray {
  CFIndex capacity;
  CFIndex limit;  // 0: none
};

const TolvanCFArray *CheckedArray(CFArrayRef array, const char *function) {
  return Checked<TolvanCFArray>(array, kArrayTypeID, function);
}

// The downcast holds because kMutable is set only by CFArrayCreateMutable, which builds a
// MutableArray.
MutableArray *CheckedMutableArray(CFMutableArrayRef array, const char *function) {
  return static_cast<MutableArray *>(CheckedMutable<TolvanCFArray>(array, kArrayTypeID, function));
}

// The standard callbacks are recognised by address. Canonical turns a matching set into that
// address, so a pointer test suffices.
bool IsTypeCallBacks(const CFArrayCallBacks *callbacks) {
  return callbacks == &kCFTypeArrayCallBacks;
}

// Standard callbacks retain with CFRetain. Null callbacks, or no retain callback, keep the raw
// value. A custom retain callback gets the array's allocator, and its result, which may differ
// from the value, is what gets stored.
const void *RetainValue(const TolvanCFArray *array, const void *value) {
  const CFArrayCallBacks *callbacks = array->callbacks;
  if (IsTypeCallBacks(callbacks)) return CFRetain(value);
  if (callbacks == nullptr || callbacks->retain == nullptr) return value;
  return callbacks->retain(AllocatorOf(&array->header), value);
}

void ReleaseValue(const TolvanCFArray *array, const void *value) {
  const CFArrayCallBacks *callbacks = array->callbacks;
  if (IsTypeCallBacks(callbacks)) {
    CFRelease(value);
  } else if (callbacks != nullptr && callbacks->release != nullptr) {
    callbacks->release(AllocatorOf(&array->header), value);
  }
}

// Identical pointers are equal without calling anything. Standard callbacks compare deeply at the
// given depth. With no equal callback, only identity counts.
bool ValuesEqual(const TolvanCFArray *array, const void *a, const void *b, int depth) {
  const CFArrayCallBacks *callbacks = array->callbacks;
  if (a == b) return true;
  if (IsTypeCallBacks(callbacks)) return EqualAtDepth(a, b, depth);
  if (callbacks == nullptr || callbacks->equal == nullptr) return false;
  return callbacks->equal(a, b);
}

// The callbacks to keep: the standard ones by address, custom ones copied
// into the object (at *custom_slot, set by the caller).
bool NeedsCopy(const CFArrayCallBacks *callbacks) {
  return callbacks != nullptr && !SameCallBacks(callbacks, &kCFTypeArrayCallBacks);
}

// Null stays null, which means raw pointers. A set matching the standard one becomes the shared
// constant. A custom set is returned as given, for CreateArrayObject to replace with its own copy.
const CFArrayCallBacks *Canonical(const CFArrayCallBacks *callbacks) {
  if (callbacks == nullptr) return nullptr;
  return NeedsCopy(callbacks) ? callbacks : &kCFTypeArrayCallBacks;
}

// Standard members are released through ReleaseMember, with one ArenaFrees shared by the whole
// loop. Custom members go through the release callback. Only a mutable array owns a separate
// values buffer; an immutable one's values sit inside the object's block and are freed with it.
void FinalizeArray(Object *object) {
  auto *array = reinterpret_cast<TolvanCFArray *>(object);
  if (IsTypeCallBacks(array->callbacks)) {
    ArenaFrees frees;
    for (CFIndex i = 0; i < array->count; ++i) ReleaseMember(array->values[i], frees);
  } else {
    for (CFIndex i = 0; i < array->count; ++i) ReleaseValue(array, array->values[i]);
  }
  if ((object->flags & kMutable) != 0) Deallocate(AllocatorOf(object), array->values);
}

const TolvanCFArray *AsArray(const Object *object) {
  return reinterpret_cast<const TolvanCFArray *>(object);
}

// Counts must match. Each pair is then compared with the first array's callbacks, one level
// deeper.
bool EqualArrays(const Object *a, const Object *b, int depth) {
  const TolvanCFArray *x = AsArray(a), *y = AsArray(b);
  if (x->count != y->count) return false;
  for (CFIndex i = 0; i < x->count; ++i) {
    if (!ValuesEqual(x, x->values[i], y->values[i], depth + 1)) return false;
  }
  return true;
}

// Compares element by element. Canonical ordering is used only when both arrays use the standard
// callbacks; otherwise addresses are compared. A shared prefix is ordered by length: (a, b)
// against (a, b, c) answers -1.
int CompareArrays(const Object *a, const Object *b, int depth) {
  const TolvanCFArray *x = AsArray(a), *y = AsArray(b);
  bool typed = IsTypeCallBacks(x->callbacks) && IsTypeCallBacks(y->callbacks);
  CFIndex common = x->count < y->count ? x->count : y->count;
  for (CFIndex i = 0; i < common; ++i) {
    const void *p = x->values[i], *q = y->values[i];
    int order = typed ? CompareCanonical(p, q, depth + 1) : CompareAddresses(p, q);
    if (order != 0) return order;
  }
  return x->count < y->count ? -1 : x->count > y->count ? 1 : 0;
}

// The hash depends on the count alone, so equal arrays, which always have equal counts, hash
// equally.
CFHashCode HashArray(const Object *object) {
  return MixHash(static_cast<uint64_t>(AsArray(object)->count));
}

// An empty array prints as (). Otherwise each member sits on its own line, indented one level
// deeper, with a comma after every member but the last, and the closing parenthesis is indented at
// the array's depth. Only the last append's result is returned.
bool DescribeArray(const Object *object, StringBuilder &out, int depth) {
  const TolvanCFArray *array = AsArray(object);
  if (array->count == 0) return out.AppendASCII("()");
  out.AppendASCII("(\n");
  for (CFIndex i = 0; i < array->count; ++i) {
    AppendIndent(out, depth + 1);
    DescribeMember(out, array->values[i], IsTypeCallBacks(array->callbacks),
                   array->callbacks != nullptr ? array->callbacks->copyDescription : nullptr,
                   depth + 1);
    out.AppendASCII(i + 1 < array->count ? ",\n" : "\n");
  }
  AppendIndent(out, depth);
  return out.AppendASCII(")");
}

// An object with room for `extra` bytes after the body; custom callbacks
// are copied into the first bytes of that room.
template <typename T>
T *CreateArrayObject(CFAllocatorRef allocator, const CFArrayCallBacks *callbacks, size_t extra,
                     uint8_t flags) {
  // Room for a callback copy is reserved right after T. SizeFor combines it with the extra bytes
  // and reports overflow. The callbacks pointer is then redirected to that copy, so custom
  // callbacks live as long as the array regardless of the caller's struct.
  size_t callback_bytes = NeedsCopy(callbacks) ? sizeof(CFArrayCallBacks) : 0;
  size_t size;
  if (!SizeFor(sizeof(T) + callback_bytes, extra, 1, &size)) return nullptr;
  T *array = Create<T>(allocator, kArrayTypeID, size, flags);
  if (array == nullptr) return nullptr;
  array->count = 0;
  array->callbacks = Canonical(callbacks);
  if (callback_bytes != 0) {
    auto *copy = reinterpret_cast<CFArrayCallBacks *>(reinterpret_cast<unsigned char *>(array) +
                                                      sizeof(T));
    *copy = *callbacks;
    array->callbacks = copy;
  }
  return array;
}

// taking: the values' references are handed over, not retained.
CFArrayRef CreateImmutable(CFAllocatorRef allocator, const void **values, CFIndex count,
                           const CFArrayCallBacks *callbacks, bool taking = false) {
  // A negative count, or a byte size that SizeFor rejects, answers null.
  size_t value_bytes;
  if (count < 0 || !SizeFor(0, static_cast<size_t>(count), sizeof(void *), &value_bytes)) {
    return nullptr;
  }
  auto *array = CreateArrayObject<TolvanCFArray>(allocator, callbacks, value_bytes, 0);
  if (array == nullptr) return nullptr;
  // Recomputed the same way as in CreateArrayObject, so the values start after any copied
  // callbacks: at sizeof(TolvanCFArray) plus sizeof(CFArrayCallBacks) when custom ones were
  // copied.
  size_t callback_bytes = NeedsCopy(callbacks) ? sizeof(CFArrayCallBacks) : 0;
  array->values = reinterpret_cast<const void **>(reinterpret_cast<unsigned char *>(array) +
                                                  sizeof(TolvanCFArray) + callback_bytes);
  if (taking) {
    if (count != 0) std::memcpy(array->values, values, static_cast<size_t>(count) * sizeof(void *));
  } else {
    for (CFIndex i = 0; i < count; ++i) array->values[i] = RetainValue(array, values[i]);
  }
  array->count = count;
  return array;
}

// count plus extra overflowing CFIndex answers false. Otherwise GrowBuffer enlarges values and
// capacity, bounded by limit (0: none).
bool Reserve(MutableArray *array, CFIndex extra) {
  CFIndex needed;
  if (__builtin_add_overflow(array->count, extra, &needed)) return false;
  return GrowBuffer(&array->header, &array->values, &array->capacity,
                    static_cast<uint64_t>(needed), static_cast<uint64_t>(array->limit), 4);
}

}  // namespace

const Class kArrayClass = {"CFArray", FinalizeArray, EqualArrays, CompareArrays, HashArray,
                           DescribeArray};

}  // namespace tolvan::cf

using namespace tolvan::cf;

// Their address is what IsTypeCallBacks and Canonical test against.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, RetainType, ReleaseType, CopyTypeDescription,
                                                EqualTypes};

CFTypeID CFArrayGetTypeID(void) { return kArrayTypeID; }

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void **values, CFIndex numValues,
                         const CFArrayCallBacks *callBacks) {
  // A negative count, or a null buffer with values to read, is fatal rather than a null result.
  if (numValues < 0 || (values == nullptr && numValues > 0)) {
    Fatal("CFArrayCreate", "bad value buffer");
  }
  return CreateImmutable(allocator, values, numValues, callBacks);
}

// Takes over the callers' references. If creation fails they are released here, so the caller
// gives them up either way.
CFArrayRef tolvan::cf::CreateArrayTakingValues(CFAllocatorRef allocator, const void **values,
                                               CFIndex count) {
  CFArrayRef array = CreateImmutable(allocator, values, count, &kCFTypeArrayCallBacks, true);
  if (array == nullptr) {
    for (CFIndex i = 0; i < count; ++i) CFRelease(values[i]);
  }
  return array;
}

// An immutable array on the same resolved allocator is shared by retaining it. Otherwise a new
// immutable array is built. If the callbacks point at the source's inner copy, they are copied
// again into the new object.
CFArrayRef CFArrayCreateCopy(CFAllocatorRef allocator, CFArrayRef theArray) {
  const TolvanCFArray *array = CheckedArray(theArray, "CFArrayCreateCopy");
  if ((array->header.flags & kMutable) == 0 &&
      AllocatorOf(&array->header) == ResolveAllocator(allocator)) {
    return static_cast<CFArrayRef>(CFRetain(theArray));
  }
  return CreateImmutable(allocator, array->values, array->count, array->callbacks);
}

// The capacity becomes the limit. No buffer exists until the first insertion grows one.
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks *callBacks) {
  if (capacity < 0) Fatal("CFArrayCreateMutable", "negative capacity");
  auto *array = CreateArrayObject<MutableArray>(allocator, callBacks, 0, kMutable);
  if (array == nullptr) return nullptr;
  array->values = nullptr;
  array->capacity = 0;
  array->limit = capacity;
  return array;
}

// The capacity must be 0 (no limit) or at least the source's count. If appending fails, the
// half-built copy is released and null returned.
CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef allocator, CFIndex capacity,
                                           CFArrayRef theArray) {
  const TolvanCFArray *source = CheckedArray(theArray, "CFArrayCreateMutableCopy");
  if (capacity != 0 && capacity < source->count) {
    Fatal("CFArrayCreateMutableCopy", "capacity below the count of the array");
  }
  CFMutableArrayRef copy = CFArrayCreateMutable(allocator, capacity, source->callbacks);
  if (copy == nullptr) return nullptr;
  if (!CFArrayAppendArray(copy, theArray, CFRangeMake(0, source->count))) {
    CFRelease(copy);
    return nullptr;
  }
  return copy;
}

CFIndex CFArrayGetCount(CFArrayRef theArray) { return CheckedArray(theArray, "CFArrayGetCount")->count; }

const void *CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  const TolvanCFArray *array = CheckedArray(theArray, "CFArrayGetValueAtIndex");
  if (idx < 0 || idx >= array->count) Fatal("CFArrayGetValueAtIndex", "index out of bounds");
  return array->values[idx];
}

// An empty range returns before the buffer check, so a null buffer is allowed then.
void CFArrayGetValues(CFArrayRef theArray, CFRange range, const void **values) {
  const TolvanCFArray *array = CheckedArray(theArray, "CFArrayGetValues");
  CheckRange(range, array->count, "CFArrayGetValues");
  if (range.length == 0) return;
  if (values == nullptr) Fatal("CFArrayGetValues", "null buffer");
  std::memcpy(values, array->values + range.location,
              static_cast<size_t>(range.length) * sizeof(void *));
}

// A linear search in order. Without an equal callback, only the identical pointer matches.
CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef theArray, CFRange range, const void *value) {
  const TolvanCFArray *array = CheckedArray(theArray, "CFArrayGetFirstIndexOfValue");
  CheckRange(range, array->count, "CFArrayGetFirstIndexOfValue");
  for (CFIndex i = range.location; i < range.location + range.length; ++i) {
    if (ValuesEqual(array, array->values[i], value, 0)) return i;
  }
  return kCFNotFound;
}

Boolean CFArrayContainsValue(CFArrayRef theArray, CFRange range, const void *value) {
  return CFArrayGetFirstIndexOfValue(theArray, range, value) != kCFNotFound;
}

void CFArrayApplyFunction(CFArrayRef theArray, CFRange range, CFArrayApplierFunction applier,
                          void *context) {
  const TolvanCFArray *array = CheckedArray(theArray, "CFArrayApplyFunction");
  CheckRange(range, array->count, "CFArrayApplyFunction");
  if (applier == nullptr) Fatal("CFArrayApplyFunction", "null function");
  for (CFIndex i = range.location; i < range.location + range.length; ++i) {
    applier(array->values[i], context);
  }
}

// Room is reserved before the tail moves. For count 3 and idx 1, two pointers shift right by one.
// idx equal to count appends.
Boolean CFArrayInsertValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void *value) {
  MutableArray *array = CheckedMutableArray(theArray, "CFArrayInsertValueAtIndex");
  if (idx < 0 || idx > array->count) Fatal("CFArrayInsertValueAtIndex", "index out of bounds");
  if (!Reserve(array, 1)) return false;
  std::memmove(array->values + idx + 1, array->values + idx,
               static_cast<size_t>(array->count - idx) * sizeof(void *));
  array->values[idx] = RetainValue(array, value);
  ++array->count;
  return true;
}

Boolean CFArrayAppendValue(CFMutableArrayRef theArray, const void *value) {
  MutableArray *array = CheckedMutableArray(theArray, "CFArrayAppendValue");
  if (!Reserve(array, 1)) return false;
  array->values[array->count++] = RetainValue(array, value);
  return true;
}

Boolean CFArrayAppendArray(CFMutableArrayRef theArray, CFArrayRef otherArray, CFRange otherRange) {
  MutableArray *array = CheckedMutableArray(theArray, "CFArrayAppendArray");
  const TolvanCFArray *other = CheckedArray(otherArray, "CFArrayAppendArray");
  CheckRange(otherRange, other->count, "CFArrayAppendArray");
  // Growing may move values, which is why the loop below reads the source only afterwards.
  if (!Reserve(array, otherRange.length)) return false;
  // Read the source only after growing: it may be this very array.
  for (CFIndex i = 0; i < otherRange.length; ++i) {
    const void *value = other->values[otherRange.location + i];
    array->values[array->count++] = RetainValue(array, value);
  }
  return true;
}

void CFArraySetValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void *value) {
  MutableArray *array = CheckedMutableArray(theArray, "CFArraySetValueAtIndex");
  if (idx < 0 || idx >= array->count) Fatal("CFArraySetValueAtIndex", "index out of bounds");
  const void *old = array->values[idx];
  // The new value is retained before the old one is released. When both are the same object,
  // releasing first could free it.
  array->values[idx] = RetainValue(array, value);
  ReleaseValue(array, old);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx) {
  MutableArray *array = CheckedMutableArray(theArray, "CFArrayRemoveValueAtIndex");
  if (idx < 0 || idx >= array->count) Fatal("CFArrayRemoveValueAtIndex", "index out of bounds");
  const void *old = array->values[idx];
  // The gap is closed and the count lowered before the release runs, so any code a release
  // callback runs sees a consistent array.
  std::memmove(array->values + idx, array->values + idx + 1,
               static_cast<size_t>(array->count - idx - 1) * sizeof(void *));
  --array->count;
  ReleaseValue(array, old);
}

void CFArrayRemoveAllValues(CFMutableArrayRef theArray) {
  MutableArray *array = CheckedMutableArray(theArray, "CFArrayRemoveAllValues");
  // Releasing can run code that looks at the array: empty it first.
  CFIndex count = array->count;
  const void **values = array->values;
  array->values = nullptr;
  array->count = 0;
  array->capacity = 0;
  // The saved buffer is released and freed after the array is already empty. With capacity 0, the
  // next insertion grows a fresh buffer.
  for (CFIndex i = 0; i < count; ++i) ReleaseValue(array, values[i]);
  Deallocate(AllocatorOf(&array->header), values);
}
