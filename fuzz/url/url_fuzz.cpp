// libFuzzer target for the URL parser. The input is "url", or "url\0base". Besides memory and UB
// faults it checks that the serialization reads back to itself and matches the accessors.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/url.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "invariant broken: %s\n  first:  %s\n  second: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

std::string rebuild(const kq::Url& u) {
  std::string s(u.scheme());
  s += ':';
  if (auto host = u.host()) {
    s += "//";
    if (!u.username().empty() || !u.password().empty()) {
      s += u.username();
      if (!u.password().empty()) s.append(":").append(u.password());
      s += '@';
    }
    s += *host;
    if (auto port = u.port()) s += ":" + std::to_string(*port);
  } else if (!u.has_opaque_path() && u.path().starts_with("//")) {
    s += "/.";
  }
  s += u.path();
  if (auto q = u.query()) s.append("?").append(*q);
  if (auto f = u.fragment()) s.append("#").append(*f);
  return s;
}

void check(const kq::Url& u) {
  if (rebuild(u) != u.href()) fail("components do not make the href", rebuild(u), u.href());
  auto again = kq::Url::parse(u.href());
  if (!again.ok()) fail("href does not parse", u.href(), again.error().message);
  if (again->href() != u.href()) fail("href does not read back", u.href(), again->href());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = all.find('\0');
  const std::string_view input = all.substr(0, nul);
  std::optional<kq::Url> base;
  if (nul != std::string_view::npos) {
    auto b = kq::Url::parse(all.substr(nul + 1));
    if (!b.ok()) return 0;
    check(*b);
    base = std::move(*b);
  }
  auto u = kq::Url::parse(input, base ? &*base : nullptr);
  if (!u.ok()) return 0;
  check(*u);

  // Putting the same query back changes nothing; a new one reads back.
  kq::Url same = *u;
  same.set_query(u->query());
  if (same.href() != u->href()) fail("set_query with the own query changed the URL", u->href(), same.href());
  kq::Url changed = *u;
  changed.set_query(input.substr(0, input.size() / 2));
  check(changed);
  changed.set_query(std::nullopt);
  check(changed);
  return 0;
}
