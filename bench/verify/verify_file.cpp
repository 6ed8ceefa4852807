// Verifies one file against a minisign public-key file and signature file, reading it in fixed chunks.
//   kq_verify_file PUBKEY_FILE SIGNATURE_FILE FILE
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/minisign.h"

namespace {

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PUBKEY_FILE SIGNATURE_FILE FILE\n", argv[0]);
    return 2;
  }
  auto key = kq::MinisignPublicKey::from_file_text(read_all(argv[1]));
  if (!key) {
    std::fprintf(stderr, "%s\n", key.error().message.c_str());
    return 1;
  }
  auto signature = kq::MinisignSignature::from_file_text(read_all(argv[2]));
  if (!signature) {
    std::fprintf(stderr, "%s\n", signature.error().message.c_str());
    return 1;
  }
  auto verifier = kq::MinisignVerifier::start(*key, *signature);
  if (!verifier) {
    std::fprintf(stderr, "%s\n", verifier.error().message.c_str());
    return 1;
  }
  int fd = ::open(argv[3], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(argv[3]);
    return 1;
  }
  // A small buffer stays in the first cache levels between the copy out of the page cache and the hash;
  // larger ones measured slower, and a reader thread gained nothing (hashing dominates).
  std::vector<std::uint8_t> buffer(1 << 16);
  int read_error = 0;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_error = errno;
    if (n <= 0) break;
    verifier->update(std::span(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  if (read_error) {
    std::fprintf(stderr, "%s: %s\n", argv[3], std::strerror(read_error));
    return 1;
  }
  auto ok = verifier->finish();
  if (!ok) {
    std::fprintf(stderr, "%s\n", ok.error().message.c_str());
    return 1;
  }
  return 0;
}
