// The public preference functions, in the test build's own system root:
// staging, saving, reading back, and the coordinates the store keeps.
#include "platform/prefs/preferences.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/prefs/preferences_watch.h"
#include "tests/prefs/prefs_test_support.hpp"
#include "tests/support/system_root.hpp"

namespace tolvan::prefs {
namespace {

using test::Exists;
using test::Integer;
using test::IntegerValue;
using test::ParseDictionaryFile;
using test::String;
using test::ValueOf;

// Makes sure the system root has a machine id (other tests may have made
// one; the first to link its file wins) and answers it.
std::string SystemHostID() {
  // Writes the test host id to a file named after the process id, then hard-links it to
  // machine-id. link fails with EEXIST when the file is already there, so an existing id is never
  // overwritten. Because link is atomic, other programs never see a half-written file.
  std::string etc = tolvan::test::SystemRootPath("etc");
  std::filesystem::create_directories(etc);
  std::string path = etc + "/machine-id";
  std::string temporary = path + ".prefs-test." + std::to_string(::getpid());
  test::WriteFile(temporary, std::string(test::kTestHostID) + "\n");
  // Any other failure of link is reported, but the function still goes on to read what is there.
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    EXPECT_EQ(errno, EEXIST) << "cannot link " << path;
  }
  ::unlink(temporary.c_str());
  std::string host_id;
  // The id actually read from the file is returned, which may be another test program's if that
  // program linked first.
  EXPECT_EQ(ReadHostID(tolvan::test::SystemRootPrefix(), &host_id), 0);
  return host_id;
}

// Each test has a domain of its own, removed afterwards, so that test
// programs running at the same time never share a file.
class Preferences : public ::testing::Test {
 protected:
  // The application id joins the test name and the process id, so two programs running the same
  // test at once use different domain files.
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    app_id_text_ = std::string("org.tolvan.test.") + info->name() + "." +
                   std::to_string(::getpid());
    // app_id_ is set before the skip check.
    app_id_ = String(app_id_text_.c_str());
    const std::string why = tolvan::test::WhyNotOurSystemRoot();
    if (!why.empty()) GTEST_SKIP() << why;
    // The domain file path is built from the same ByHost folder and the same file name the store
    // uses, so tests can parse it directly.
    path_ = ByHostFolderPath(tolvan::test::SystemRootPrefix()) + "/" +
            DomainFileName(app_id_text_, SystemHostID());
  }
  // Removes the domain file and the three files kept next to it. Errors are ignored, since not
  // every test creates all four.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::unlink((path_ + ".lock").c_str());
    ::unlink((path_ + ".index").c_str());
    ::unlink((path_ + ".journal").c_str());
  }

  // Stages for any user and the current host, the only coordinates the store keeps, as the
  // coordinates test below shows.
  void Set(const char *key, CFTypeRef value) {
    CFPreferencesSetValue(String(key).get(), value, app_id_.get(), kCFPreferencesAnyUser,
                          kCFPreferencesCurrentHost);
  }
  bool Synchronize() {
    return CFPreferencesSynchronize(app_id_.get(), kCFPreferencesAnyUser,
                                    kCFPreferencesCurrentHost);
  }
  // CFPreferencesCopyValue returns an owned reference, so it is adopted; the result is null for a
  // missing key.
  CFRef<CFPropertyListRef> Copy(const char *key) {
    return CFRef<CFPropertyListRef>::Adopt(CFPreferencesCopyValue(
        String(key).get(), app_id_.get(), kCFPreferencesAnyUser, kCFPreferencesCurrentHost));
  }

  std::string app_id_text_;
  CFRef<CFStringRef> app_id_;
  std::string path_;
};

CFRef<CFTypeRef> Real(double value) {
  // The value is stored as a 64-bit float, so -0.1 must compare equal after the round trip.
  return CFRef<CFTypeRef>::Adopt(CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &value));
}

CFRef<CFTypeRef> Data(const std::string &bytes) {
  return CFRef<CFTypeRef>::Adopt(CFDataCreate(
      kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(bytes.data()),
      static_cast<CFIndex>(bytes.size())));
}

