// The tool as a service: root starts a copy per connection of the service
// socket (here systemd-socket-activate, as systemd would), and applications
// of throwaway users write through it.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fuse.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <sys/ptrace.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/url/url.h"
#include "sec/execute_request.h"
#include "sec/app_side/execute_request.hpp"
#include "platform/auth/served_caller.hpp"
#include "sec/app_side/helper_service.hpp"
#include "sec/tool_side/request_reading_child.hpp"
#include "tests/support/polkit_world.hpp"
#include "tests/tool/tool_test_support.hpp"
#include "unix/descriptor_passing.h"

namespace tolvan::test {
namespace {

constexpr OSStatus kGranted = 0;
constexpr OSStatus kNoOneAsked = errAuthorizationInteractionNotAllowed;

// This process and all it starts then see a kernel before Linux 6.5, which
// names no socket's peer by pidfd (SO_PEERPIDFD fails with ENOPROTOOPT).
// Root only (no no_new_privs needed). On other architectures than x86-64
// nothing is hidden.
inline bool HideKernelPeerPidfd() {
#if defined(__x86_64__)
  constexpr int kPeerPidfd = 77;
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getsockopt, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kPeerPidfd, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOPROTOOPT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return true;
#endif
}

// systemd-socket-activate accepting on the service socket, started by root
// with the built tool; stopped and its socket removed on every path.
class ServiceListener {
 public:
  explicit ServiceListener(const std::string &tool, bool (*prepare)() = nullptr)
      : log_(TOLVAN_BUILD_DIR "/service-test.log") {
    const std::string socket = HelperServiceSocketPath();
    MakeRootOwnedFolders(SystemRootPath("run/tolvan"));
    unlink(socket.c_str());
    pid_ = fork();
    if (pid_ == 0) {
      const int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (log >= 0) dup2(log, STDERR_FILENO);
      if (prepare != nullptr && !prepare()) _exit(126);
      execlp("systemd-socket-activate", "systemd-socket-activate", "--inetd", "--accept", "-l",
             socket.c_str(), tool.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    // The socket unit's SocketMode=0666, which systemd-socket-activate has
    // no option for; it listens right after it is bound.
    for (int tries = 0; tries < 500 && chmod(socket.c_str(), 0666) != 0; ++tries) {
      usleep(10 * 1000);
    }
    usleep(100 * 1000);
  }
  ~ServiceListener() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unlink(HelperServiceSocketPath().c_str());
    unlink(log_.c_str());
  }
  ServiceListener(const ServiceListener &) = delete;
  ServiceListener &operator=(const ServiceListener &) = delete;

  bool running() const { return pid_ > 0 && access(HelperServiceSocketPath().c_str(), F_OK) == 0; }
  pid_t pid() const { return pid_; }

  // How many copies of the tool it started, and how many ended, so far.
  size_t started() const { return CountInLog("Spawned "); }
  size_t ended() const { return CountInLog(" died "); }

 private:
  size_t CountInLog(const std::string &word) const {
    const std::string log = ReadWholeFile(log_);
    size_t count = 0;
    for (size_t at = log.find(word); at != std::string::npos; at = log.find(word, at + 1)) {
      ++count;
    }
    return count;
  }

  std::string log_;
  pid_t pid_ = -1;
};

// What a shell command prints on its standard output.
inline std::string OutputOf(const std::string &command) {
  std::string output;
  FILE *run = popen(command.c_str(), "r");
  if (run == nullptr) return output;
  char buffer[512];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, run)) > 0;) output.append(buffer, n);
  pclose(run);
  return output;
}

// The children of a process, as the kernel lists them.
inline std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  const std::string list =
      ReadWholeFile("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  size_t at = 0;
  while (at < list.size()) {
    const size_t end = list.find(' ', at);
    const std::string word = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!word.empty()) children.push_back(pid_t(std::stol(word)));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return children;
}

// One write the way every application makes it; the reply's status, or the
// call's when it failed.
inline OSStatus WriteThroughApplicationSide(const std::string &tool, CFDictionaryRef request) {
  auto url = CFRef<CFURLRef>::Adopt(CFURLCreateFromFileSystemRepresentation(
      kCFAllocatorDefault, reinterpret_cast<const UInt8 *>(tool.c_str()), CFIndex(tool.size()),
      false));
  AuthorizationRef authorization = nullptr;
  if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) != 0) {
    return -1;
  }
  CFDictionaryRef response = nullptr;
  OSStatus status =
      TolvanSecExecuteRequestInHelperTool(url.get(), authorization, request, &response);
  if (status == noErr) {
    status = TolvanSecGetErrorFromResponse(response);
    CFRelease(response);
  }
  AuthorizationFree(authorization, kAuthorizationFlagDefaults);
  return status;
}

// One write through the service alone, as tolvan-prefs makes it where the
// service answers: the reply's status, or the call's.
inline OSStatus WriteThroughServiceOnly(CFDictionaryRef request) {
  int error = 0;
  const UniqueFd service = ConnectToHelperService(&error);
  if (!service) return error;
  AuthorizationRef authorization = nullptr;
  if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) != 0) {
    return -1;
  }
  CFDictionaryRef response = nullptr;
  HelperToolEnding ending;
  OSStatus status =
      ExecuteRequestInHelperService(service.get(), authorization, request, &response, &ending);
  if (status == noErr) {
    status = TolvanSecGetErrorFromResponse(response);
    CFRelease(response);
  }
  AuthorizationFree(authorization, kAuthorizationFlagDefaults);
  return status;
}

// This process's own external form (all zero when none could be made).
inline AuthorizationExternalForm FormOfThisProcess() {
  AuthorizationExternalForm form = {};
  AuthorizationRef authorization = nullptr;
  if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) == 0) {
    (void)AuthorizationMakeExternalForm(authorization, &form);
    AuthorizationFree(authorization, kAuthorizationFlagDefaults);
  }
  return form;
}

// A connection made by hand: the offered descriptor, a form and a frame.
// The reply's status, or "no reply".
inline std::string ExchangeByHand(int offered, const AuthorizationExternalForm &form,
                                  const std::string &frame, const std::function<void()> &midway = {}) {
  int error = 0;
  UniqueFd socket = ConnectToHelperService(&error);
  if (!socket) return "no connection: " + std::to_string(error);
  (void)TolvanUNIXWriteDescriptor(socket.get(), offered);
  (void)TolvanUNIXWrite(socket.get(), form.bytes, sizeof form.bytes, nullptr);
  if (midway) midway();
  (void)TolvanUNIXWrite(socket.get(), frame.data(), frame.size(), nullptr);
  shutdown(socket.get(), SHUT_WR);
  CFRef<CFDictionaryRef> reply;
  if (CopyDictionaryTranslatingDescriptors(socket.get(), reply.out()) != 0) return "no reply";
  return std::to_string(TolvanSecGetErrorFromResponse(reply.get()));
}

