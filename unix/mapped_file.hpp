// A move-only owner of one read-only mapping of a file: unmapping is part of
// the declaration, like closing is for UniqueFd.
#ifndef TOLVAN_UNIX_MAPPED_FILE_HPP
#define TOLVAN_UNIX_MAPPED_FILE_HPP

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace tolvan {

class MappedFile {
 public:
  MappedFile() noexcept = default;
  ~MappedFile() { reset(); }

  // The first size bytes of fd, shared and read-only. Invalid on failure,
  // with errno saying why (mmap refuses an empty mapping: EINVAL). The
  // mapping outlives fd, which the caller may close at once.
  [[nodiscard]] static MappedFile Map(int fd, size_t size) noexcept {
    MappedFile mapped;
    void *data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return mapped;
    mapped.data_ = data;
    mapped.size_ = size;
    return mapped;
  }

  MappedFile(MappedFile &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile &operator=(MappedFile &&other) noexcept {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;

  const unsigned char *data() const noexcept { return static_cast<const unsigned char *>(data_); }
  size_t size() const noexcept { return size_; }
  explicit operator bool() const noexcept { return data_ != nullptr; }

  void reset() noexcept {
    if (data_ == nullptr) return;
    int saved = errno;
    ::munmap(data_, size_);
    errno = saved;
    data_ = nullptr;
    size_ = 0;
  }

 private:
  void *data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tolvan

#endif
