#include "unix/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

extern "C" OSStatus TolvanSecOpenMissingStandardDescriptors(void) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is taken, and every lower one is open by now,
    // so the new descriptor is fd itself. Not close-on-exec: it stands in
    // for a standard descriptor.
    int opened = open("/dev/null", O_RDWR | O_NOCTTY);
    if (opened < 0) return errno;
    if (opened != fd) {
      (void)close(opened);
      return EBADF;
    }
  }
  return noErr;
}