// A FUSE volume (mounted by root, allow_other, as a user may where
// user_allow_other is set) with one file "f" whose server never answers an
// ioctl: whoever asks the file whether it is a terminal waits for ever.
class HangingFuseFile {
 public:
  HangingFuseFile() {
    char folder[] = "/tmp/tolvan-fuse-XXXXXX";
    if (mkdtemp(folder) == nullptr || chmod(folder, 0755) != 0) return;
    folder_ = folder;
    device_.reset(open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!device_) return;
    const std::string options = "fd=" + std::to_string(device_.get()) +
                                ",rootmode=40000,user_id=0,group_id=0,allow_other";
    if (mount("tolvan-test", folder, "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return;
    mounted_ = true;
    server_ = std::thread([this] { Serve(); });
  }
  ~HangingFuseFile() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    stop_ = true;
    if (server_.joinable()) server_.join();
    device_.reset();
    if (!folder_.empty()) rmdir(folder_.c_str());
  }
  HangingFuseFile(const HangingFuseFile &) = delete;
  HangingFuseFile &operator=(const HangingFuseFile &) = delete;

  bool ok() const { return mounted_; }
  std::string path() const { return folder_ + "/f"; }
  int ioctls() const { return ioctls_; }

 private:
  static fuse_attr Attributes(uint64_t node) {
    fuse_attr attr = {};
    attr.ino = node;
    attr.mode = node == FUSE_ROOT_ID ? S_IFDIR | 0755 : S_IFREG | 0666;
    attr.nlink = 1;
    return attr;
  }

  template <typename Payload>
  void Reply(uint64_t unique, int error, const Payload *payload) {
    char out[sizeof(fuse_out_header) + 512] = {};
    const size_t size = payload != nullptr ? sizeof *payload : 0;
    fuse_out_header header = {uint32_t(sizeof header + size), -error, unique};
    std::memcpy(out, &header, sizeof header);
    if (payload != nullptr) std::memcpy(out + sizeof header, payload, size);
    (void)!write(device_.get(), out, header.len);
  }

  void Serve() {
    std::vector<char> buffer(256 * 1024);
    while (!stop_) {
      struct pollfd ready = {device_.get(), POLLIN, 0};
      if (poll(&ready, 1, 100) <= 0) continue;
      const ssize_t got = read(device_.get(), buffer.data(), buffer.size());
      if (got < ssize_t(sizeof(fuse_in_header))) continue;
      fuse_in_header in;
      std::memcpy(&in, buffer.data(), sizeof in);
      const char *body = buffer.data() + sizeof in;
      switch (in.opcode) {
        case FUSE_INIT: {
          fuse_init_out init = {};
          init.major = FUSE_KERNEL_VERSION;
          init.minor = FUSE_KERNEL_MINOR_VERSION;
          init.max_write = 4096;
          Reply(in.unique, 0, &init);
          break;
        }
        case FUSE_LOOKUP: {
          if (std::strcmp(body, "f") != 0) {
            Reply<char>(in.unique, ENOENT, nullptr);
            break;
          }
          fuse_entry_out entry = {};
          entry.nodeid = 2;
          entry.attr = Attributes(2);
          Reply(in.unique, 0, &entry);
          break;
        }
        case FUSE_GETATTR: {
          fuse_attr_out attr = {};
          attr.attr = Attributes(in.nodeid);
          Reply(in.unique, 0, &attr);
          break;
        }
        case FUSE_OPEN: {
          fuse_open_out opened = {};
          opened.fh = 1;
          Reply(in.unique, 0, &opened);
          break;
        }
        case FUSE_IOCTL:
          ++ioctls_;
          break;
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
          break;
        case FUSE_FLUSH:
        case FUSE_RELEASE:
          Reply<char>(in.unique, 0, nullptr);
          break;
        default:
          Reply<char>(in.unique, ENOSYS, nullptr);
      }
    }
  }

  std::string folder_;
  UniqueFd device_;
  bool mounted_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> ioctls_{0};
  std::thread server_;
};

class HelperService : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = WhyNotInSystemRoot("starts the service as root and creates users");
    if (!why.empty()) GTEST_SKIP() << why;
    if (RunProgram({"sh", "-c", "command -v systemd-socket-activate >/dev/null"}) != 0) {
      GTEST_SKIP() << "needs systemd-socket-activate (Debian package systemd)";
    }
    ASSERT_TRUE(setup_lock_.held());
    ASSERT_TRUE(EnsureSystemRootMachineID());
    // The set-user-ID copy, for the way taken without the service.
    tool_ = scratch_.Track(InstallHelperTool("tolvan-helper-service-test"));
    ASSERT_FALSE(tool_.empty());
    group_ = ThrowawayAccounts::UniqueName("tvsadm");
    ASSERT_TRUE(accounts_.AddGroup(group_));
    ASSERT_TRUE(accounts_.AddUser(ThrowawayAccounts::UniqueName("tvsa"), "right horse battery",
                                  group_, &admin_));
    ASSERT_TRUE(WriteTestPamService());
    ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group_ + "\n"));
  }

  // The policy's agent prints the administrator's password: no terminal
  // needed. Only the administrator's group may read it, unless another
  // reader is named (0: everyone).
  void UseAnsweringAgent() { UseAnsweringAgentReadBy(admin_.gid); }
  void UseAnsweringAgentReadBy(gid_t reader) {
    const std::string agent = scratch_.Track(
        WriteTestAgent("answering-agent", "echo '" + admin_.password + "'\n", reader));
    ASSERT_FALSE(agent.empty());
    ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group_ + "\nagent = " + agent + "\n"));
  }

  std::string Tag(const char *name) const {
    return std::string("svc.") + name + "." + std::to_string(getpid());
  }

  AuthorizationSetupLock setup_lock_;
  StoreLock store_lock_;
  ThrowawayAccounts accounts_;
  ScratchFiles scratch_;
  std::string tool_;
  std::string group_;
  ThrowawayUser admin_;
};

