// Reads one JSON array [input, base-or-null] per line and prints the line again, a tab, and the href as
// a JSON string, or {"error": ...} when the input (or its base) does not parse. A JSON line holds no
// raw tab, so the tab splits it.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/url.h"

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const auto entry = nlohmann::json::parse(line);
    const std::string input = entry.at(0);
    nlohmann::json out;
    if (entry.at(1).is_null()) {
      auto u = kq::Url::parse(input);
      out = u.ok() ? nlohmann::json(u->href()) : nlohmann::json{{"error", u.error().message}};
    } else {
      auto base = kq::Url::parse(entry.at(1).get<std::string>());
      if (!base.ok()) {
        out = nlohmann::json{{"error", "base: " + base.error().message}};
      } else {
        auto u = kq::Url::parse(input, &*base);
        out = u.ok() ? nlohmann::json(u->href()) : nlohmann::json{{"error", u.error().message}};
      }
    }
    std::cout << line << '\t' << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return 0;
}
