// External forms: a reference rebuilds from its own form, and every forged,
// damaged, stale or foreign form is refused with errAuthorizationInvalidRef.
// (A form that crossed a socket is checked against the socket's peer:
// requester_test.cpp.)
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/auth/authorization.h"

namespace {

// The documented layout.
constexpr size_t kPidOffset = 8;
constexpr size_t kUidOffset = 12;
constexpr size_t kStartTimeOffset = 16;
// The layout puts the pid at bytes 8 to 11, the user id at 12 to 15 and the start time at 16 to
// 23, so the eight random bytes at 24 to 31 end the form.
constexpr size_t kNonceOffset = 24;

// The form is zeroed first, so a failed make leaves an all-zero form. The expectations do not stop
// the test on failure. The reference is freed before the form is returned, and the flipped-bit
// test still expects that form to rebuild.
AuthorizationExternalForm FormOfNewReference() {
  AuthorizationRef ref = nullptr;
  AuthorizationExternalForm form;
  std::memset(&form, 0, sizeof form);
  EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref), 0);
  EXPECT_EQ(AuthorizationMakeExternalForm(ref, &form), 0);
  EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDefaults), 0);
  return form;
}

OSStatus Rebuild(const AuthorizationExternalForm &form) {
  // The out-pointer is seeded with a non-null value, here its own address, so the check below
  // catches a call that leaves it untouched on failure instead of nulling it.
  AuthorizationRef ref = reinterpret_cast<AuthorizationRef>(&ref);
  OSStatus status = AuthorizationCreateFromExternalForm(&form, &ref);
  EXPECT_EQ(status == 0, ref != nullptr) << "the out-pointer must be null exactly on failure";
  // Only a successful rebuild is freed, so callers that only look at the status leak nothing.
  if (ref != nullptr) AuthorizationFree(ref, kAuthorizationFlagDefaults);
  return status;
}

template <typename Value>
AuthorizationExternalForm With(AuthorizationExternalForm form, size_t offset, Value value) {
  std::memcpy(form.bytes + offset, &value, sizeof value);
  return form;
}

template <typename Value>
Value Field(const AuthorizationExternalForm &form, size_t offset) {
  Value value;
  std::memcpy(&value, form.bytes + offset, sizeof value);
  return value;
}

// A child that makes a form, hands it over and lives until told to end.
struct FormMaker {
  // A pid of -1 means there is no child to end, either because fork failed or because End already
  // ran.
  pid_t pid = -1;
  int release = -1;
  AuthorizationExternalForm form;

  // identity runs in the child before the form is made.
  template <typename Identity>
  explicit FormMaker(Identity identity) {
    // formPipe carries the form from the child to the parent. releasePipe stays open from the
    // parent to the child until End closes it.
    int formPipe[2], releasePipe[2];
    EXPECT_EQ(pipe(formPipe), 0);
    EXPECT_EQ(pipe(releasePipe), 0);
    pid = fork();
    if (pid == 0) {
      close(formPipe[0]);
      close(releasePipe[1]);
      // If the identity step fails, the child exits without writing. The parent has closed its own
      // write end, so its read then sees end of file and the size check fails.
      if (!identity()) _exit(1);
      AuthorizationExternalForm made = FormOfNewReference();
      if (write(formPipe[1], &made, sizeof made) != sizeof made) _exit(1);
      // This read blocks until the parent closes its write end. That keeps the child, and so the
      // pid the form names, alive while the form is tried.
      char byte;
      (void)!read(releasePipe[0], &byte, 1);
      _exit(0);
    }
    close(formPipe[1]);
    close(releasePipe[0]);
    release = releasePipe[1];
    // A short or failed read leaves zeros in the form rather than stale stack bytes.
    std::memset(&form, 0, sizeof form);
    EXPECT_EQ(read(formPipe[0], &form, sizeof form), static_cast<ssize_t>(sizeof form));
    close(formPipe[0]);
  }

  void End() {
    if (pid <= 0) return;
    // Closing the write end gives the child end of file, so it exits. waitpid then reaps it, and
    // the pid stays taken until that point.
    close(release);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~FormMaker() { End(); }
};

TEST(ExternalForm, RoundTripsToTheSameBytes) {
  AuthorizationRef ref = nullptr;
  ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref), 0);
  AuthorizationExternalForm form, again;
  ASSERT_EQ(AuthorizationMakeExternalForm(ref, &form), 0);
  AuthorizationRef rebuilt = nullptr;
  ASSERT_EQ(AuthorizationCreateFromExternalForm(&form, &rebuilt), 0);
  ASSERT_EQ(AuthorizationMakeExternalForm(rebuilt, &again), 0);
  // Rebuilding and making the form again must give every byte back, the random bytes included.
  EXPECT_EQ(0, std::memcmp(&form, &again, sizeof form));
  EXPECT_EQ(Field<uint32_t>(form, kPidOffset), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(Field<uint32_t>(form, kUidOffset), getuid());
  EXPECT_EQ(AuthorizationFree(rebuilt, kAuthorizationFlagDefaults), 0);
  EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDefaults), 0);

  AuthorizationExternalForm other = FormOfNewReference();
  EXPECT_NE(0, std::memcmp(form.bytes + kNonceOffset, other.bytes + kNonceOffset, 8))
      << "two references of one process must differ in their random bytes";
}

