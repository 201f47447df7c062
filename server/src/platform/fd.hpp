// An owned file descriptor: closed exactly once, when the owner goes away; and the complete
// write that every caller of write(2) needs.
#pragma once

#include <string_view>
#include <utility>

namespace pellucor::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Closes now; returns the result of close(2) (0, or -1 with errno set).
  int close() noexcept;
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Writes every byte, retrying short writes and EINTR. False with errno set on failure.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

}  // namespace pellucor::platform
