/*
 * Appends three fixed suffixes to the application identifier to name the single-instance objects.
 */
#include "single_instance_names.h"

namespace kq {

SingleInstanceNames single_instance_names(std::string_view identifier) {
  std::string id(identifier);
  return SingleInstanceNames{id + "-sim", id + "-sic", id + "-siw"};
}

}  // namespace kq