// A dictionary holding an array with a four-byte UTF-8 string, -1 and false, plus an empty
// dictionary. release() hands the mutable dictionary's reference to the returned wrapper, so no
// extra retain or release happens.
CFRef<CFTypeRef> Nested() {
  auto array = CFRef<CFMutableArrayRef>::Adopt(
      CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  CFArrayAppendValue(array.get(), String("\xf0\x9f\x8c\x8d astral").get());
  CFArrayAppendValue(array.get(), Integer(-1).get());
  CFArrayAppendValue(array.get(), kCFBooleanFalse);
  auto inner = CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(inner.get(), String("list").get(), array.get());
  CFDictionarySetValue(inner.get(), String("empty").get(),
                       CFRef<CFTypeRef>::Adopt(CFDictionaryCreate(
                           kCFAllocatorDefault, nullptr, nullptr, 0,
                           &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks))
                           .get());
  return CFRef<CFTypeRef>::Adopt(inner.release());
}

TEST_F(Preferences, EveryValueTypeRoundTripsThroughTheFile) {
  struct Pair {
    const char *key;
    CFRef<CFTypeRef> value;
  };
  // Retain is used where the value comes from a temporary String or Integer, since that temporary
  // releases its reference at the end of the full expression. Adopt is used where a Create call
  // gives an owned reference.
  const Pair pairs[] = {
      {"string", CFRef<CFTypeRef>::Retain(String("Grüße <&> \"quoted\"").get())},
      {"empty string", CFRef<CFTypeRef>::Retain(String("").get())},
      {"integer max",
       CFRef<CFTypeRef>::Retain(Integer(std::numeric_limits<int64_t>::max()).get())},
      {"integer min",
       CFRef<CFTypeRef>::Retain(Integer(std::numeric_limits<int64_t>::min()).get())},
      {"real", Real(-0.1)},
      {"true", CFRef<CFTypeRef>::Retain(kCFBooleanTrue)},
      {"false", CFRef<CFTypeRef>::Retain(kCFBooleanFalse)},
      {"data", Data(std::string("\0\1\2\xff binary", 11))},
      {"empty data", Data("")},
      {"date", CFRef<CFTypeRef>::Adopt(CFDateCreate(kCFAllocatorDefault, 123456789.0))},
      {"nested", Nested()},
      {"ключ", CFRef<CFTypeRef>::Retain(String("значение").get())},
  };
  for (const Pair &pair : pairs) Set(pair.key, pair.value.get());
  ASSERT_TRUE(Synchronize());

  auto on_disk = ParseDictionaryFile(path_);
  ASSERT_TRUE(on_disk);
  // 12 pairs in, 12 pairs on disk, so no key was dropped or added.
  EXPECT_EQ(CFDictionaryGetCount(on_disk.get()), static_cast<CFIndex>(std::size(pairs)));
  for (const Pair &pair : pairs) {
    SCOPED_TRACE(pair.key);
    // Each value is checked twice: once as parsed from the file, and once as read back through
    // CFPreferencesCopyValue.
    EXPECT_TRUE(CFEqual(ValueOf(on_disk, pair.key), pair.value.get()));
    auto copied = Copy(pair.key);
    ASSERT_TRUE(copied);
    EXPECT_TRUE(CFEqual(copied.get(), pair.value.get()));
  }
  struct stat status{};
  // stat follows links, but the file here is created by the store itself.
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(status.st_uid, ::geteuid());
}

TEST_F(Preferences, ANullValueRemovesTheKey) {
  Set("kept", Integer(1).get());
  Set("removed", Integer(2).get());
  ASSERT_TRUE(Synchronize());

  // Staging nullptr stages a removal, which hides the saved value before anything is saved.
  Set("removed", nullptr);
  EXPECT_FALSE(Copy("removed")) << "a staged removal hides the saved value at once";
  ASSERT_TRUE(Synchronize());
  auto on_disk = ParseDictionaryFile(path_);
  EXPECT_EQ(CFDictionaryGetCount(on_disk.get()), 1);
  EXPECT_EQ(IntegerValue(ValueOf(on_disk, "kept")), 1);
  EXPECT_FALSE(Copy("removed"));

  // Removed, then set again before the save: the later change wins.
  Set("again", Integer(3).get());
  Set("again", nullptr);
  Set("again", Integer(4).get());
  ASSERT_TRUE(Synchronize());
  EXPECT_EQ(IntegerValue(Copy("again").get()), 4);
}

TEST_F(Preferences, StagedPairsAreSeenAtOnceAndSurviveAFailedSave) {
  // Staged values are visible to Copy at once, although no file exists yet.
  Set("key", Integer(1).get());
  EXPECT_EQ(IntegerValue(Copy("key").get()), 1);
  EXPECT_FALSE(Exists(path_)) << "staging writes nothing";

  // A link planted at the file makes the save fail...
  std::string target = path_ + ".target";
  test::WriteFile(target, "precious");
  // A link at the domain file makes Synchronize return false. The target keeps its content, and
  // the staged value is still readable afterwards.
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_FALSE(Synchronize());
  EXPECT_EQ(test::ReadFile(target), "precious");
  EXPECT_EQ(IntegerValue(Copy("key").get()), 1);

  // ...and once it is gone, a retry saves what was staged.
  ::unlink(path_.c_str());
  ::unlink(target.c_str());
  // The retry saves the pair staged before the failure, so a failed save keeps what was staged.
  ASSERT_TRUE(Synchronize());
  EXPECT_EQ(IntegerValue(ValueOf(ParseDictionaryFile(path_), "key")), 1);
}

// Many pairs staged in one call end as the same calls one by one: over
// earlier staged changes (a staged removal undone, a staged value
// replaced), with removals after the pairs, keys that are not strings
// left out.
TEST_F(Preferences, SetMultipleStagesAsSetValueOneByOne) {
  Set("saved", Integer(1).get());
  Set("dropped", Integer(2).get());
  ASSERT_TRUE(Synchronize());
  // Before the multiple call, "revived" is staged for removal and "replaced" holds a staged value.
  Set("revived", nullptr);
  Set("replaced", Integer(3).get());

  auto pairs = CFRef<CFMutableDictionaryRef>::Adopt(CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(pairs.get(), String("revived").get(), Integer(4).get());
  CFDictionarySetValue(pairs.get(), String("replaced").get(), Integer(5).get());
  CFDictionarySetValue(pairs.get(), String("both").get(), Integer(6).get());
  for (int i = 0; i < 500; ++i) {
    CFDictionarySetValue(pairs.get(), String(("many." + std::to_string(i)).c_str()).get(),
                         Integer(i).get());
  }
  auto not_a_string = Integer(7);
  // A number used as a key is left out of the pairs; the same number in the removal list is
  // ignored.
  CFDictionarySetValue(pairs.get(), not_a_string.get(), Integer(8).get());
  auto dropped = String("dropped");
  auto both = String("both");
  const void *removals[] = {dropped.get(), both.get(), not_a_string.get()};
  auto removal_list = CFRef<CFArrayRef>::Adopt(
      CFArrayCreate(kCFAllocatorDefault, removals, 3, &kCFTypeArrayCallBacks));
  CFPreferencesSetMultiple(pairs.get(), removal_list.get(), app_id_.get(), kCFPreferencesAnyUser,
                           kCFPreferencesCurrentHost);
  // Neither argument is needed.
  CFPreferencesSetMultiple(nullptr, nullptr, app_id_.get(), kCFPreferencesAnyUser,
                           kCFPreferencesCurrentHost);
  ASSERT_TRUE(Synchronize());

  auto on_disk = ParseDictionaryFile(path_);
  ASSERT_TRUE(on_disk);
  // 503 pairs: "saved", "revived" and "replaced" plus many.0 through many.499. "dropped" and
  // "both" are removed.
  EXPECT_EQ(CFDictionaryGetCount(on_disk.get()), 3 + 500);
  EXPECT_EQ(IntegerValue(ValueOf(on_disk, "saved")), 1);
  EXPECT_EQ(IntegerValue(ValueOf(on_disk, "revived")), 4);
  EXPECT_EQ(IntegerValue(ValueOf(on_disk, "replaced")), 5);
  EXPECT_EQ(IntegerValue(ValueOf(on_disk, "many.499")), 499);
  EXPECT_FALSE(ValueOf(on_disk, "dropped"));
  EXPECT_FALSE(ValueOf(on_disk, "both")) << "the removals come after the pairs";
}

TEST_F(Preferences, ASynchronizeWithNothingStagedStillWritesTheFile) {
  // Even with nothing staged, Synchronize writes a file holding an empty dictionary.
  ASSERT_TRUE(Synchronize());
  auto on_disk = ParseDictionaryFile(path_);
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(CFDictionaryGetCount(on_disk.get()), 0);
}

TEST_F(Preferences, KeyListAndMultipleSeeSavedAndStagedPairs) {
  Set("saved", Integer(1).get());
  Set("gone", Integer(2).get());
  ASSERT_TRUE(Synchronize());
  Set("staged", Integer(3).get());
  // The staged removal hides "gone" from both the key list and CopyMultiple, although "gone" is
  // still on disk.
  Set("gone", nullptr);

  auto keys = CFRef<CFArrayRef>::Adopt(
      CFPreferencesCopyKeyList(app_id_.get(), kCFPreferencesAnyUser, kCFPreferencesCurrentHost));
  ASSERT_TRUE(keys);
  ASSERT_EQ(CFArrayGetCount(keys.get()), 2);
  // Dictionaries enumerate string keys in ascending order.
  EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(keys.get(), 0), String("saved").get()));
  EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(keys.get(), 1), String("staged").get()));

  // A null key list asks CopyMultiple for every visible pair.
  auto all = CFRef<CFDictionaryRef>::Adopt(CFPreferencesCopyMultiple(
      nullptr, app_id_.get(), kCFPreferencesAnyUser, kCFPreferencesCurrentHost));
  ASSERT_TRUE(all);
  EXPECT_EQ(CFDictionaryGetCount(all.get()), 2);

  auto staged = String("staged");
  auto gone = String("gone");
  auto never = String("never");
  // Only "staged" is both wanted and visible. "gone" is removed, "never" was never set, and a
  // boolean is no key at all.
  const void *wanted[] = {staged.get(), gone.get(), never.get(), kCFBooleanTrue};
  auto wanted_array = CFRef<CFArrayRef>::Adopt(
      CFArrayCreate(kCFAllocatorDefault, wanted, 4, &kCFTypeArrayCallBacks));
  auto some = CFRef<CFDictionaryRef>::Adopt(CFPreferencesCopyMultiple(
      wanted_array.get(), app_id_.get(), kCFPreferencesAnyUser, kCFPreferencesCurrentHost));
  ASSERT_TRUE(some);
  EXPECT_EQ(CFDictionaryGetCount(some.get()), 1);
  EXPECT_EQ(IntegerValue(ValueOf(some, "staged")), 3);
}