// Without a socket the kernel vouches only for the caller: a live process
// of the same user that holds a grant must not be named by a form.
TEST(ExternalForm, AFormOfAnotherLiveProcessOfTheUserIsRefusedWithoutItsSocket) {
  FormMaker maker([] { return true; });
  EXPECT_EQ(Rebuild(maker.form), errAuthorizationInvalidRef);
}

TEST(ExternalForm, EveryFlippedBitOutsideThePidAndRandomBytesIsRefused) {
  const AuthorizationExternalForm good = FormOfNewReference();
  ASSERT_EQ(Rebuild(good), 0);
  // This covers the 192 bits of bytes 0 to 23, one flip at a time. The 32 pid bits are skipped and
  // the random bytes are never flipped.
  for (size_t bit = 0; bit < kNonceOffset * 8; ++bit) {
    // A neighbouring pid may be a process of ours started in the same clock
    // tick, for which the form is then as valid as its own; other pids are
    // covered by the forgeries below.
    if (bit / 8 >= kPidOffset && bit / 8 < kPidOffset + 4) continue;
    AuthorizationExternalForm form = good;
    form.bytes[bit / 8] ^= static_cast<char>(1u << (bit % 8));
    EXPECT_EQ(Rebuild(form), errAuthorizationInvalidRef) << "bit " << bit;
  }
}

TEST(ExternalForm, ForgedFormsAreRefused) {
  const AuthorizationExternalForm good = FormOfNewReference();
  AuthorizationExternalForm zero;
  std::memset(&zero, 0, sizeof zero);
  // The child exits at once and is reaped, so its pid names a process that is gone.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  waitpid(dead, nullptr, 0);
  struct Case {
    const char *what;
    AuthorizationExternalForm form;
  };
  // Each case changes one field of a good form. The version at byte 4 and the reserved bytes at 6
  // have no named offset above.
  const Case cases[] = {
      {"all zero", zero},
      {"random bytes zero", With<uint64_t>(good, kNonceOffset, 0)},
      {"the parent's pid with our start time", With<uint32_t>(good, kPidOffset, getppid())},
      {"a dead process", With<uint32_t>(good, kPidOffset, static_cast<uint32_t>(dead))},
      {"start time one tick later",
       With<uint64_t>(good, kStartTimeOffset, Field<uint64_t>(good, kStartTimeOffset) + 1)},
      {"another user id", With<uint32_t>(good, kUidOffset, getuid() + 1)},
      {"a pid beyond the kernel's range", With<uint32_t>(good, kPidOffset, 0x80000000u)},
      {"version 2", With<uint16_t>(good, 4, 2)},
      {"reserved bytes set", With<uint16_t>(good, 6, 1)},
  };
  for (const Case &c : cases) EXPECT_EQ(Rebuild(c.form), errAuthorizationInvalidRef) << c.what;
}

TEST(ExternalForm, AnotherUsersFormIsRefusedEvenWhenItNamesUs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  // The group is changed first, because once the user ids are 65534 the process could no longer
  // change its group.
  FormMaker maker([] { return setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0; });
  EXPECT_EQ(Field<uint32_t>(maker.form, kUidOffset), 65534u);
  EXPECT_EQ(Rebuild(maker.form), errAuthorizationInvalidRef) << "a form for another user";
  EXPECT_EQ(Rebuild(With<uint32_t>(maker.form, kUidOffset, 0)), errAuthorizationInvalidRef)
      << "the form claims our user, but the process it names belongs to another";
}

TEST(ExternalForm, NullPointersAndBadReferences) {
  AuthorizationRef ref = nullptr;
  const AuthorizationExternalForm good = FormOfNewReference();
  EXPECT_EQ(AuthorizationCreateFromExternalForm(nullptr, &ref), errAuthorizationInvalidPointer);
  EXPECT_EQ(AuthorizationCreateFromExternalForm(&good, nullptr), errAuthorizationInvalidPointer);
  AuthorizationExternalForm form;
  EXPECT_EQ(AuthorizationMakeExternalForm(nullptr, &form), errAuthorizationInvalidRef);
  ASSERT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref), 0);
  EXPECT_EQ(AuthorizationMakeExternalForm(ref, nullptr), errAuthorizationInvalidPointer);
  EXPECT_EQ(AuthorizationFree(ref, 0x100), errAuthorizationInvalidFlags);
  EXPECT_EQ(AuthorizationFree(ref, kAuthorizationFlagDefaults), 0);
  EXPECT_EQ(AuthorizationFree(nullptr, kAuthorizationFlagDefaults), errAuthorizationInvalidRef);
  EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, nullptr),
            errAuthorizationInvalidPointer);
  // ref still holds the freed pointer at this point, so the check below expects a refused create
  // to write null into it.
  EXPECT_EQ(AuthorizationCreate(nullptr, nullptr, 0x100, &ref), errAuthorizationInvalidFlags);
  EXPECT_EQ(ref, nullptr);
}

TEST(PrivilegedReference, IsNeverHandedToAProgramNotStartedByTheLauncher) {
  // As in Rebuild, the non-null seed shows whether a refusal nulls the out-pointer.
  AuthorizationRef ref = reinterpret_cast<AuthorizationRef>(&ref);
  EXPECT_EQ(AuthorizationCopyPrivilegedReference(&ref, kAuthorizationFlagDefaults),
            errAuthorizationInvalidRef);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(AuthorizationCopyPrivilegedReference(nullptr, kAuthorizationFlagDefaults),
            errAuthorizationInvalidPointer);
}

}  // namespace
