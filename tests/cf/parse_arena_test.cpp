// The parse arena as callers meet it: objects of one parse that outlive it,
// die alone, in any order and on any thread, and give every block back to
// the caller's allocator; a failed parse gives back everything at once.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/cf/parse_arena.hpp"
#include "tests/cf/property_list_values.hpp"

namespace tolvan::test {
namespace {

// An allocator that counts what it has handed out and not had back.
struct Counts {
  // Number of blocks handed out and not yet freed.
  std::atomic<long> blocks{0};
  // Requested bytes still live, not counting the size prefix.
  std::atomic<long> bytes{0};
  // Total calls to allocate and reallocate. This count only ever grows, so it measures allocation
  // traffic rather than what is live.
  std::atomic<long> allocations{0};
};

// Each block carries its requested size in this prefix so that deallocation can subtract the right
// byte count.
constexpr size_t kSizeField = 16;  // keeps the caller's block 16-byte aligned

// Allocates the prefix plus the request, writes the size into the prefix and returns the address
// just past it. For example, size 100 mallocs 116 bytes and adds 100 to bytes.
void *CountingAllocate(CFIndex size, CFOptionFlags, void *info) {
  auto *counts = static_cast<Counts *>(info);
  auto *block = static_cast<unsigned char *>(std::malloc(kSizeField + static_cast<size_t>(size)));
  // On failure no counter changes.
  if (block == nullptr) return nullptr;
  *reinterpret_cast<size_t *>(block) = static_cast<size_t>(size);
  ++counts->blocks;
  ++counts->allocations;
  counts->bytes += size;
  return block + kSizeField;
}

// The prefix moves along with the block. blocks stays the same because one block replaces another,
// while bytes changes by the difference: going from 100 to 300 adds 200.
void *CountingReallocate(void *memory, CFIndex size, CFOptionFlags, void *info) {
  auto *counts = static_cast<Counts *>(info);
  unsigned char *block = static_cast<unsigned char *>(memory) - kSizeField;
  const size_t old_size = *reinterpret_cast<size_t *>(block);
  auto *moved = static_cast<unsigned char *>(std::realloc(block, kSizeField + static_cast<size_t>(size)));
  // If realloc fails, the old block is still valid and its counts stay as they were.
  if (moved == nullptr) return nullptr;
  *reinterpret_cast<size_t *>(moved) = static_cast<size_t>(size);
  ++counts->allocations;
  counts->bytes += size - static_cast<long>(old_size);
  return moved + kSizeField;
}

// Reads the size back from the prefix, so every byte added at allocation or reallocation is
// removed here.
void CountingDeallocate(void *memory, void *info) {
  auto *counts = static_cast<Counts *>(info);
  unsigned char *block = static_cast<unsigned char *>(memory) - kSizeField;
  --counts->blocks;
  counts->bytes -= static_cast<long>(*reinterpret_cast<size_t *>(block));
  std::free(block);
}

CFRef<CFAllocatorRef> CountingAllocator(Counts *counts) {
  // The fields are version 0, info pointing at counts, no retain, release or description
  // callbacks, the three counting functions, and no preferred-size callback.
  CFAllocatorContext context = {0,       counts,  nullptr, nullptr, nullptr, CountingAllocate,
                                CountingReallocate, CountingDeallocate, nullptr};
  // The allocator object itself comes from the system default, so its own storage is never
  // counted.
  return CFRef<CFAllocatorRef>::Adopt(CFAllocatorCreate(kCFAllocatorSystemDefault, &context));
}

// Members of every type, enough to fill several blocks, and one string too
// large for a block's share.
std::vector<Value> Members(size_t count) {
  // Cycles through six kinds of value by i % 6. With kMembers = 3000 plus the long string, the
  // array has 3001 members.
  std::vector<Value> members;
  for (size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 6) {
      case 0: members.push_back(Str("leaf " + n)); break;
      case 1: members.push_back(Int(1000 + static_cast<int64_t>(i))); break;
      case 2: members.push_back(Real(static_cast<double>(i) + 0.5)); break;
      case 3: members.push_back(DateAtUnix(static_cast<double>(i))); break;
      case 4: members.push_back(Bytes("bytes " + n)); break;
      case 5: members.push_back(Dict({{"k" + n, Str("v")}, {"z", Str("\xC3\xA9" + n)}})); break;
    }
  }
  members.push_back(Str(std::string(2 * cf::kArenaMaxObjectBytes, 'x')));
  return members;
}

// A parsed array, and each of its members held on its own.
struct Parsed {
  // root and each entry in members hold one reference apiece, and the test releases each of them
  // itself.
  CFTypeRef root = nullptr;        // owned
  std::vector<CFTypeRef> members;  // owned
};

Parsed ParseMembers(CFAllocatorRef allocator, const std::string &document) {
  auto data = DataOf(document);
  CFTypeRef root = CFPropertyListCreateFromXMLData(allocator, data.get(), kCFPropertyListImmutable,
                                                   nullptr);
  Parsed parsed;
  // A failed parse returns an empty Parsed, and the callers' size assertions then fail.
  if (root == nullptr) return parsed;
  parsed.root = root;
  const auto array = static_cast<CFArrayRef>(root);
  for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
    // The retain lets each member outlive the array that holds it.
    parsed.members.push_back(CFRetain(CFArrayGetValueAtIndex(array, i)));
  }
  return parsed;
}

