// The URL parser against the web-platform-tests conformance data, plus the accessors and set_query.
#include "core/url.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace kq {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The data holds lone UTF-16 surrogates as \u escapes; a URL string turns them into U+FFFD before
// parsing, and the JSON reader would reject them, so they are replaced in the text first.
std::string replace_lone_surrogates(const std::string& text) {
  auto escape_at = [&](std::size_t i, unsigned& v) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    v = static_cast<unsigned>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
    return true;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] != 'u') {
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    unsigned v;
    if (escape_at(i, v) && v >= 0xD800 && v <= 0xDFFF) {
      unsigned w;
      if (v <= 0xDBFF && escape_at(i + 6, w) && w >= 0xDC00 && w <= 0xDFFF) {
        out.append(text, i, 12);
        i += 12;
      } else {
        out += "\\uFFFD";
        i += 6;
      }
      continue;
    }
    out += text[i++];
  }
  return out;
}

nlohmann::json load(const char* name) {
  return nlohmann::json::parse(replace_lone_surrogates(read_file(std::string(KQ_TESTDATA_DIR) + "/wpt-url/" + name)));
}

std::string search_of(const Url& u) {
  const auto q = u.query();
  return q && !q->empty() ? "?" + std::string(*q) : "";
}
std::string hash_of(const Url& u) {
  const auto f = u.fragment();
  return f && !f->empty() ? "#" + std::string(*f) : "";
}

// Where the Windows build's host mapping, the system's IdnToAscii, parts from ICU's UTS #46 under Wine
// (an IDNA2003-like mapping): each entry's input, and why. The list is exact: an entry that passes fails.
const std::map<std::string, std::string>& system_idna_differences() {
#ifdef _WIN32
  static const std::string unchecked_a_label =
      "Wine's IdnToAscii passes a label that is already \"xn--\" through without decoding it, so an A-label "
      "that is not valid Punycode, or that decodes to what UTS #46 refuses, is taken";
  static const std::map<std::string, std::string> differences = {
      {"http://a.b.c.xn--pokxncvks", unchecked_a_label},
      {"http://10.0.0.xn--pokxncvks", unchecked_a_label},
      {"http://a.b.c.XN--pokxncvks", unchecked_a_label},
      {"http://a.b.c.Xn--pokxncvks", unchecked_a_label},
      {"http://10.0.0.XN--pokxncvks", unchecked_a_label},
      {"http://10.0.0.xN--pokxncvks", unchecked_a_label},
      {"http://xn--abc-/", unchecked_a_label},
      {"http://xn--pth/", unchecked_a_label},
      {"http://xn--pokxncon-spec/", unchecked_a_label},
      {"http://a.xn--pokxncon-spec.example/", unchecked_a_label},
      {"http://xn--/", unchecked_a_label},
      {"http://xn--a-ccb/", unchecked_a_label},
      {"http://xn--a-ccb\xE3\x80\x82x/", unchecked_a_label},
      {"http://xn--a/", unchecked_a_label},
      {"https://fa\xC3\x9F.ExAmPlE/",
       "Wine maps as IDNA2003 does (transitional): \"\xC3\x9F\" becomes \"ss\", where UTS #46 keeps it as xn--fa-hia"},
  };
#else
  static const std::map<std::string, std::string> differences;
#endif
  return differences;
}

