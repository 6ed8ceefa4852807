// SHA-256 over data that arrives in pieces (file bodies too large to hold in memory).
#pragma once

#include <string>
#include <string_view>

namespace kq::site {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view data);
  // Lower-case hex of the digest of everything given so far; the stream is spent afterwards.
  std::string finish_hex();

 private:
  struct Context;
  Context* context_;
};

}  // namespace kq::site
