/* The path of the running executable. */
#ifndef TOLVAN_UNIX_EXECUTABLE_PATH_H
#define TOLVAN_UNIX_EXECUTABLE_PATH_H

#include <stdint.h>

#include "platform/base/tolvan_nodiscard.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Stores the absolute path of the running executable, with its terminating
 * zero byte, in buffer, whose size in bytes is *bufferSize.
 * 0 on success, *bufferSize then holding the path's length plus 1.
 * -1 when the buffer is too small (*bufferSize then receives the size
 * needed, so a first call with a size of 0 always reports it), or when the
 * executable has no path any more (it was removed while running).
 * EINVAL when bufferSize is null, or buffer is null with a non-zero size;
 * another errno value when the path cannot be read. */
TOLVAN_NODISCARD int TolvanGetExecutablePath(char *buffer, uint32_t *bufferSize);

/* The same path in a block of its own, read from the kernel once (where the
 * two calls above read it twice): *path receives a zero-terminated copy
 * allocated with malloc, which the caller frees with free().
 * 0 on success; -1 when the executable has no path any more; ENOMEM;
 * EINVAL when path is null; another errno value when the path cannot be
 * read. *path is null on every failure. */
TOLVAN_NODISCARD int TolvanCopyExecutablePath(char **path);

#ifdef __cplusplus
}
#endif

#endif
