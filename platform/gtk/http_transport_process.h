// The HTTP transport of the GTK backend: each GET runs in a fetch process of our own (kestovar-fetch,
// libsoup 3), so libsoup's session, GIO's proxy resolver and its TLS modules never load into the
// program, and what they take goes away with the process when the transfer ends.
#pragma once

#include <filesystem>
#include <memory>

#include "core/http_client_transport.h"

namespace kq::gtk {

// The fetch process's file name, beside the program's executable.
inline constexpr const char* fetch_program_name = "kestovar-fetch";

// `fetch_program` is the fetch process's executable, started by its path.
std::shared_ptr<http::Transport> make_process_transport(std::filesystem::path fetch_program);

}  // namespace kq::gtk
