// Our XML reader beside pugixml's DOM parse, in turns within one run: what
// reading a property list costs against a general XML parser that keeps
// the whole tree (and does not check as much: no UTF-8 validation, no
// values made).
//
//   BM_SmallRequest          a request of 10 pairs (~1 KB), memory reused:
//                            a batch of parses a turn
//   BM_Megabyte/flat|nested  ~1 MiB documents, memory reused by both sides
//                            (the allocator's free blocks, pugixml's reused
//                            document), so neither takes page faults; also
//                            pugixml's in-situ parse of a copy (the copy
//                            counted), the fastest it parses
//   BM_FreshMemory/flat|nested
//                            the same, each parse in fresh memory: the heap
//                            handed back (malloc_trim) before each turn and
//                            a new pugixml document each time
//
// Each turn runs the sides in a new order; the figures are medians of the
// thread's CPU time (page faults included; the time other jobs of a busy
// machine take is not), per parse, with the median page faults of a parse.
// The heap is kept (no trimming, no separate mappings for large blocks)
// except where a row trims it on purpose. The documents come from
// our own writer (the same bytes plistlib writes, the DOCTYPE aside).
// Without pugixml (libpugixml-dev) only our side runs.
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/cf/cf.h"
#include "platform/cf/cf_ref.hpp"

#ifdef TOLVAN_HAVE_PUGIXML
#include <pugixml.hpp>
#endif

namespace {

using tolvan::CFRef;

CFRef<CFStringRef> Str(const std::string &text) {
  return CFRef<CFStringRef>::Adopt(
      CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8));
}

CFRef<CFNumberRef> Int(long long value) {
  return CFRef<CFNumberRef>::Adopt(CFNumberCreate(nullptr, kCFNumberLongLongType, &value));
}