constexpr size_t kMembers = 3000;

// The members' indices, and count itself for the array: the array first.
std::vector<size_t> ArrayFirst(size_t count) {
  std::vector<size_t> indices(count + 1);
  indices[0] = count;
  for (size_t i = 0; i < count; ++i) indices[i + 1] = i;
  return indices;
}

TEST(ParseArena, ObjectsOutliveTheParseAndDieAloneInAnyOrder) {
  const std::vector<Value> expected = Members(kMembers);
  const std::string document = Write(ArrayOf(expected).get());
  const struct {
    const char *name;
    std::vector<size_t> (*order)(size_t count);
  } kOrders[] = {
      {"the array, then the members as parsed", ArrayFirst},
      {"the array, then the members reversed",
       [](size_t count) {
         std::vector<size_t> indices = ArrayFirst(count);
         std::reverse(indices.begin() + 1, indices.end());
         return indices;
       }},
      {"shuffled, the array among them",
       [](size_t count) {
         std::vector<size_t> indices = ArrayFirst(count);
         // The fixed seed makes the shuffled order the same on every run.
         std::shuffle(indices.begin(), indices.end(), std::mt19937(7));
         return indices;
       }},
      {"the members, then the array, which frees them",
       [](size_t count) {
         std::vector<size_t> indices = ArrayFirst(count);
         // Rotating left by one moves the array's index to the end: {3, 0, 1, 2} becomes {0, 1, 2,
         // 3}.
         std::rotate(indices.begin(), indices.begin() + 1, indices.end());
         return indices;
       }},
      {"the array, the members, one in the middle kept to the end",
       [](size_t count) {
         std::vector<size_t> indices = ArrayFirst(count);
         // Swaps the middle member with the last one. With count 4, {4, 0, 1, 2, 3} becomes {4, 0,
         // 1, 3, 2}, so member 2 is released last.
         std::swap(indices[1 + count / 2], indices.back());
         return indices;
       }},
  };
  for (const auto &order : kOrders) {
    SCOPED_TRACE(order.name);
    // Each order gets fresh counts and a fresh allocator.
    Counts counts;
    {
      auto allocator = CountingAllocator(&counts);
      Parsed parsed = ParseMembers(allocator.get(), document);
      ASSERT_EQ(parsed.members.size(), expected.size());
      // Fewer than kMembers / 20 = 150 allocations for 3001 objects shows that objects share
      // blocks.
      EXPECT_LT(counts.allocations.load(), static_cast<long>(kMembers / 20)) << "an allocation a leaf";
      EXPECT_GT(counts.blocks.load(), 0);
      // The size passed here is 3001, so the array's index is 3001. That is exactly the value the
      // following check treats as the root.
      for (size_t i : order.order(parsed.members.size())) {
        if (i == parsed.members.size()) {
          CFRelease(parsed.root);
          continue;
        }
        ASSERT_TRUE(SameValue(parsed.members[i], expected[i].get())) << i;
        // Every parsed object reports the caller's allocator, not the arena.
        EXPECT_EQ(CFGetAllocator(parsed.members[i]), allocator.get());
        if (CFGetTypeID(parsed.members[i]) == CFStringGetTypeID()) {
          // Buffers made later come from the caller's allocator, not the
          // finished arena.
          auto copy = CFRef<CFMutableStringRef>::Adopt(CFStringCreateMutableCopy(
              CFGetAllocator(parsed.members[i]), 0, static_cast<CFStringRef>(parsed.members[i])));
          ASSERT_TRUE(copy);
          CFStringAppendCString(copy.get(), "-grown", kCFStringEncodingUTF8);
        }
        CFRelease(parsed.members[i]);
      }
    }
    // Once the allocator has gone out of scope, every block and byte must be back.
    EXPECT_EQ(counts.blocks.load(), 0);
    EXPECT_EQ(counts.bytes.load(), 0);
  }
}