TEST_F(Preferences, ADomainWithoutAFileReadsAsEmpty) {
  // A missing file reads as an empty domain: no value, and an empty but non-null key list.
  EXPECT_FALSE(Copy("anything"));
  auto keys = CFRef<CFArrayRef>::Adopt(
      CFPreferencesCopyKeyList(app_id_.get(), kCFPreferencesAnyUser, kCFPreferencesCurrentHost));
  ASSERT_TRUE(keys);
  EXPECT_EQ(CFArrayGetCount(keys.get()), 0);
}

TEST_F(Preferences, CoordinatesTheStoreDoesNotKeepStageNothingAndNeverSave) {
  struct Coordinates {
    const char *name;
    CFStringRef app;
    CFStringRef user;
    CFStringRef host;
  };
  auto other_user = String("someone");
  auto other_host = String("0123456789abcdef0123456789abcdef");
  // Every combination but any user with the current host is refused. So are a null application or
  // user or host, and any application.
  const Coordinates cases[] = {
      {"current user", app_id_.get(), kCFPreferencesCurrentUser, kCFPreferencesCurrentHost},
      {"any host", app_id_.get(), kCFPreferencesAnyUser, kCFPreferencesAnyHost},
      {"named user", app_id_.get(), other_user.get(), kCFPreferencesCurrentHost},
      {"named host", app_id_.get(), kCFPreferencesAnyUser, other_host.get()},
      {"no user", app_id_.get(), nullptr, kCFPreferencesCurrentHost},
      {"no host", app_id_.get(), kCFPreferencesAnyUser, nullptr},
      {"any application", kCFPreferencesAnyApplication, kCFPreferencesAnyUser,
       kCFPreferencesCurrentHost},
      {"no application", nullptr, kCFPreferencesAnyUser, kCFPreferencesCurrentHost},
  };
  for (const Coordinates &c : cases) {
    SCOPED_TRACE(c.name);
    // The value staged here must not be visible through the same coordinates, nor be saved by
    // them.
    CFPreferencesSetValue(String("key").get(), Integer(1).get(), c.app, c.user, c.host);
    EXPECT_FALSE(CFPreferencesCopyValue(String("key").get(), c.app, c.user, c.host));
    EXPECT_FALSE(CFPreferencesCopyKeyList(c.app, c.user, c.host));
    EXPECT_FALSE(CFPreferencesSynchronize(c.app, c.user, c.host));
  }
  // None of them leaked into the machine-wide domain.
  EXPECT_FALSE(Copy("key"));
}

