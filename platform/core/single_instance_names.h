// Names of the single-instance objects, all formed from the application identifier.
#pragma once

#include <string>
#include <string_view>

namespace kq {

struct SingleInstanceNames {
  std::string mutex;         // identifier + "-sim"; also the Linux lock file's name
  std::string window_class;  // identifier + "-sic"
  std::string window_title;  // identifier + "-siw"; also the Linux socket's name
};

SingleInstanceNames single_instance_names(std::string_view identifier);

}  // namespace kq
