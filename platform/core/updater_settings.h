// The updater's settings: the "updater" entry of the plugin settings.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "installer.h"
#include "result.h"

namespace kq {

// The "updater" entry of the plugin settings. Keys are read in camelCase or kebab-case.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // URL templates, already through the URL parser
  std::string pubkey;                  // Base64 of the minisign public-key file
  InstallMode install_mode = InstallMode::passive;
  std::vector<std::string> installer_args;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
  bool require_signed_version = false;
  bool allow_downgrades = false;

  static Result<UpdaterSettings> from_json(const nlohmann::json& settings);
};

}  // namespace kq