CFRef<CFMutableDictionaryRef> NewDict() {
  return CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

CFRef<CFMutableArrayRef> NewArray() {
  return CFRef<CFMutableArrayRef>::Adopt(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
}

std::string Written(CFPropertyListRef value) {
  auto data = CFRef<CFDataRef>::Adopt(CFPropertyListCreateXMLData(nullptr, value));
  if (!data) return {};
  return {reinterpret_cast<const char *>(CFDataGetBytePtr(data.get())),
          static_cast<size_t>(CFDataGetLength(data.get()))};
}

// Ten pairs as a tool request carries them: names, numbers, a flag, a
// date, a little data, a list.
std::string SmallRequest() {
  auto request = NewDict();
  for (int i = 0; i < 5; ++i) {
    CFDictionarySetValue(request.get(), Str("org.example.setting." + std::to_string(i)).get(),
                         Str("a value of some length, number " + std::to_string(i)).get());
  }
  CFDictionarySetValue(request.get(), CFSTR("org.example.count"), Int(1234567).get());
  CFDictionarySetValue(request.get(), CFSTR("org.example.enabled"), kCFBooleanTrue);
  auto date = CFRef<CFDateRef>::Adopt(CFDateCreate(nullptr, 819'000'000.0));
  CFDictionarySetValue(request.get(), CFSTR("org.example.since"), date.get());
  const UInt8 bytes[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  auto data = CFRef<CFDataRef>::Adopt(CFDataCreate(nullptr, bytes, sizeof bytes));
  CFDictionarySetValue(request.get(), CFSTR("org.example.token"), data.get());
  auto list = NewArray();
  for (const char *item : {"alpha", "beta", "gamma"}) CFArrayAppendValue(list.get(), Str(item).get());
  CFDictionarySetValue(request.get(), CFSTR("org.example.list"), list.get());
  return Written(request.get());
}

// What bench/xml_plist_bench has plistlib make: 20,000 pairs, strings and
// integers in turn.
std::string FlatDocument() {
  auto flat = NewDict();
  for (int i = 0; i < 20000; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "pref.%05d", i);
    if (i % 2 != 0) {
      CFDictionarySetValue(flat.get(), Str(key).get(), Int(static_cast<long long>(i) * 7919).get());
    } else {
      CFDictionarySetValue(flat.get(), Str(key).get(), Str("value " + std::to_string(i)).get());
    }
  }
  return Written(flat.get());
}

// And its nested mix of dictionaries and arrays.
std::string NestedDocument() {
  auto items = NewArray();
  for (int i = 0; i < 1300; ++i) {
    auto item = NewDict();
    CFDictionarySetValue(item.get(), CFSTR("name"), Str("item " + std::to_string(i)).get());
    CFDictionarySetValue(item.get(), CFSTR("id"), Int(i).get());
    const double ratio = i / 7.0;
    auto real = CFRef<CFNumberRef>::Adopt(CFNumberCreate(nullptr, kCFNumberDoubleType, &ratio));
    CFDictionarySetValue(item.get(), CFSTR("ratio"), real.get());
    CFDictionarySetValue(item.get(), CFSTR("enabled"), i % 3 == 0 ? kCFBooleanTrue : kCFBooleanFalse);
    auto date = CFRef<CFDateRef>::Adopt(CFDateCreate(nullptr, 599'616'000.0 + i * 3600.0));
    CFDictionarySetValue(item.get(), CFSTR("created"), date.get());
    auto tags = NewArray();
    CFArrayAppendValue(tags.get(), CFSTR("alpha"));
    CFArrayAppendValue(tags.get(), CFSTR("beta & gamma"));
    CFArrayAppendValue(tags.get(), Str("caf\xC3\xA9 " + std::to_string(i)).get());
    CFDictionarySetValue(item.get(), CFSTR("tags"), tags.get());
    std::vector<UInt8> payload(static_cast<size_t>(i % 40));
    std::iota(payload.begin(), payload.end(), UInt8{0});
    auto data = CFRef<CFDataRef>::Adopt(
        CFDataCreate(nullptr, payload.data(), static_cast<CFIndex>(payload.size())));
    CFDictionarySetValue(item.get(), CFSTR("payload"), data.get());
    auto leaf = NewDict();
    CFDictionarySetValue(leaf.get(), CFSTR("leaf"), Str(std::string(i % 10, 'x')).get());
    auto three = NewArray();
    CFArrayAppendValue(three.get(), Int(3).get());
    CFArrayAppendValue(three.get(), leaf.get());
    auto two = NewArray();
    CFArrayAppendValue(two.get(), Int(2).get());
    CFArrayAppendValue(two.get(), three.get());
    auto one = NewArray();
    CFArrayAppendValue(one.get(), Int(1).get());
    CFArrayAppendValue(one.get(), two.get());
    auto child = NewDict();
    CFDictionarySetValue(child.get(), CFSTR("depth"), one.get());
    CFDictionarySetValue(item.get(), CFSTR("child"), child.get());
    CFArrayAppendValue(items.get(), item.get());
  }
  auto nested = NewDict();
  CFDictionarySetValue(nested.get(), CFSTR("items"), items.get());
  return Written(nested.get());
}

struct Documents {
  std::string small = SmallRequest();
  std::string flat = FlatDocument();
  std::string nested = NestedDocument();
};

const Documents &TheDocuments() {
  static const Documents *documents = new Documents;
  return *documents;
}

const std::string &Named(const std::string &name) {
  return name == "flat" ? TheDocuments().flat : TheDocuments().nested;
}

bool TolvanParse(CFDataRef data) {
  CFPropertyListRef value =
      CFPropertyListCreateFromXMLData(nullptr, data, kCFPropertyListImmutable, nullptr);
  if (value == nullptr) return false;
  CFRelease(value);
  return true;
}

CFRef<CFDataRef> DataOf(const std::string &bytes) {
  return CFRef<CFDataRef>::Adopt(CFDataCreateWithBytesNoCopy(
      nullptr, reinterpret_cast<const UInt8 *>(bytes.data()), static_cast<CFIndex>(bytes.size()),
      kCFAllocatorNull));
}

long MinorFaults() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// One side: what a turn runs, how many parses that is, and what must
// happen first, untimed.
struct Side {
  const char *name;
  int parses;
  std::function<bool()> run;
  std::function<void()> before = [] {};
};

// Runs the sides in turns, each turn in a new order, and reports each
// side's median microseconds and page faults per parse, its MB/s, and its
// ratio to the first side.
void RunInTurns(benchmark::State &state, std::vector<Side> &sides, size_t bytes) {
  std::vector<std::vector<double>> micros(sides.size()), faults(sides.size());
  std::vector<size_t> order(sides.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::mt19937 shuffler(0x5eed7002);
  for (auto _ : state) {
    std::shuffle(order.begin(), order.end(), shuffler);
    for (const size_t i : order) {
      sides[i].before();
      const long faults_before = MinorFaults();
      struct timespec from, to;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &from);
      const bool ok = sides[i].run();
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &to);
      if (!ok) {
        state.SkipWithError((std::string(sides[i].name) + " failed").c_str());
        return;
      }
      const double us = (to.tv_sec - from.tv_sec) * 1e6 + (to.tv_nsec - from.tv_nsec) / 1e3;
      micros[i].push_back(us / sides[i].parses);
      faults[i].push_back(static_cast<double>(MinorFaults() - faults_before) / sides[i].parses);
    }
  }
  const double ours = Median(micros[0]);
  for (size_t i = 0; i < sides.size(); ++i) {
    const std::string name = sides[i].name;
    const double us = Median(micros[i]);
    state.counters[name + "_us"] = us;
    state.counters[name + "_MBps"] = us > 0 ? static_cast<double>(bytes) / us : 0;
    state.counters[name + "_faults"] = Median(faults[i]);
    if (i != 0) state.counters["tolvan_per_" + name] = us > 0 ? ours / us : 0;
  }
}

void BM_SmallRequest(benchmark::State &state) {
  const std::string &document = TheDocuments().small;
  auto data = DataOf(document);
  constexpr int kBatch = 1000;
  std::vector<Side> sides = {{"tolvan", kBatch, [&] {
                                for (int i = 0; i < kBatch; ++i) {
                                  if (!TolvanParse(data.get())) return false;
                                }
                                return true;
                              }}};
#ifdef TOLVAN_HAVE_PUGIXML
  pugi::xml_document reused;
  sides.push_back({"pugixml", kBatch, [&] {
                     for (int i = 0; i < kBatch; ++i) {
                       if (!reused.load_buffer(document.data(), document.size())) return false;
                     }
                     return true;
                   }});
#endif
  state.counters["bytes"] = static_cast<double>(document.size());
  RunInTurns(state, sides, document.size());
}
BENCHMARK(BM_SmallRequest)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_Megabyte(benchmark::State &state, const std::string &name) {
  const std::string &document = Named(name);
  auto data = DataOf(document);
  std::vector<Side> sides = {{"tolvan", 1, [&] { return TolvanParse(data.get()); }}};
#ifdef TOLVAN_HAVE_PUGIXML
  pugi::xml_document reused;
  std::string copy;
  pugi::xml_document in_situ;
  sides.push_back({"pugixml", 1, [&] {
                     return static_cast<bool>(reused.load_buffer(document.data(), document.size()));
                   }});
  sides.push_back({"pugixml_in_situ", 1, [&] {
                     copy.assign(document);
                     return static_cast<bool>(in_situ.load_buffer_inplace(copy.data(), copy.size()));
                   }});
#endif
  RunInTurns(state, sides, document.size());
}
BENCHMARK_CAPTURE(BM_Megabyte, flat, std::string("flat"))
    ->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_Megabyte, nested, std::string("nested"))
    ->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_FreshMemory(benchmark::State &state, const std::string &name) {
  const std::string &document = Named(name);
  auto data = DataOf(document);
  const auto hand_back = [] { malloc_trim(0); };
  std::vector<Side> sides = {{"tolvan", 1, [&] { return TolvanParse(data.get()); }, hand_back}};
#ifdef TOLVAN_HAVE_PUGIXML
  sides.push_back({"pugixml", 1,
                   [&] {
                     pugi::xml_document fresh;
                     return static_cast<bool>(fresh.load_buffer(document.data(), document.size()));
                   },
                   hand_back});
#endif
  RunInTurns(state, sides, document.size());
}
BENCHMARK_CAPTURE(BM_FreshMemory, flat, std::string("flat"))
    ->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(BM_FreshMemory, nested, std::string("nested"))
    ->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char **argv) {
  // Large blocks from the heap and no trimming at free: what a long-lived
  // reader's allocator settles into, so "memory reused" takes no faults.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
