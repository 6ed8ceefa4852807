// The HTTP transport of the Win32 backend: WinHTTP, with the system's proxy settings and certificate store.
#pragma once

#include <memory>

#include "core/http_client_transport.h"

namespace kq::win32 {

std::shared_ptr<http::Transport> make_winhttp_transport();

}  // namespace kq::win32
