// The program's access authority, generated at build time from package/permissions.
#pragma once

#include "core/access_authority.h"

namespace kq {

// Every run builds the same value; a label pattern that does not compile is a fatal error.
AccessAuthority build_access_authority();

}  // namespace kq
