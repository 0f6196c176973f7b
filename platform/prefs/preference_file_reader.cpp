#include "platform/prefs/preference_file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/base/heap_buffer.hpp"
#include "platform/cf/cf_data.h"
#include "platform/cf/cf_property_list.h"
#include "platform/cf/cf_string.h"
#include "platform/prefs/store_trust.hpp"
#include "unix/full_transfer.h"
#include "unix/unique_fd.hpp"

namespace tolvan::prefs {
namespace {

FileState Fail(OSStatus *error, OSStatus value) {
  *error = value;
  return FileState::kFailed;
}

FileState ParseDictionary(const HeapBuffer &bytes, CFRef<CFDictionaryRef> *dictionary,
                          OSStatus *error) {
  auto data = CFRef<CFDataRef>::Adopt(CFDataCreateWithBytesNoCopy(
      kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()), kCFAllocatorNull));
  if (!data) return Fail(error, memFullErr);
  CFRef<CFStringRef> explanation;
  auto list = CFRef<CFPropertyListRef>::Adopt(CFPropertyListCreateFromXMLData(
      kCFAllocatorDefault, data.get(), kCFPropertyListImmutable, explanation.out()));
  // Taking a reader that ran short of memory for a corrupt file would make a
  // saver under a tight memory limit move good preferences aside.
  if (!list) {
    return TolvanPropertyListErrorIsOutOfMemory(explanation.get()) ? Fail(error, memFullErr)
                                                                    : FileState::kCorrupt;
  }
  if (CFGetTypeID(list.get()) != CFDictionaryGetTypeID()) return FileState::kCorrupt;
  dictionary->reset(static_cast<CFDictionaryRef>(list.release()));
  return FileState::kValid;
}

}  // namespace

FileState OpenPreferenceFile(int folder, const char *name, UniqueFd *file, struct stat *status,
                             OSStatus *error) {
  // O_NONBLOCK: a FIFO planted at the name must not hang the reader before
  // the check below refuses it.
  UniqueFd opened(
      ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!opened) return errno == ENOENT ? FileState::kAbsent : Fail(error, errno);
  if (::fstat(opened.get(), status) != 0) return Fail(error, errno);
  if (!IsTrustedStoreFile(*status)) return Fail(error, EPERM);
  if (status->st_size <= 0 || static_cast<size_t>(status->st_size) > kMaxPreferenceFileSize) {
    return FileState::kCorrupt;
  }
  *file = std::move(opened);
  return FileState::kValid;
}

FileState ParsePreferenceFile(int file, const struct stat &status,
                              CFRef<CFDictionaryRef> *dictionary, OSStatus *error) {
  HeapBuffer bytes = HeapBuffer::Allocate(static_cast<size_t>(status.st_size));
  if (!bytes) return Fail(error, memFullErr);
  // The store never rewrites a file in place, so the size cannot change
  // under the reader; a shorter read is an I/O fault, not a short file.
  OSStatus read_error = TolvanUNIXRead(file, bytes.data(), bytes.size(), nullptr);
  if (read_error != 0) return Fail(error, read_error == EPIPE ? EIO : read_error);
  return ParseDictionary(bytes, dictionary, error);
}

}  // namespace tolvan::prefs
