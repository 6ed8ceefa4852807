// A URL parser after the WHATWG URL Standard (https://url.spec.whatwg.org/).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

namespace kq {

class Url {
 public:
  // The basic URL parser without a state override. Fails with a short description of the problem.
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // The serialization (href).
  const std::string& href() const { return href_; }
  // Lower-case, without the colon.
  std::string_view scheme() const;
  // The serialized host (IPv6 in brackets), or none when the host is null.
  std::optional<std::string_view> host() const;
  std::optional<std::uint16_t> port() const;
  // The serialized path (opaque or "/"-joined segments), without query and fragment.
  std::string_view path() const;
  // Without the "?"; none when the query is null (an empty query is "").
  std::optional<std::string_view> query() const;
  std::optional<std::string_view> fragment() const;
  std::string_view username() const;
  std::string_view password() const;
  bool has_opaque_path() const;

  // Replaces the query: none removes it; a value, even empty, becomes "?" and the value encoded with
  // the query percent-encode set that fits the scheme.
  void set_query(std::optional<std::string_view> query);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  // Offsets into href_ of each component; filled by the parser.
  std::string href_;
  std::uint32_t scheme_end_ = 0;     // index of ':'
  std::uint32_t username_end_ = 0;
  std::uint32_t host_start_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t path_start_ = 0;
  std::optional<std::uint32_t> query_start_;     // index of '?'
  std::optional<std::uint32_t> fragment_start_;  // index of '#'
  std::optional<std::uint16_t> port_;
  bool has_host_ = false;
  bool opaque_path_ = false;

  friend class UrlParser;
};

inline Result<Url> parse_url(std::string_view input) { return Url::parse(input); }

}  // namespace kq