TEST(ParseArena, ObjectsReleasedOnOtherThreadsGiveTheirBlocksBack) {
  const std::vector<Value> expected = Members(kMembers);
  const std::string document = Write(ArrayOf(expected).get());
  constexpr size_t kThreads = 4;
  Counts counts;
  // The counts are shared across all eight rounds, so the final checks cover every round together.
  for (int round = 0; round < 8; ++round) {
    auto allocator = CountingAllocator(&counts);
    auto data = DataOf(document);
    CFTypeRef root = CFPropertyListCreateFromXMLData(allocator.get(), data.get(),
                                                     kCFPropertyListImmutable, nullptr);
    ASSERT_NE(root, nullptr);
    const auto array = static_cast<CFArrayRef>(root);
    std::vector<CFTypeRef> members;
    for (CFIndex i = 0; i < CFArrayGetCount(array); ++i) {
      members.push_back(CFRetain(CFArrayGetValueAtIndex(array, i)));
    }
    // Neighbours, which share blocks, go to different threads, and the
    // array goes while they run.
    std::atomic<size_t> mismatches{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
      // Thread t releases members t, t + 4, t + 8 and so on, so adjacent members are released on
      // different threads.
      threads.emplace_back([&, t] {
        for (size_t i = t; i < members.size(); i += kThreads) {
          if (!SameValue(members[i], expected[i].get())) ++mismatches;
          CFRelease(members[i]);
        }
      });
    }
    // The root is released while the threads are still releasing members, so the array and its
    // members die concurrently.
    CFRelease(root);
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0u);
  }
  EXPECT_EQ(counts.blocks.load(), 0);
  EXPECT_EQ(counts.bytes.load(), 0);
}

