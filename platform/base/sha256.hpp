// SHA-256 of a block of bytes (FIPS 180-4). The helper tool compares the
// digest of the request it was granted a right for with the digest of the
// request it is about to parse; nothing else in the tree needs a hash
// strong against a caller choosing the bytes, and a cryptography library
// linked into a set-user-ID program for one function is more to trust than
// this.
#ifndef TOLVAN_PLATFORM_BASE_SHA256_HPP
#define TOLVAN_PLATFORM_BASE_SHA256_HPP

#include <array>
#include <cstddef>
#include <cstdint>

namespace tolvan {

constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

[[nodiscard]] Sha256Digest Sha256(const void *bytes, size_t size) noexcept;

}  // namespace tolvan

#endif
