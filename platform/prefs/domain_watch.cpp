#include "platform/prefs/domain_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/prefs/preference_location.hpp"

namespace tolvan::prefs {
namespace {

// On the store's folder: a save publishes the domain's file by renaming it
// into place; another program may also create, write, change or remove it,
// and the folder itself may go.
constexpr uint32_t kStoreFolderEvents = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                        IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                        IN_MOVE_SELF | IN_ONLYDIR;
// On a folder above it while it is missing: a folder appearing below.
constexpr uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR;
// Enough for several events with the longest names.
constexpr size_t kEventBufferSize = 16 * (sizeof(struct inotify_event) + NAME_MAX + 1);
// Arm retries when a folder appears below the one it just watched.
constexpr int kArmAttempts = 16;

// The store's folder under root, then each folder above it up to root.
std::vector<std::string> FoldersFromStoreToRoot(std::string_view root) {
  std::vector<std::string> folders;
  std::string folder = ByHostFolderPath(root);
  const size_t root_length = root.size();
  while (folder.size() > root_length) {
    folders.push_back(folder);
    folder.erase(folder.rfind('/'));
  }
  folders.push_back(root.empty() ? std::string("/") : std::string(root));
  return folders;
}

bool Exists(const std::string &path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

OSStatus DomainWatch::Start(std::string_view root, std::string_view app_id, DomainWatch *watch) {
  DomainWatch started;
  OSStatus error = LocateDomainFile(root, app_id, &started.file_name_);
  if (error != noErr) return error;
  started.root_.assign(root);
  started.app_id_.assign(app_id);
  started.folders_ = FoldersFromStoreToRoot(root);
  started.inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!started.inotify_) return errno;
  // Watching before the first look: a save in between shows as an event.
  error = started.Arm();
  if (error == noErr) error = started.Look(&started.last_);
  if (error == noErr) *watch = std::move(started);
  return error;
}

OSStatus DomainWatch::Arm() {
  for (int attempt = 0; attempt < kArmAttempts; ++attempt) {
    size_t level = 0;
    int watched = -1;
    for (; level < folders_.size(); ++level) {
      const uint32_t events = level == 0 ? kStoreFolderEvents : kParentEvents;
      // Only where the events come from: every read walks the folders anew.
      watched = ::inotify_add_watch(inotify_.get(), folders_[level].c_str(), events);
      if (watched >= 0) break;
      if (errno != ENOENT && errno != ENOTDIR) return errno;
    }
    if (watched < 0) return ENOENT;
    if (watched_ >= 0 && watched_ != watched) ::inotify_rm_watch(inotify_.get(), watched_);
    watched_ = watched;
    watched_level_ = level;
    // A folder that appeared below since its add failed sent no event here.
    if (level == 0 || !Exists(folders_[level - 1])) return noErr;
  }
  return noErr;
}

OSStatus DomainWatch::ReadEvents(bool *relevant, bool *rearm) {
  alignas(struct inotify_event) char buffer[kEventBufferSize];
  for (;;) {
    const ssize_t length = ::read(inotify_.get(), buffer, sizeof buffer);
    if (length < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? noErr : errno;
    }
    for (ssize_t at = 0; at < length;) {
      const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
      at += static_cast<ssize_t>(sizeof *event + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        *relevant = *rearm = true;
      } else if (event->wd != watched_) {
        // The end of a watch Arm replaced.
      } else if (watched_level_ > 0 ||
                 (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
        *relevant = *rearm = true;
      } else if (event->len > 0 && std::strcmp(event->name, file_name_.c_str()) == 0) {
        *relevant = true;
      }
    }
  }
}

OSStatus DomainWatch::Look(SavedDomainSnapshot *snapshot) const {
  OSStatus error = SavedDomainSnapshot::Load(root_, app_id_, IndexUse::kUse, snapshot);
  if (error != noErr || snapshot->source() != SavedDomainSnapshot::Source::kIndexFile) {
    return error;
  }
  // Every pair will be compared: check the whole index now, so that damage
  // shows here, where the file can still be parsed instead.
  const IndexRead whole = snapshot->view().VisitPairs([](const IndexPair &) { return true; });
  if (whole != IndexRead::kDamaged) return noErr;
  return SavedDomainSnapshot::Load(root_, app_id_, IndexUse::kIgnore, snapshot);
}

OSStatus DomainWatch::CopyChanges(DomainChanges *changes) {
  bool relevant = false;
  bool rearm = false;
  OSStatus error = ReadEvents(&relevant, &rearm);
  if (error == noErr && rearm) error = Arm();
  if (error != noErr) return error;
  if (!relevant) return MakeNoChanges(changes);
  SavedDomainSnapshot now;
  error = Look(&now);
  if (error != noErr) return error;
  error = CompareIndexes(last_.view(), now.view(), changes);
  // Even after a failed comparison: the next one starts from what is there.
  last_ = std::move(now);
  return error;
}

}  // namespace tolvan::prefs