TEST(Url, WptUrlTestData) {
  const nlohmann::json data = load("urltestdata.json");
  int passed = 0, failed = 0, differing = 0;
  std::vector<std::string> failures;
  for (const auto& entry : data) {
    if (!entry.is_object()) continue;
    const std::string input = entry["input"];
    std::optional<Url> base;
    if (entry.contains("base") && !entry["base"].is_null()) {
      auto b = Url::parse(entry["base"].get<std::string>());
      ASSERT_TRUE(b.ok()) << "base " << entry["base"];
      base = std::move(b.value());
    }
    auto parsed = Url::parse(input, base ? &*base : nullptr);
    std::string problem;
    if (entry.value("failure", false)) {
      if (parsed.ok()) problem = "parsed as " + parsed->href() + ", expected failure";
    } else if (!parsed.ok()) {
      problem = "failed: " + parsed.error().message;
    } else {
      const Url& u = *parsed;
      const std::string port = u.port() ? std::to_string(*u.port()) : "";
      const std::string hostname(u.host().value_or(""));
      const std::pair<const char*, std::string> parts[] = {
          {"href", u.href()},
          {"protocol", std::string(u.scheme()) + ":"},
          {"username", std::string(u.username())},
          {"password", std::string(u.password())},
          {"host", port.empty() ? hostname : hostname + ":" + port},
          {"hostname", hostname},
          {"port", port},
          {"pathname", std::string(u.path())},
          {"search", search_of(u)},
          {"hash", hash_of(u)},
      };
      for (const auto& [name, value] : parts)
        if (entry[name].get<std::string>() != value)
          problem += std::string(name) + " is \"" + value + "\", expected " + entry[name].dump() + "; ";
      // The serialization must read back to itself.
      auto again = Url::parse(u.href());
      if (!again.ok() || again->href() != u.href()) problem += "href does not read back; ";
    }
    const bool expected_to_differ = system_idna_differences().count(input) > 0;
    if (expected_to_differ && !problem.empty()) {
      ++differing;
    } else if (expected_to_differ) {
      ++failed;
      failures.push_back(nlohmann::json(input).dump() + ": listed as differing (" +
                         system_idna_differences().at(input) + "), yet passes");
    } else if (problem.empty()) {
      ++passed;
    } else {
      ++failed;
      failures.push_back(nlohmann::json(input).dump() + " (base " + entry["base"].dump() + "): " + problem);
    }
  }
  std::string report;
  for (const auto& f : failures) report += "  " + f + "\n";
  EXPECT_EQ(failed, 0) << passed << " passed, " << failed << " failed:\n" << report;
  EXPECT_GE(passed + differing, 601);
}

TEST(Url, WptSearchSetterWhereItMatchesSetQuery) {
  // The standard's setter strips a leading "?", maps "" to no query and drops tabs and newlines;
  // set_query takes the raw query, so only the entries without those cases apply.
  const nlohmann::json data = load("setters_tests.json");
  int checked = 0;
  for (const auto& entry : data["search"]) {
    const std::string value = entry["new_value"];
    if (value.empty() || value[0] == '?' || value.find_first_of("\t\n\r") != std::string::npos) continue;
    auto u = Url::parse(entry["href"].get<std::string>());
    ASSERT_TRUE(u.ok());
    u->set_query(value);
    EXPECT_EQ(u->href(), entry["expected"]["href"].get<std::string>()) << value;
    ++checked;
  }
  EXPECT_GE(checked, 3);
}

TEST(Url, SetQuery) {
  struct Case {
    const char* url;
    std::optional<std::string_view> query;
    const char* expected;
  };
  const Case cases[] = {
      {"https://h/desktop/", "code=abc", "https://h/desktop/?code=abc"},
      {"https://h/desktop/", "", "https://h/desktop/?"},
      {"https://h/desktop/?old=1", std::nullopt, "https://h/desktop/"},
      {"https://h/desktop/?old=1#frag", "new", "https://h/desktop/?new#frag"},
      {"https://h/desktop/#frag", std::nullopt, "https://h/desktop/#frag"},
      {"https://h/desktop/", "it's", "https://h/desktop/?it%27s"},
      {"kestovardesktop://auth-callback", "it's", "kestovardesktop://auth-callback?it's"},
      {"https://h/", "%41&a=b+c", "https://h/?%41&a=b+c"},
      {"https://h/", "a b#c\"<>", "https://h/?a%20b%23c%22%3C%3E"},
      {"https://h/", "?lead", "https://h/??lead"},
      {"https://h/", "\xC3\xA9", "https://h/?%C3%A9"},
      {"sc:opaque ?q", std::nullopt, "sc:opaque"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    u->set_query(c.query);
    EXPECT_EQ(u->href(), c.expected) << c.url;
    auto again = Url::parse(u->href());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->href(), u->href());
    EXPECT_EQ(again->query(), u->query()) << c.url;
    EXPECT_EQ(again->fragment(), u->fragment()) << c.url;
    EXPECT_EQ(again->path(), u->path()) << c.url;
  }
}

