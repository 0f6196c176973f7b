#include "sec/tool_side/request_child_filter.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

namespace tolvan {
namespace {

#if defined(__x86_64__)
constexpr unsigned kNativeArchitecture = AUDIT_ARCH_X86_64;
// The x32 calls share the architecture word and set this bit in the number.
constexpr unsigned kForeignCallBit = 0x40000000;
#elif defined(__aarch64__)
constexpr unsigned kNativeArchitecture = AUDIT_ARCH_AARCH64;
constexpr unsigned kForeignCallBit = 0;
#else
#error "the request reading child's filter knows no system call numbers of this architecture"
#endif

// The parse allocates (brk, mmap and the rest of malloc's), the answer is
// written, and the process ends; the clock is read by the C library's
// time functions without a call where it can. The sanitizers' runtime
// also asks for its own signal stack.
constexpr unsigned kAllowed[] = {
    __NR_read,          __NR_write,  __NR_close,   __NR_brk,          __NR_mmap,
    __NR_munmap,        __NR_mremap, __NR_madvise, __NR_rt_sigreturn, __NR_rt_sigprocmask,
    __NR_clock_gettime, __NR_exit,   __NR_exit_group, __NR_sigaltstack,
};
constexpr unsigned kAllowedCount = sizeof kAllowed / sizeof kAllowed[0];

struct Program {
  // The first load, the architecture check (3), the foreign-call check
  // (2), one jump per allowed call, the kill and the allow.
  struct sock_filter steps[1 + 3 + 2 + kAllowedCount + 2];
};

constexpr struct sock_filter Load(unsigned offset) {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}

Program Build() {
  Program program{};
  unsigned at = 0;
  auto &steps = program.steps;
  constexpr unsigned kKill = SECCOMP_RET_KILL_PROCESS;
  // When a filter is attached, the kernel finds the calls it allows whatever
  // their arguments by running it, interrupts off, for each of some 900
  // call numbers of both architectures: for this filter about 30 µs, more
  // than the parse of a small request. That interpreter gives up at a load
  // of an argument, so this first one (the next load replaces it) ends the
  // search at once; the few calls the child makes each run the filter.
  steps[at++] = Load(offsetof(struct seccomp_data, args));
  steps[at++] = Load(offsetof(struct seccomp_data, arch));
  steps[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArchitecture, 1, 0);
  steps[at++] = BPF_STMT(BPF_RET | BPF_K, kKill);
  steps[at++] = Load(offsetof(struct seccomp_data, nr));
  // Numbers with the foreign bit set jump to the kill at the end.
  const unsigned toKill = kAllowedCount;
  steps[at++] = BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kForeignCallBit,
                         static_cast<unsigned char>(toKill), 0);
  for (unsigned i = 0; i < kAllowedCount; ++i) {
    // A match jumps over the remaining checks and the kill to the allow.
    const unsigned toAllow = kAllowedCount - i;
    steps[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAllowed[i],
                           static_cast<unsigned char>(toAllow), 0);
  }
  steps[at++] = BPF_STMT(BPF_RET | BPF_K, kKill);
  steps[at++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  return program;
}

}  // namespace

bool ConfineToReadingAndWriting() noexcept {
  Program program = Build();
  struct sock_fprog filter = {
      static_cast<unsigned short>(sizeof program.steps / sizeof program.steps[0]), program.steps};
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace tolvan
