// The HTTP transports this build has, by name; the updater's tests run against each of them.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/http_client_transport.h"
#if defined(KQ_TEST_SOUP_TRANSPORT)
#include "gtk/http_transport_soup.h"
#endif
#if defined(KQ_FETCH_PROGRAM)
#include "gtk/http_transport_process.h"
#endif

namespace kq::testing {

struct TransportCase {
  std::string name;
  std::function<std::shared_ptr<http::Transport>()> make;
  // Whether the system's proxy, without a desktop session, is the one that http_proxy names.
  bool proxy_from_environment = false;
};

inline std::vector<TransportCase> http_transports() {
  std::vector<TransportCase> all;
#if defined(KQ_TEST_SOUP_TRANSPORT)
  all.push_back({"libsoup", gtk::make_soup_transport, true});
#endif
#if defined(KQ_FETCH_PROGRAM)
  all.push_back({"fetch_process", [] { return gtk::make_process_transport(KQ_FETCH_PROGRAM); }, true});
#endif
  return all;
}

// Test names and messages show the transport by its name.
inline void PrintTo(const TransportCase& transport, std::ostream* out) { *out << transport.name; }

inline std::string transport_name(const ::testing::TestParamInfo<TransportCase>& info) { return info.param.name; }

}  // namespace kq::testing
