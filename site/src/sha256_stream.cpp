/*
 * Wraps an OpenSSL EVP digest context behind Sha256Stream. The constructor starts a SHA-256
 * digest, update adds each piece in the order given, and finish_hex ends the digest and turns its
 * bytes into lower-case hex.
 */
#include "sha256_stream.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace kq::site {

// OpenSSL rather than libsodium: it uses the CPU's SHA instructions, which uploads of hundreds of
// megabytes notice.
struct Sha256Stream::Context {
  EVP_MD_CTX* md = nullptr;
};

// A throwing constructor runs no destructor, so a context that failed to start is freed here
// before the throw.
Sha256Stream::Sha256Stream() : context_(new Context) {
  context_->md = EVP_MD_CTX_new();
  if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_->md);
    delete context_;
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256Stream::~Sha256Stream() {
  EVP_MD_CTX_free(context_->md);
  delete context_;
}

void Sha256Stream::update(std::string_view data) {
  if (EVP_DigestUpdate(context_->md, data.data(), data.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

std::string Sha256Stream::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest, &length) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  // Each digest byte becomes two digits, high half first: 0xa5 gives "a5", and the 32 bytes of
  // SHA-256 give 64 characters.
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace kq::site
