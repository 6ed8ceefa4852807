// The HTTP transport of the GTK backend: libsoup 3.
#pragma once

#include <memory>

#include "core/http_client_transport.h"

namespace kq::gtk {

std::shared_ptr<http::Transport> make_soup_transport();

}  // namespace kq::gtk
