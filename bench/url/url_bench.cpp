// Parses every [input, base-or-null] line of a corpus N times and reports URLs per second:
//   kq_url_bench CORPUS [ROUNDS]
// A base is parsed again for every input, as a URL constructor given a base string does.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/url.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kq_url_bench CORPUS [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  std::vector<std::pair<std::string, std::optional<std::string>>> corpus;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto e = nlohmann::json::parse(line);
    corpus.emplace_back(e.at(0).get<std::string>(),
                        e.at(1).is_null() ? std::nullopt : std::optional<std::string>(e.at(1).get<std::string>()));
  }
  std::size_t checksum = 0;
  auto run_once = [&] {
    for (const auto& [input, base] : corpus) {
      if (base) {
        auto b = kq::Url::parse(*base);
        if (!b.ok()) continue;
        auto u = kq::Url::parse(input, &*b);
        checksum += u.ok() ? u->href().size() : 1;
      } else {
        auto u = kq::Url::parse(input);
        checksum += u.ok() ? u->href().size() : 1;
      }
    }
  };
  run_once();  // warm-up
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) run_once();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(corpus.size()) * rounds / seconds;
  std::printf("%.0f\n", rate);
  std::fprintf(stderr, "kq: %zu URLs x %d rounds in %.3f s (checksum %zu)\n", corpus.size(), rounds, seconds, checksum);
  return 0;
}
