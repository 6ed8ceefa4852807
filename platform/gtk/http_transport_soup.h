// The HTTP transport over libsoup 3, which the fetch process (fetch/kestovar_fetch.cpp) runs.
#pragma once

#include <memory>

#include "core/http_client_transport.h"

namespace kq::gtk {

std::shared_ptr<http::Transport> make_soup_transport();

}  // namespace kq::gtk