TEST(ParseArena, AFailedParseGivesBackEveryBlock) {
  const std::string members = Write(ArrayOf(Members(kMembers)).get());
  // body stops just before the closing array tag. Text appended to it makes the bad element come
  // last, after every member has already been parsed.
  const std::string body = members.substr(0, members.rfind("</array>"));
  const struct {
    const char *name;
    std::string document;
    CFOptionFlags option;
  } kCases[] = {
      {"a bad integer last", body + "<integer>1x</integer></array></plist>",
       kCFPropertyListImmutable},
      {"a duplicate key last", body + "<dict><key>a</key><true/><key>a</key><true/></dict></array></plist>",
       kCFPropertyListImmutable},
      {"unterminated", body, kCFPropertyListImmutable},
      {"content after the end", members + "<plist/>", kCFPropertyListImmutable},
      {"mutable containers, a bad date last", body + "<date>2001-02-30T00:00:00Z</date></array></plist>",
       kCFPropertyListMutableContainers},
      {"mutable leaves, bad base64 last", body + "<data>@</data></array></plist>",
       kCFPropertyListMutableContainersAndLeaves},
  };
  for (const auto &failing : kCases) {
    SCOPED_TRACE(failing.name);
    Counts counts;
    {
      auto allocator = CountingAllocator(&counts);
      auto data = DataOf(failing.document);
      CFStringRef error = nullptr;
      CFTypeRef value =
          CFPropertyListCreateFromXMLData(allocator.get(), data.get(), failing.option, &error);
      EXPECT_EQ(value, nullptr);
      // A failed parse must report an error string, and the test releases it before checking the
      // counts.
      ASSERT_NE(error, nullptr);
      CFRelease(error);
    }
    EXPECT_EQ(counts.blocks.load(), 0);
    EXPECT_EQ(counts.bytes.load(), 0);
  }
}

// What the arena is for: a request's pairs, leaves of every type and a
// list among them, cost one block and no other allocation.
TEST(ParseArena, ARequestIsOneAllocation) {
  const Value request = Dict({{"org.example.name.0", Str("a value of some length")},
                              {"org.example.name.1", Str("caf\xC3\xA9 &amp; more")},
                              {"org.example.count", Int(1234567)},
                              {"org.example.ratio", Real(0.25)},
                              {"org.example.enabled", Bool(true)},
                              {"org.example.since", DateAtUnix(1700000000)},
                              {"org.example.token", Bytes(std::string(24, '\x07'))},
                              {"org.example.list", Array({Str("alpha"), Str("beta"), Int(7)})}});
  const std::string document = Write(request.get());
  Counts counts;
  {
    auto allocator = CountingAllocator(&counts);
    auto data = DataOf(document);
    auto parsed = Value::Adopt(CFPropertyListCreateFromXMLData(allocator.get(), data.get(),
                                                               kCFPropertyListImmutable, nullptr));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(SameValue(parsed.get(), request.get()));
    // The whole tree, including the nested list, costs exactly one call to the counting allocator.
    EXPECT_EQ(counts.allocations.load(), 1);
  }
  EXPECT_EQ(counts.blocks.load(), 0);
}

// A caller that keeps one short string of a large document keeps its
// block, not the document's objects.
TEST(ParseArena, AKeptLeafPinsOneBlock) {
  std::vector<Value> strings;
  // 40000 strings make a document over 1 MiB, enough to span many blocks.
  for (size_t i = 0; i < 40000; ++i) strings.push_back(Str("string number " + std::to_string(i)));
  const std::string document = Write(ArrayOf(strings).get());
  ASSERT_GT(document.size(), size_t{1} << 20);
  Counts counts;
  {
    auto allocator = CountingAllocator(&counts);
    Parsed parsed = ParseMembers(allocator.get(), document);
    ASSERT_EQ(parsed.members.size(), strings.size());
    CFRelease(parsed.root);
    const size_t kept = parsed.members.size() / 2;
    for (size_t i = 0; i < parsed.members.size(); ++i) {
      if (i != kept) CFRelease(parsed.members[i]);
    }
    // Only the block holding the kept string stays allocated, and its bytes are at most one arena
    // block.
    EXPECT_EQ(counts.blocks.load(), 1);
    EXPECT_LE(counts.bytes.load(), static_cast<long>(cf::kArenaBlockBytes));
    EXPECT_TRUE(SameValue(parsed.members[kept], strings[kept].get()));
    CFRelease(parsed.members[kept]);
  }
  EXPECT_EQ(counts.blocks.load(), 0);
}

}  // namespace
}  // namespace tolvan::test