// A sandboxed application (no_new_privs) cannot use a set-user-ID program:
// the service is its way to write.
TEST_F(HelperService, ACallerWithNoNewPrivsWritesThroughTheServiceAndIsRefusedWithout) {
  UseAnsweringAgent();
  auto through = RichRequest(Tag("nnp.service"));
  auto without = RichRequest(Tag("nnp.setuid"));
  const auto sandboxed = [&](CFDictionaryRef request, bool expect_granted) {
    return RunApplicationAs(
        admin_, nullptr,
        [&, request, expect_granted] {
          const OSStatus status = WriteThroughApplicationSide(tool_, request);
          if (expect_granted != (status == kGranted)) {
            return "write status " + std::to_string(status) + "\n";
          }
          return std::string();
        },
        [] { return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 ? "" : "no no_new_privs\n"; });
  };
  const std::string key = Tag("nnp.prefs");
  char home[] = "/tmp/tolvan-service-home-XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  ASSERT_EQ(chown(home, admin_.uid, admin_.gid), 0);
  int prefs_status = -1;
  {
    ServiceListener service(TOLVAN_HELPER_PATH);
    ASSERT_TRUE(service.running());
    EXPECT_EQ(sandboxed(through.get(), true), "");
    // tolvan-prefs itself, sandboxed as a desktop would: it finds, installs
    // and repairs no copy of the tool when the service answers.
    prefs_status = system(("HOME=" + std::string(home) + " setpriv --no-new-privs --reuid=" +
                           std::to_string(admin_.uid) + " --regid=" + std::to_string(admin_.gid) +
                           " --init-groups " TOLVAN_BUILD_DIR "/tolvan-prefs write " + key +
                           " through-the-service </dev/null")
                              .c_str());
  }
  const bool installed_nothing = access((std::string(home) + "/.local").c_str(), F_OK) != 0;
  RunProgram({"rm", "-rf", home});
  EXPECT_EQ(prefs_status, 0);
  EXPECT_TRUE(installed_nothing);
  EXPECT_EQ(StoreMismatches(DictionaryOf({{String(key).get(), CFSTR("through-the-service")}}).get()),
            "");
  EXPECT_EQ(StoreMismatches(through.get()), "");
  EXPECT_EQ(sandboxed(without.get(), false), "");
  EXPECT_EQ(StoreMismatches(without.get(), false), "");
}

// Polkit judges the caller, the socket's peer, by its rules as on the
// set-user-ID way; the service started inside the test's polkit world.
TEST_F(HelperService, PolkitRulesDecideForTheCallerThroughTheService) {
  if (access("/usr/lib/polkit-1/polkitd", X_OK) != 0) GTEST_SKIP() << "polkitd not installed";
  ThrowawayUser refused_user;
  ASSERT_TRUE(accounts_.AddUser(ThrowawayAccounts::UniqueName("tvsn"), "unused", "",
                                &refused_user));
  PolkitWorld world;
  ASSERT_EQ(world.Start(), "");
  ASSERT_TRUE(world.WriteRules(PolkitRuleFor(admin_, "YES") + PolkitRuleFor(refused_user, "NO")));
  ASSERT_TRUE(world.StartAuthority());
  ServiceListener service(TOLVAN_HELPER_PATH);
  ASSERT_TRUE(service.running());
  auto granted = RichRequest(Tag("polkit.yes"));
  auto denied = RichRequest(Tag("polkit.no"));
  const auto write_as = [&](const ThrowawayUser &user, CFDictionaryRef request, OSStatus expected) {
    return RunApplicationAs(user, nullptr, [&, request, expected] {
      const OSStatus status = WriteThroughApplicationSide(tool_, request);
      return status == expected ? "" : "status " + std::to_string(status);
    });
  };
  EXPECT_EQ(write_as(admin_, granted.get(), kGranted), "");
  EXPECT_EQ(write_as(refused_user, denied.get(), errAuthorizationDenied), "");
  EXPECT_EQ(service.started(), 2u);
  EXPECT_EQ(StoreMismatches(granted.get()), "");
  EXPECT_EQ(StoreMismatches(denied.get(), false), "");
}

