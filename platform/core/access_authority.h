// The compiled permission set: which commands pages may call, from which window and origin, and the
// scopes the facilities read when they run a command. Built once at start-up and never changed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "glob.h"

namespace kq {

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Permission ids of the same facility, or "<facility>:default" for another facility's set.
  std::vector<std::string> members;
};

// Scope values are JSON; the opener's are objects {"url": "<glob over the whole URL>"}.
struct PermissionScope {
  std::optional<std::vector<nlohmann::json>> allow;
  std::optional<std::vector<nlohmann::json>> deny;
};

struct PermissionEntry {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  PermissionScope scope;
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, PermissionEntry, std::less<>> permissions;
};

struct ScopeLists {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

// Grants are for local pages only: the build refuses capabilities with remote URL patterns.
enum class GrantOrigin { local };

struct CommandGrant {
  GrantOrigin origin = GrantOrigin::local;
  std::vector<GlobPattern> window_labels;
  std::vector<GlobPattern> webview_labels;
  std::optional<std::uint64_t> scope_id;  // a key of AccessAuthority::command_scopes
};

using CommandGrants = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AccessAuthority {
  std::map<std::string, PermissionManifest, std::less<>> manifests;  // by facility name
  CommandGrants allowed_commands;                                    // by "plugin:<facility key>|<command>"
  CommandGrants denied_commands;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists, std::less<>> global_scopes;  // by facility name
  bool has_app_acl = false;  // the program declares no commands of its own
};

}  // namespace kq
