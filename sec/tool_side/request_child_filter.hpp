// The system calls left to the request reading child, which parses what a caller
// sent: reading and writing its descriptors, managing its own memory,
// reading the clock, and ending. Anything else (opening a file, a socket,
// another process, a signal to someone, a change of identity) kills it.
#ifndef TOLVAN_SEC_REQUEST_CHILD_FILTER_HPP
#define TOLVAN_SEC_REQUEST_CHILD_FILTER_HPP

namespace tolvan {

// Installs the filter on the calling process, for good (no_new_privs must
// be set already). false when the kernel refuses it.
[[nodiscard]] bool ConfineToReadingAndWriting() noexcept;

}  // namespace tolvan

#endif