TEST_F(Preferences, InvalidApplicationIDsAndKeysStageNothing) {
  // Ids with separators, leading dots, spaces or non-ASCII bytes are rejected, so Synchronize
  // returns false for each.
  for (const char *app_id : {"", ".", "..", "a/b", "../../etc", ".hidden", "a b", "caf\xc3\xa9"}) {
    SCOPED_TRACE(app_id);
    auto app = String(app_id);
    CFPreferencesSetValue(String("key").get(), Integer(1).get(), app.get(),
                          kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
    EXPECT_FALSE(CFPreferencesSynchronize(app.get(), kCFPreferencesAnyUser,
                                          kCFPreferencesCurrentHost));
  }
  // A string with a NUL inside must not pass as its first part.
  const UniChar with_nul[] = {'o', 'r', 'g', 0, 'x'};
  // The length of 5 is passed explicitly, so the NUL sits inside the string.
  auto nul_app = CFRef<CFStringRef>::Adopt(
      CFStringCreateWithCharacters(kCFAllocatorDefault, with_nul, 5));
  EXPECT_FALSE(CFPreferencesSynchronize(nul_app.get(), kCFPreferencesAnyUser,
                                        kCFPreferencesCurrentHost));

  // Keys must be strings.
  CFPreferencesSetValue(reinterpret_cast<CFStringRef>(Integer(5).get()), Integer(1).get(),
                        app_id_.get(), kCFPreferencesAnyUser, kCFPreferencesCurrentHost);
  CFPreferencesSetValue(nullptr, Integer(1).get(), app_id_.get(), kCFPreferencesAnyUser,
                        kCFPreferencesCurrentHost);
  ASSERT_TRUE(Synchronize());
  EXPECT_EQ(CFDictionaryGetCount(ParseDictionaryFile(path_).get()), 0);
}

TEST_F(Preferences, CoordinatesCompareByContent) {
  // Strings built anew with the constants' text are accepted as the constants themselves, so
  // coordinates are compared with CFEqual and not by pointer.
  auto any_user = String("kCFPreferencesAnyUser");
  auto current_host = String("kCFPreferencesCurrentHost");
  CFPreferencesSetValue(String("key").get(), Integer(9).get(), app_id_.get(), any_user.get(),
                        current_host.get());
  ASSERT_TRUE(Synchronize());
  EXPECT_EQ(IntegerValue(ValueOf(ParseDictionaryFile(path_), "key")), 9);
}

TEST_F(Preferences, AWatchReportsWhatASynchronizeChanged) {
  Set("before", Integer(1).get());
  ASSERT_TRUE(Synchronize());
  // The watch is created after the first save, so only the change from 1 to 2 is reported.
  TolvanPreferencesWatchRef watch = nullptr;
  ASSERT_EQ(TolvanPreferencesWatchCreate(app_id_.get(), &watch), noErr);
  Set("before", Integer(2).get());
  ASSERT_TRUE(Synchronize());

  struct pollfd ready = {TolvanPreferencesWatchGetDescriptor(watch), POLLIN, 0};
  CFArrayRef keys = nullptr;
  CFDictionaryRef old_values = nullptr;
  CFDictionaryRef new_values = nullptr;
  // The folder's other events (the temporary files) may come first.
  while (::poll(&ready, 1, 5000) == 1) {
    ASSERT_EQ(TolvanPreferencesWatchCopyChanges(watch, &keys, &old_values, &new_values), noErr);
    if (CFArrayGetCount(keys) > 0) break;
    CFRelease(keys);
    CFRelease(old_values);
    CFRelease(new_values);
    keys = nullptr;
  }
  ASSERT_TRUE(keys) << "no change reported";
  // Exactly one key changed, with its old value 1 and its new value 2 side by side.
  ASSERT_EQ(CFArrayGetCount(keys), 1);
  EXPECT_TRUE(CFEqual(CFArrayGetValueAtIndex(keys, 0), String("before").get()));
  EXPECT_EQ(IntegerValue(CFDictionaryGetValue(old_values, String("before").get())), 1);
  EXPECT_EQ(IntegerValue(CFDictionaryGetValue(new_values, String("before").get())), 2);
  CFRelease(keys);
  CFRelease(old_values);
  CFRelease(new_values);
  TolvanPreferencesWatchRelease(watch);
}

TEST_F(Preferences, AWatchNeedsAValidApplicationID) {
  TolvanPreferencesWatchRef watch = nullptr;
  auto outside = String("../etc");
  auto empty = String("");
  // Rejected ids: a path escaping the folder, an empty string, null, and a non-string. Each must
  // give paramErr and leave watch null.
  for (CFStringRef app : {outside.get(), empty.get(), CFStringRef{nullptr},
                          reinterpret_cast<CFStringRef>(kCFBooleanTrue)}) {
    EXPECT_EQ(TolvanPreferencesWatchCreate(app, &watch), paramErr);
    EXPECT_EQ(watch, nullptr);
  }
  // A null out pointer is refused with paramErr, and releasing a null watch is a no-op.
  EXPECT_EQ(TolvanPreferencesWatchCreate(app_id_.get(), nullptr), paramErr);
  TolvanPreferencesWatchRelease(nullptr);
}

}  // namespace
}  // namespace tolvan::prefs
