// An owned file descriptor: closed when its owner goes, unless closed before to see the error.
#pragma once

#include <unistd.h>

#include <utility>

namespace kq::linux_os {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() { close(); }
  // Hands the descriptor to a new owner.
  int release() { return std::exchange(fd_, -1); }
  // For a file written through the descriptor, where a failed close can mean lost data: false with
  // errno set when closing failed. The descriptor is gone either way.
  bool close() {
    if (fd_ < 0) return true;
    return ::close(std::exchange(fd_, -1)) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace kq::linux_os