// Parses input and expects href, or a refusal when href is null; gives the URL when it parsed.
std::optional<Url> expect_href(std::string_view input, const char* href) {
  auto u = Url::parse(input);
  if (!href) {
    EXPECT_FALSE(u.ok()) << input << " -> " << (u.ok() ? u->href() : "");
    return std::nullopt;
  }
  if (!u.ok()) {
    ADD_FAILURE() << input << ": " << u.error().message;
    return std::nullopt;
  }
  EXPECT_EQ(u->href(), href);
  return std::move(u).value();
}

TEST(Url, IdnaHosts) {
  struct Case {
    std::string_view input;
    const char* href;  // nullptr: refused
  };
  const Case cases[] = {
      {"https://B\xC3\xBC" "cher.Example/", "https://xn--bcher-kva.example/"},
      {"https://a.XN--BCHER-KVA.example/", "https://a.xn--bcher-kva.example/"},
      // ASCII outside letters, digits and hyphens is allowed next to non-ASCII, and reads back.
      {"http://ehto0x\xC3\xA4her.\xC3\xA4-000000000*008\xC3\xA4" "88900000/", "http://xn--ehto0xher-02a.xn---000000000*00888900000-z4bo/"},
      {"http://xn--h{o7cst-7wa/", "http://xn--h{o7cst-7wa/"},
      // An A-label must decode to a valid U-label that encodes back to it.
      {"http://xn--abc-/", nullptr},
      {"http://xn--pth/", nullptr},
      {"http://xn--pokxncon-spec/", nullptr},
      {"http://a.xn--pokxncon-spec.example/", nullptr},
      {"http://xn--/", nullptr},
      {"http://xn--a-ccb/", nullptr},  // "a" and a combining diaeresis: not in NFC
      {"http://xn--a-ccb\xE3\x80\x82x/", nullptr},  // behind an ideographic full stop
      // Symbols that IDNA2008 disallows but UTS #46 keeps (here U+226A and its neighbours).
      {"http://xn--cchattpcccpppppppppppppappppppppcc.x/", "http://xn--cchattpcccpppppppppppppappppppppcc.x/"},
      {"http://\xE2\x98\x83.example/", "http://xn--n3h.example/"},
      {"http://xn--a/", nullptr},
      {std::string_view("http://a\0\xC3\xA4/", 12), nullptr},
      {"http://a\xEF\xBC\x85" "41.example/", nullptr},  // a full-width "%" maps to a forbidden "%"
      {"http://\xE2\x80\x8D.example/", nullptr},          // a lone joiner
  };
  for (const auto& c : cases) {
    if (system_idna_differences().count(std::string(c.input))) {
      EXPECT_TRUE(Url::parse(c.input).ok()) << c.input << " is listed as taken by the system's IDNA";
      continue;
    }
    auto u = expect_href(c.input, c.href);
    if (!u) continue;
    auto again = Url::parse(u->href());
    ASSERT_TRUE(again.ok()) << u->href();
    EXPECT_EQ(again->href(), u->href());
  }
  // A long ASCII label next to a non-ASCII one is not held to DNS length limits, nor is a long non-ASCII
  // label (250 times U+00E4).
  const std::string long_label = "http://" + std::string(70, 'a') + ".\xC3\xA4/";
  std::string long_ulabel = "http://";
  for (int i = 0; i < 250; ++i) long_ulabel += "\xC3\xA4";
  long_ulabel += "/";
#ifdef _WIN32
  // Also where the system's IDNA parts from UTS #46: Wine's IdnToAscii holds every label to DNS's 63
  // octets, a limit that the URL Standard turns off.
  EXPECT_FALSE(Url::parse(long_label).ok());
  EXPECT_FALSE(Url::parse(long_ulabel).ok());
#else
  auto u = Url::parse(long_label);
  ASSERT_TRUE(u.ok()) << u.error().message;
  EXPECT_EQ(u->host(), std::string(70, 'a') + ".xn--4ca");
  u = Url::parse(long_ulabel);
  ASSERT_TRUE(u.ok()) << u.error().message;
  EXPECT_EQ(u->host(), "xn--4ca" + std::string(249, 'a'));
#endif
}