// tolvan-prefs as the user of the calling child: its output, standard error
// included, on its controlling terminal when it has one, into the file
// home/said otherwise; the child leaves ^C to it. "" when it exits with
// expected.
inline std::string RunPrefs(const std::vector<std::string> &arguments, const std::string &home,
                            int expected) {
  const std::string output = home + "/said";
  const pid_t prefs = fork();
  if (prefs == 0) {
    int out = open("/dev/tty", O_WRONLY | O_NOCTTY);
    if (out < 0) out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(120);
    std::vector<char *> argv = {const_cast<char *>(TOLVAN_BUILD_DIR "/tolvan-prefs")};
    for (const std::string &argument : arguments) {
      argv.push_back(const_cast<char *>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const std::string home_variable = "HOME=" + home;
    char *environment[] = {const_cast<char *>(home_variable.c_str()),
                           const_cast<char *>("PATH=/usr/bin:/bin"), nullptr};
    execve(argv[0], argv.data(), environment);
    _exit(127);
  }
  signal(SIGINT, SIG_IGN);
  signal(SIGQUIT, SIG_IGN);
  int status = 0;
  if (prefs < 0 || waitpid(prefs, &status, 0) != prefs) return "tolvan-prefs not run\n";
  if (WIFEXITED(status) && WEXITSTATUS(status) == expected) return "";
  return "tolvan-prefs ended with wait status " + std::to_string(status) + "\n";
}

// Where polkit judges and no agent answers for the caller (a console or SSH
// login), tolvan-prefs brings polkit's text agent for its own process to
// its terminal: the administrator types the password there and the write
// lands through the service; a ^C there is a cancel, told on a line of its
// own. Without a terminal no one can be asked, and tolvan-prefs says so.
TEST_F(HelperService, PolkitsTextAgentAsksOnTheCallersTerminalThroughTheService) {
  if (access("/usr/lib/polkit-1/polkitd", X_OK) != 0) GTEST_SKIP() << "polkitd not installed";
  if (access("/usr/bin/pkttyagent", X_OK) != 0) GTEST_SKIP() << "pkttyagent not installed";
  PolkitWorld world;
  ASSERT_EQ(world.Start(), "");
  ASSERT_TRUE(world.WriteRules(PolkitAdminRuleFor(admin_) + PolkitRuleFor(admin_, "AUTH_ADMIN")));
  ASSERT_TRUE(world.StartAuthority());
  ServiceListener service(TOLVAN_HELPER_PATH);
  ASSERT_TRUE(service.running());
  char home[] = "/tmp/tolvan-service-home-XXXXXX";
  ASSERT_NE(mkdtemp(home), nullptr);
  ASSERT_EQ(chown(home, admin_.uid, admin_.gid), 0);
  {
    // status tells where the password will be typed.
    PasswordTerminal terminal({});
    ASSERT_TRUE(terminal.ok());
    EXPECT_EQ(RunApplicationAs(admin_, &terminal, [&] { return RunPrefs({"status"}, home, 0); }),
              "");
    terminal.Serve();
    EXPECT_NE(terminal.transcript().find("an administrator (a member of group sudo) types their "
                                         "password in an authentication agent of the session "
                                         "where one runs, else at polkit's text prompt on this "
                                         "terminal"),
              std::string::npos)
        << terminal.transcript();
  }
  struct Case {
    const char *name;
    std::string typed;
    int exit;
  } cases[] = {
      {"password", admin_.password, 0},
      {"interrupt", "\x03", 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = Tag("polkit.tty") + "." + c.name;
    PasswordTerminal terminal({c.typed}, "Password: ");
    ASSERT_TRUE(terminal.ok());
    EXPECT_EQ(RunApplicationAs(admin_, &terminal,
                               [&] { return RunPrefs({"write", key, "typed"}, home, c.exit); }),
              "")
        << terminal.transcript();
    terminal.Serve();  // what it showed last
    const std::string &shown = terminal.transcript();
    EXPECT_EQ(terminal.prompts(), 1u) << shown;
    EXPECT_NE(shown.find("AUTHENTICATING FOR org.tolvan.system.privilege.admin"), std::string::npos)
        << shown;
    EXPECT_EQ(shown.find(admin_.password), std::string::npos) << "echoed: " << shown;
    EXPECT_EQ(StoreMismatches(DictionaryOf({{String(key).get(), CFSTR("typed")}}).get(),
                              c.exit == 0),
              "");
    if (c.exit != 0) {
      const size_t said = shown.find("tolvan-prefs: cancelled");
      ASSERT_NE(said, std::string::npos) << shown;
      EXPECT_EQ(shown[said - 1], '\n') << shown;
    }
  }
  const std::string key = Tag("polkit.notty");
  EXPECT_EQ(RunApplicationAs(admin_, nullptr,
                             [&] { return RunPrefs({"write", key, "typed"}, home, 2); }),
            "");
  std::string said = ReadWholeFile(std::string(home) + "/said");
  EXPECT_NE(said.find("no one could be asked (no terminal and no authentication agent)"),
            std::string::npos)
      << said;
  EXPECT_EQ(RunApplicationAs(admin_, nullptr, [&] { return RunPrefs({"status"}, home, 0); }), "");
  said = ReadWholeFile(std::string(home) + "/said");
  EXPECT_NE(said.find("with none running no one can be asked and the write fails"),
            std::string::npos)
      << said;
  RunProgram({"rm", "-rf", home});
  // Each write, and each status finding out whether the service answers.
  EXPECT_EQ(service.started(), 5u);
  // No agent outlives its write.
  EXPECT_NE(RunProgram({"pgrep", "-u", std::to_string(admin_.uid), "pkttyagent"}), 0);
}

// tolvan-prefs status tells which way the next write takes.
TEST_F(HelperService, StatusSaysWhetherTheServiceTakesTheNextWrite) {
  const auto status_output = [] { return OutputOf(TOLVAN_BUILD_DIR "/tolvan-prefs status 2>&1"); };
  {
    ServiceListener service(TOLVAN_HELPER_PATH);
    ASSERT_TRUE(service.running());
    const std::string answering = status_output();
    EXPECT_NE(answering.find("next write: goes to the helper service"), std::string::npos)
        << answering;
  }
  const std::string gone = status_output();
  EXPECT_NE(gone.find("service: not used: " + HelperServiceSocketPath() + " does not exist"),
            std::string::npos)
      << gone;
  EXPECT_EQ(gone.find("next write: goes to the helper service"), std::string::npos) << gone;
}

// A socket at the service's place that someone other than root listens on
// gets neither the caller's terminal nor its form: the write takes the
// set-user-ID way.
TEST_F(HelperService, ASocketNotRootsIsNotUsed) {
  UseAnsweringAgent();
  const std::string path = HelperServiceSocketPath();
  ASSERT_TRUE(MakeRootOwnedFolders(SystemRootPath("run/tolvan")));
  unlink(path.c_str());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t impostor = fork();
  if (impostor == 0) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    // Bound where only root may, listened on as the user: the kernel names
    // the listener by who called listen.
    if (bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0666) != 0 || !BecomeUser(admin_, false) || listen(listener, 8) != 0) {
      _exit(1);
    }
    (void)!write(ready[1], "r", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  auto request = RichRequest(Tag("impostor"));
  const std::string report = RunApplicationAs(admin_, nullptr, [&] {
    const OSStatus status = WriteThroughApplicationSide(tool_, request.get());
    return status == kGranted ? "" : "status " + std::to_string(status);
  });
  kill(impostor, SIGKILL);
  waitpid(impostor, nullptr, 0);
  unlink(path.c_str());
  EXPECT_EQ(report, "");
  EXPECT_EQ(StoreMismatches(request.get()), "");
}

// The own authority asks on the terminal the caller passed, and only when
// it is the caller's controlling terminal.
TEST_F(HelperService, TheOwnAuthorityAsksOnlyOnTheCallersOwnTerminal) {
  // The second write has other keys: let off only by a session-wide grant.
  ASSERT_TRUE(WriteAuthorizationPolicy("admin-group = " + group_ + "\nremember = session\n"));
  ServiceListener service(TOLVAN_HELPER_PATH);
  ASSERT_TRUE(service.running());
  PasswordTerminal own({admin_.password});
  ASSERT_TRUE(own.ok());
  auto asked = RichRequest(Tag("tty.own"));
  auto remembered = RichRequest(Tag("tty.remembered"));
  // The second write is let off by the timestamp of the caller's session.
  EXPECT_EQ(RunApplicationAs(admin_, &own,
                             [&] {
                               std::string report;
                               for (const auto &request : {asked.get(), remembered.get()}) {
                                 const OSStatus status = WriteThroughApplicationSide(tool_, request);
                                 if (status != kGranted) report += "status " + std::to_string(status);
                               }
                               return report;
                             }),
            "")
      << own.transcript();
  EXPECT_EQ(own.prompts(), 1u) << own.transcript();
  EXPECT_EQ(StoreMismatches(asked.get()), "");
  EXPECT_EQ(StoreMismatches(remembered.get()), "");

  // A terminal the caller holds open but that is not its controlling one,
  // in a session of its own: neither asked there nor let off by the
  // timestamp of the first session.
  PasswordTerminal foreign({admin_.password});
  ASSERT_TRUE(foreign.ok());
  int foreign_master = -1, foreign_slave = -1;
  ASSERT_EQ(openpty(&foreign_master, &foreign_slave, nullptr, nullptr, nullptr), 0);
  UniqueFd master(foreign_master), slave(foreign_slave);
  ASSERT_EQ(fchown(slave.get(), admin_.uid, gid_t(-1)), 0);
  auto refused = RichRequest(Tag("tty.foreign"));
  EXPECT_EQ(RunApplicationAs(admin_, &foreign,
                             [&] {
                               const std::string got = ExchangeByHand(
                                   slave.get(), FormOfThisProcess(), FrameOf(refused.get()));
                               return got == std::to_string(kNoOneAsked) ? "" : "reply " + got;
                             }),
            "");
  EXPECT_EQ(foreign.prompts(), 0u) << foreign.transcript();
  EXPECT_EQ(StoreMismatches(refused.get(), false), "");
}

// A forget through the service (the terminal, then nothing) ends the
// timestamp of the caller's session: the next write asks again. A second
// one, with nothing remembered, succeeds too.
TEST_F(HelperService, AForgetThroughTheServiceMakesTheNextWriteAskAgain) {
  ServiceListener service(TOLVAN_HELPER_PATH);
  ASSERT_TRUE(service.running());
  PasswordTerminal terminal({admin_.password});
  ASSERT_TRUE(terminal.ok());
  auto first = RichRequest(Tag("forget.first"));
  auto again = RichRequest(Tag("forget.again"));
  EXPECT_EQ(RunApplicationAs(admin_, &terminal,
                             [&] {
                               std::string report;
                               auto forget = [&] {
                                 int error = 0;
                                 UniqueFd socket = ConnectToHelperService(&error);
                                 const OSStatus status =
                                     socket ? ForgetThroughHelperService(socket.get()) : error;
                                 if (status != noErr) report += "forget " + std::to_string(status);
                               };
                               for (const auto &request : {first.get(), again.get()}) {
                                 const OSStatus status = WriteThroughApplicationSide(tool_, request);
                                 if (status != kGranted) report += "status " + std::to_string(status);
                                 forget();
                               }
                               return report;
                             }),
            "")
      << terminal.transcript();
  EXPECT_EQ(terminal.prompts(), 2u) << terminal.transcript();
  EXPECT_EQ(StoreMismatches(again.get()), "");
}

// The copy asks on a terminal whose keys signal the caller, not the copy:
// a caller killed at the prompt (^C, as a person would) must not leave the
// copy reading the person's next keys, with echo off, until its time runs
// out.
TEST_F(HelperService, ACallerGoneAtThePasswordPromptLeavesItsTerminalAtOnce) {
  ServiceListener service(TOLVAN_HELPER_PATH);
  ASSERT_TRUE(service.running());
  int master_end = -1, slave_end = -1;
  ASSERT_EQ(openpty(&master_end, &slave_end, nullptr, nullptr, nullptr), 0);
  UniqueFd master(master_end), slave(slave_end);
  ASSERT_EQ(fcntl(master.get(), F_SETFL, O_NONBLOCK), 0);
  auto request = RichRequest(Tag("tty.gone"));
  // A login shell's session whose foreground job is the application; the
  // shell outlives it, as it would.
  int job_pipe[2];
  ASSERT_EQ(pipe2(job_pipe, O_CLOEXEC), 0);
  const pid_t shell = fork();
  if (shell == 0) {
    if (setsid() < 0 || ioctl(slave.get(), TIOCSCTTY, 0) != 0 ||
        fchown(slave.get(), admin_.uid, gid_t(-1)) != 0 || !BecomeUser(admin_, false)) {
      _exit(1);
    }
    const pid_t job = fork();
    if (job == 0) {
      (void)WriteThroughApplicationSide(tool_, request.get());
      _exit(0);
    }
    (void)!write(job_pipe[1], &job, sizeof job);
    pause();
    _exit(0);
  }
  close(job_pipe[1]);
  pid_t job = -1;
  const bool job_known = read(job_pipe[0], &job, sizeof job) == sizeof job;
  close(job_pipe[0]);
  std::string transcript;
  bool asked = false;
  for (int waited = 0; waited < 300 && !asked; ++waited) {
    char buffer[256];
    for (ssize_t n; (n = read(master.get(), buffer, sizeof buffer)) > 0;) {
      transcript.append(buffer, size_t(n));
    }
    asked = transcript.find("Password for ") != std::string::npos && !TerminalEchoIsOn(master.get());
    if (!asked) usleep(100 * 1000);
  }
  if (job_known) kill(job, SIGKILL);
  bool left = false;
  for (int waited = 0; waited < 50 && !left; ++waited) {
    left = service.ended() == 1;
    if (!left) usleep(100 * 1000);
  }
  const bool echo_back = TerminalEchoIsOn(master.get());
  kill(shell, SIGKILL);
  waitpid(shell, nullptr, 0);
  ASSERT_TRUE(job_known);
  EXPECT_TRUE(asked) << transcript;
  EXPECT_TRUE(left) << "the copy still reads the terminal";
  EXPECT_TRUE(echo_back);
  EXPECT_EQ(StoreMismatches(request.get(), false), "");
}

// Only a character device is asked whether it is a terminal: the question
// goes to whatever serves the file, and a FUSE server may never answer it,
// holding the copy until its time runs out.
TEST_F(HelperService, AnOfferedFileThatIsNoDeviceIsNotAskedWhetherItIsATerminal) {
  HangingFuseFile fuse;
  if (!fuse.ok()) GTEST_SKIP() << "cannot mount a FUSE volume here";
  UseAnsweringAgent();
  ServiceListener service(TOLVAN_HELPER_PATH);
  ASSERT_TRUE(service.running());
  auto request = RichRequest(Tag("fuse"));
  EXPECT_EQ(RunApplicationAs(admin_, nullptr,
                             [&] {
                               UniqueFd offered(open(fuse.path().c_str(), O_RDONLY | O_CLOEXEC));
                               if (!offered) return std::string("cannot open the FUSE file\n");
                               const std::string got = ExchangeByHand(
                                   offered.get(), FormOfThisProcess(), FrameOf(request.get()));
                               return got == std::to_string(kGranted) ? "" : "reply " + got;
                             }),
            "");
  EXPECT_EQ(fuse.ioctls(), 0);
  EXPECT_EQ(StoreMismatches(request.get()), "");
}

// Before Linux 6.5 the service cannot pin a caller that is not its child
// and refuses every one: the application side then takes the set-user-ID
// way (its tool is the caller's child) instead of failing every write.
TEST_F(HelperService, WhereTheKernelCannotNameCallersTheSetUserIDWayIsTaken) {
  UseAnsweringAgent();
  ServiceListener service(TOLVAN_HELPER_PATH, HideKernelPeerPidfd);
  ASSERT_TRUE(service.running());
  auto request = RichRequest(Tag("oldkernel"));
  EXPECT_EQ(RunApplicationAs(
                admin_, nullptr,
                [&] {
                  const OSStatus status = WriteThroughApplicationSide(tool_, request.get());
                  return status == kGranted ? "" : "status " + std::to_string(status);
                },
                [] { return HideKernelPeerPidfd() ? std::string() : std::string("no filter\n"); }),
            "");
  EXPECT_EQ(StoreMismatches(request.get()), "");
}

// The subject is the socket's peer: a form made by another process of the
// same user is refused before anyone is asked, and the service serves on.
TEST_F(HelperService, AFormNamingAnotherProcessIsRefusedAndTheServiceServesOn) {
  UseAnsweringAgent();
  ServiceListener service(TOLVAN_HELPER_PATH);
  ASSERT_TRUE(service.running());
  auto forged = RichRequest(Tag("forged"));
  auto honest = RichRequest(Tag("honest"));
  EXPECT_EQ(RunApplicationAs(admin_, nullptr,
                             [&] {
                               int pipe_ends[2];
                               if (pipe(pipe_ends) != 0) return std::string("no pipe\n");
                               const pid_t other = fork();
                               if (other == 0) {
                                 const AuthorizationExternalForm form = FormOfThisProcess();
                                 (void)!write(pipe_ends[1], form.bytes, sizeof form.bytes);
                                 pause();
                                 _exit(0);
                               }
                               AuthorizationExternalForm form = {};
                               (void)TolvanUNIXRead(pipe_ends[0], form.bytes, sizeof form.bytes,
                                                    nullptr);
                               UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
                               std::string report;
                               const std::string got =
                                   ExchangeByHand(null.get(), form, FrameOf(forged.get()));
                               if (got != "no reply") report += "forged form: " + got + "\n";
                               kill(other, SIGKILL);
                               waitpid(other, nullptr, 0);
                               const OSStatus status = WriteThroughApplicationSide(tool_, honest.get());
                               if (status != kGranted) report += "then: " + std::to_string(status);
                               return report;
                             }),
            "");
  EXPECT_EQ(StoreMismatches(forged.get(), false), "");
  EXPECT_EQ(StoreMismatches(honest.get()), "");
}

// A caller that stops itself halfway through its request stops nobody
// else: each connection has a copy of its own, not the caller's child.
TEST_F(HelperService, ACallerStoppedMidRequestHoldsUpNoOtherCaller) {
  UseAnsweringAgent();
  ServiceListener service(TOLVAN_HELPER_PATH);
  ASSERT_TRUE(service.running());
  auto stalled = RichRequest(Tag("stalled"));
  auto other = RichRequest(Tag("other"));
  const pid_t stopped = fork();
  if (stopped == 0) {
    if (!BecomeUser(admin_, false)) _exit(1);
    UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    (void)ExchangeByHand(null.get(), FormOfThisProcess(), FrameOf(stalled.get()),
                         [] { raise(SIGSTOP); });
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(stopped, &status, WUNTRACED), stopped);
  EXPECT_TRUE(WIFSTOPPED(status));
  EXPECT_EQ(RunApplicationAs(admin_, nullptr,
                             [&] {
                               const OSStatus written = WriteThroughApplicationSide(tool_, other.get());
                               return written == kGranted ? "" : "status " + std::to_string(written);
                             }),
            "");
  // Nor does its own copy wait for it for ever: when the request's time
  // (10 seconds) runs out it is given up, while the caller is still stopped.
  bool gave_up = false;
  for (int waited = 0; waited < 150 && !gave_up; ++waited) {
    gave_up = service.ended() == 2;
    if (!gave_up) usleep(100 * 1000);
  }
  EXPECT_TRUE(gave_up);
  kill(stopped, SIGKILL);
  waitpid(stopped, nullptr, 0);
  EXPECT_EQ(StoreMismatches(other.get()), "");
  EXPECT_EQ(StoreMismatches(stalled.get(), false), "");
}

// The copy is not its caller's process: its real and saved user stay
// root's, so the caller can neither signal, stop nor trace it. The request
// reading child is the caller's (it took the caller's ids for good), and one the
// caller stops holds the copy no longer than the request reading time, after
// which the request is malformed and nothing of the connection is left.
TEST_F(HelperService, ACallerCanNeitherSignalNorStopNorTraceItsCopy) {
  ServiceListener service(TOLVAN_HELPER_PATH);
  ASSERT_TRUE(service.running());
  auto request = RichRequest(Tag("apart"));
  const pid_t listener = service.pid();
  const uid_t uid = admin_.uid;
  EXPECT_EQ(RunApplicationAs(admin_, nullptr, [&] {
    int error = 0;
    UniqueFd socket = ConnectToHelperService(&error);
    if (!socket) return "no connection: " + std::to_string(error);
    UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const AuthorizationExternalForm form = FormOfThisProcess();
    (void)TolvanUNIXWriteDescriptor(socket.get(), null.get());
    (void)TolvanUNIXWrite(socket.get(), form.bytes, sizeof form.bytes, nullptr);
    // The copy waits for the frame, its request reading child for the request.
    pid_t copy = 0, summary = 0;
    for (int tries = 0; tries < 100 && summary == 0; ++tries) {
      const std::vector<pid_t> copies = ChildrenOf(listener);
      copy = copies.size() == 1 ? copies[0] : 0;
      const std::vector<pid_t> children = copy != 0 ? ChildrenOf(copy) : std::vector<pid_t>();
      summary = children.size() == 1 ? children[0] : 0;
      if (summary == 0) usleep(50 * 1000);
    }
    if (summary == 0) return std::string("no copy with its request reading child\n");
    std::string report;
    const std::string ids = StatusField(ProcFile(copy, "status"), "Uid");
    const std::string expected = "0\t" + std::to_string(uid) + "\t0\t" + std::to_string(uid);
    if (ids != expected) report += "copy's user ids " + ids + "\n";
    const struct {
      const char *what;
      long (*attempt)(pid_t);
    } kAttempts[] = {
        {"kill 0", [](pid_t pid) -> long { return kill(pid, 0); }},
        {"SIGSTOP", [](pid_t pid) -> long { return kill(pid, SIGSTOP); }},
        {"SIGKILL", [](pid_t pid) -> long { return kill(pid, SIGKILL); }},
        {"ptrace", [](pid_t pid) { return ptrace(PTRACE_SEIZE, pid, nullptr, nullptr); }},
    };
    for (const auto &attempt : kAttempts) {
      errno = 0;
      const long result = attempt.attempt(copy);
      if (result != -1 || errno != EPERM) {
        report += std::string(attempt.what) + ": " + std::to_string(result) + " " +
                  std::strerror(errno) + "\n";
      }
    }
    if (kill(summary, SIGSTOP) != 0) report += "the request reading child is not the caller's\n";
    const std::string frame = FrameOf(request.get());
    const auto sent = std::chrono::steady_clock::now();
    (void)TolvanUNIXWrite(socket.get(), frame.data(), frame.size(), nullptr);
    shutdown(socket.get(), SHUT_WR);
    // A request the stopped child never read is malformed: the copy ends
    // without a reply.
    CFRef<CFDictionaryRef> reply;
    if (CopyDictionaryTranslatingDescriptors(socket.get(), reply.out()) == 0) {
      report += "a reply to a request no one read\n";
    }
    const auto waited = std::chrono::steady_clock::now() - sent;
    if (waited > kRequestChildTime + std::chrono::seconds(5)) report += "held too long\n";
    for (int tries = 0; tries < 50 && kill(summary, 0) == 0; ++tries) usleep(100 * 1000);
    if (kill(summary, 0) == 0) report += "the stopped request reading child is still there\n";
    return report;
  }),
            "");
  EXPECT_EQ(StoreMismatches(request.get(), false), "");
}

// The whole request has one span of time, not each read: a caller that
// sends a byte every few seconds is cut off at its end.
TEST_F(HelperService, ACallerDribblingItsRequestIsCutOffAtTheWholeRequestDeadline) {
  ServiceListener service(TOLVAN_HELPER_PATH);
  ASSERT_TRUE(service.running());
  auto request = RichRequest(Tag("dribble"));
  EXPECT_EQ(RunApplicationAs(admin_, nullptr, [&] {
    int error = 0;
    UniqueFd socket = ConnectToHelperService(&error);
    if (!socket) return "no connection: " + std::to_string(error);
    const auto start = std::chrono::steady_clock::now();
    UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    (void)TolvanUNIXWriteDescriptor(socket.get(), null.get());
    const AuthorizationExternalForm form = FormOfThisProcess();
    const std::string bytes =
        std::string(reinterpret_cast<const char *>(form.bytes), sizeof form.bytes) +
        FrameOf(request.get());
    bool cut_off = false;
    for (size_t at = 0; at < bytes.size() && !cut_off; ++at) {
      if (send(socket.get(), &bytes[at], 1, MSG_NOSIGNAL) != 1) break;
      // A byte every 3 seconds, well within any bound of one read.
      struct pollfd ended = {socket.get(), POLLIN | POLLRDHUP, 0};
      cut_off = poll(&ended, 1, 3000) == 1;
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    const long deadline = long(auth::kServedRequestSeconds);
    if (took < deadline - 1 || took > deadline + 4) {
      return "cut off after " + std::to_string(took) + " s\n";
    }
    return std::string();
  }),
            "");
  EXPECT_EQ(service.ended(), 1u);
  EXPECT_EQ(StoreMismatches(request.get(), false), "");
}

// One user's copies are bounded: past the bound a connection is told
// "busy" at once and its copy ends, so that one user's many connections
// keep no other user's write out. The application takes the set-user-ID
// way instead.
TEST_F(HelperService, OneUserPastItsBoundIsBusyWhileAnotherUsersWriteLands) {
  // Another administrator, with the same password, whose copy runs the
  // same answering agent.
  UseAnsweringAgentReadBy(0);
  ThrowawayUser other;
  ASSERT_TRUE(
      accounts_.AddUser(ThrowawayAccounts::UniqueName("tvso"), admin_.password, group_, &other));
  ServiceListener service(TOLVAN_HELPER_PATH);
  ASSERT_TRUE(service.running());
  constexpr int kConnections = 64;
  const int held = auth::kServedCopiesPerUser;
  auto fallback = RichRequest(Tag("bound.fallback"));
  auto others = RichRequest(Tag("bound.other"));
  int flooded[2], release[2];
  ASSERT_EQ(pipe2(flooded, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  // One user's connections, all opened at once and held open; a report
  // when they are told what the bound says.
  const pid_t flooder = fork();
  if (flooder == 0) {
    close(flooded[0]);
    close(release[1]);
    std::string report;
    if (!BecomeUser(admin_, false)) report = "cannot become the user\n";
    std::vector<UniqueFd> connections;
    const AuthorizationExternalForm form = FormOfThisProcess();
    UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (int i = 0; i < kConnections && report.empty(); ++i) {
      int error = 0;
      connections.push_back(ConnectToHelperService(&error));
      (void)TolvanUNIXWriteDescriptor(connections.back().get(), null.get());
      (void)send(connections.back().get(), form.bytes, sizeof form.bytes, MSG_NOSIGNAL);
    }
    (void)!write(flooded[1], "o", 1);
    // The answers that come within a few seconds, well before the held
    // copies' time runs out.
    const auto answered_by = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int busy = 0, silent = 0;
    for (const UniqueFd &connection : connections) {
      struct pollfd answer = {connection.get(), POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          answered_by - std::chrono::steady_clock::now());
      if (poll(&answer, 1, int(std::max<long>(0, long(left.count())))) != 1) {
        ++silent;
        continue;
      }
      CFRef<CFDictionaryRef> reply;
      if (CopyDictionaryTranslatingDescriptors(connection.get(), reply.out()) == 0 &&
          TolvanSecGetErrorFromResponse(reply.get()) == kHelperServiceBusyErr) {
        ++busy;
      }
    }
    if (busy != kConnections - held || silent != held) {
      report += "busy " + std::to_string(busy) + ", held " + std::to_string(silent) + "\n";
    }
    // One more of this user's writes: busy through the service, and taken
    // by the set-user-ID tool instead.
    const OSStatus written = WriteThroughApplicationSide(tool_, fallback.get());
    if (written != kGranted) report += "fallback write " + std::to_string(written) + "\n";
    (void)!write(flooded[1], report.data(), report.size());
    close(flooded[1]);
    char byte;
    (void)!read(release[0], &byte, 1);
    _exit(0);
  }
  close(flooded[1]);
  close(release[0]);
  // Once the first user's connections are open, another user's write lands
  // within seconds.
  char opened = 0;
  ASSERT_EQ(read(flooded[0], &opened, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  const std::string other_report = RunApplicationAs(other, nullptr, [&] {
    const OSStatus status = WriteThroughApplicationSide(tool_, others.get());
    return status == kGranted ? "" : "status " + std::to_string(status);
  });
  const auto took = std::chrono::steady_clock::now() - start;
  std::string flood_report;
  char buffer[512];
  for (ssize_t n; (n = read(flooded[0], buffer, sizeof buffer)) > 0;) {
    flood_report.append(buffer, size_t(n));
  }
  close(flooded[0]);
  close(release[1]);
  waitpid(flooder, nullptr, 0);
  EXPECT_EQ(flood_report, "");
  EXPECT_EQ(other_report, "");
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(StoreMismatches(fallback.get()), "");
  EXPECT_EQ(StoreMismatches(others.get()), "");
}

// A caller the kernel names by no pid (connected from a PID namespace the
// service's copy cannot see: here the copy runs in a new one) can be
// neither pinned nor served: it is refused at once, whatever it sends, and
// the application takes the set-user-ID way.
TEST_F(HelperService, APeerWithoutAPidIsRefusedAtOnce) {
  UseAnsweringAgent();
  ServiceListener service(TOLVAN_HELPER_PATH,
                          [] { return unshare(CLONE_NEWPID) == 0; });
  ASSERT_TRUE(service.running());
  auto request = RichRequest(Tag("unseen"));
  EXPECT_EQ(RunApplicationAs(admin_, nullptr, [&] {
    std::string report;
    int error = 0;
    UniqueFd socket = ConnectToHelperService(&error);
    if (!socket) return "no connection: " + std::to_string(error);
    // The terminal message alone, and then nothing.
    UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
    (void)TolvanUNIXWriteDescriptor(socket.get(), null.get());
    struct pollfd answer = {socket.get(), POLLIN, 0};
    CFRef<CFDictionaryRef> reply;
    if (poll(&answer, 1, 3000) != 1 ||
        CopyDictionaryTranslatingDescriptors(socket.get(), reply.out()) != 0) {
      report += "no reply at once\n";
    } else if (TolvanSecGetErrorFromResponse(reply.get()) != kHelperServiceUnseenCallerErr) {
      report += "reply " + std::to_string(TolvanSecGetErrorFromResponse(reply.get())) + "\n";
    }
    const OSStatus status = WriteThroughApplicationSide(tool_, request.get());
    if (status != kGranted) report += "write " + std::to_string(status) + "\n";
    return report;
  }),
            "");
  EXPECT_EQ(StoreMismatches(request.get()), "");
}

// systemd past the socket's MaxConnections= accepts a connection and closes
// it at once: the application takes the set-user-ID way, and where none can
// gain root (no_new_privs), tolvan-prefs says the service is busy.
TEST_F(HelperService, AServiceThatClosesUnansweredIsBusyAndTheSetUserIDWayIsTaken) {
  UseAnsweringAgent();
  const std::string path = HelperServiceSocketPath();
  ASSERT_TRUE(MakeRootOwnedFolders(SystemRootPath("run/tolvan")));
  unlink(path.c_str());
  struct sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(listen(listener.get(), 64), 0);
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop) {
      struct pollfd ready = {listener.get(), POLLIN, 0};
      if (poll(&ready, 1, 100) == 1) close(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
  });
  auto request = RichRequest(Tag("closed"));
  const std::string key = Tag("closed.prefs");
  const std::string written = RunApplicationAs(admin_, nullptr, [&] {
    const OSStatus status = WriteThroughApplicationSide(tool_, request.get());
    return status == kGranted ? "" : "status " + std::to_string(status);
  });
  const std::string said =
      OutputOf("HOME=/nonexistent setpriv --no-new-privs --reuid=" + std::to_string(admin_.uid) +
                         " --regid=" + std::to_string(admin_.gid) +
                         " --init-groups " TOLVAN_BUILD_DIR "/tolvan-prefs write " + key +
                         " never </dev/null 2>&1; echo \"exit $?\"");
  stop = true;
  closer.join();
  unlink(path.c_str());
  EXPECT_EQ(written, "");
  EXPECT_EQ(StoreMismatches(request.get()), "");
  EXPECT_NE(said.find("busy: the helper service takes no more connections"), std::string::npos)
      << said;
  EXPECT_EQ(said.find("exit 0"), std::string::npos) << said;
  EXPECT_EQ(StoreMismatches(DictionaryOf({{String(key).get(), CFSTR("never")}}).get(), false), "");
}

// Every one of many callers at once gets its reply from the service, and
// every write is kept: as many administrators as it takes for none to pass
// the bound on one user's copies, each with as many callers as it allows.
TEST_F(HelperService, SixtyFourCallersAtOnceAllGetTheirReplyAndNoWriteIsLost) {
  UseAnsweringAgentReadBy(0);
  constexpr int kCallers = 64;
  constexpr int kUsers = kCallers / auth::kServedCopiesPerUser;
  std::vector<ThrowawayUser> users = {admin_};
  for (int i = 1; i < kUsers; ++i) {
    ThrowawayUser user;
    ASSERT_TRUE(accounts_.AddUser(ThrowawayAccounts::UniqueName("tvs" + std::to_string(i) + "x"),
                                  admin_.password, group_, &user));
    users.push_back(user);
  }
  ServiceListener service(TOLVAN_HELPER_PATH);
  ASSERT_TRUE(service.running());
  std::vector<CFRef<CFDictionaryRef>> requests;
  for (int i = 0; i < kCallers; ++i) {
    requests.push_back(DictionaryOf(
        {{String(Tag("many") + "." + std::to_string(i)).get(), kCFBooleanTrue}}));
  }
  std::vector<pid_t> callers;
  for (int i = 0; i < kCallers; ++i) {
    const pid_t caller = fork();
    if (caller == 0) {
      if (!BecomeUser(users[size_t(i % kUsers)], false)) _exit(2);
      _exit(WriteThroughServiceOnly(requests[size_t(i)].get()) == kGranted ? 0 : 1);
    }
    callers.push_back(caller);
  }
  int granted = 0;
  for (const pid_t caller : callers) {
    int status = 0;
    if (waitpid(caller, &status, 0) == caller && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++granted;
    }
  }
  EXPECT_EQ(granted, kCallers);
  EXPECT_EQ(service.started(), size_t(kCallers));
  for (const auto &request : requests) EXPECT_EQ(StoreMismatches(request.get()), "");
}

}  // namespace
}  // namespace tolvan::test