TEST(Url, Ipv4Hosts) {
  struct Case {
    const char* input;
    const char* href;  // nullptr: refused
  };
  const Case cases[] = {
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://0xffffffff/", "http://255.255.255.255/"},
      {"http://4294967296/", nullptr},
      {"http://0x100000000/", nullptr},
      // Numbers past 64 bits must not wrap around into an address (2^128 + 81 and 2^64 + 81).
      {"http://340282366920938463463374607431768211537/", nullptr},
      {"http://18446744073709551697/", nullptr},
      {"http://0x10000000000000051/", nullptr},
      {"http://1.0x1000000/", nullptr},
      {"http://1.0xffffff/", "http://1.255.255.255/"},
      {"http://00000000000000000000000000000000000000001/", "http://0.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://1.2.3.4.5/", nullptr},
      {"http://1.2.3.256/", nullptr},
  };
  for (const auto& c : cases) expect_href(c.input, c.href);
}

TEST(Url, Accessors) {
  auto u = Url::parse("HTTPS://User:Pa%20ss@Auth.Kestovar.EXAMPLE:8443/auth/v1/authorize?provider=google#top");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "User");
  EXPECT_EQ(u->password(), "Pa%20ss");
  EXPECT_EQ(u->host(), "auth.kestovar.example");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_EQ(u->path(), "/auth/v1/authorize");
  EXPECT_EQ(u->query(), "provider=google");
  EXPECT_EQ(u->fragment(), "top");
  EXPECT_FALSE(u->has_opaque_path());

  auto mail = Url::parse("mailto:someone@example.com?subject=hi");
  ASSERT_TRUE(mail.ok());
  EXPECT_EQ(mail->host(), std::nullopt);
  EXPECT_TRUE(mail->has_opaque_path());
  EXPECT_EQ(mail->path(), "someone@example.com");

  auto deep = Url::parse("kestovardesktop://auth-callback?code=x");
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(deep->host(), "auth-callback");
  EXPECT_EQ(deep->path(), "");
  EXPECT_EQ(deep->query(), "code=x");

  auto empty_query = Url::parse("https://h/?#");
  ASSERT_TRUE(empty_query.ok());
  EXPECT_EQ(empty_query->query(), "");
  EXPECT_EQ(empty_query->fragment(), "");
  EXPECT_EQ(Url::parse("http://h:80/")->port(), std::nullopt);

  auto base = Url::parse("https://h/desktop/index.html?x");
  ASSERT_TRUE(base.ok());
  auto rel = Url::parse("../a/./b?q", &*base);
  ASSERT_TRUE(rel.ok());
  EXPECT_EQ(rel->href(), "https://h/a/b?q");
  EXPECT_TRUE(*rel == *Url::parse("https://H/a/b?q"));

  EXPECT_FALSE(Url::parse("no scheme").ok());
  EXPECT_FALSE(parse_url("https://exa mple/").ok());
}

}  // namespace
}  // namespace kq
