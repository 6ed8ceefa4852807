/*
 * Decides whether a page's command call may go through and gathers the scope values that go with
 * it. check looks the command up in the denied grants, then in the allowed grants. It then
 * collects the command scopes of the grants that fit the caller and appends the facility's global
 * scope, which global_scope finds under either the bare facility name or "core:<area>".
 * url_scope_allows reads the values of such a scope as URL globs.
 */
#include "access_check.h"

#include <algorithm>

namespace kq {

namespace {

constexpr std::string_view command_prefix = "plugin:";
constexpr std::string_view core_prefix = "core:";

bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const GlobPattern& p) { return p.matches(label); });
}

// Every grant is for local pages (the build refuses remote URL patterns), so it matches the local calls.
bool origin_matches(const CommandGrant& grant, const CommandRequest& request) {
  return grant.origin == GrantOrigin::local && request.local;
}

// A grant applies when its origin matches and either label list matches; a grant with both lists
// empty applies to no caller.
bool grant_applies(const CommandGrant& grant, const CommandRequest& request) {
  return origin_matches(grant, request) && (any_matches(grant.webview_labels, request.caller.webview_label) ||
                                            any_matches(grant.window_labels, request.caller.window_label));
}

void append_scope(CommandScope& scope, const ScopeLists& lists) {
  scope.allow.insert(scope.allow.end(), lists.allow.begin(), lists.allow.end());
  scope.deny.insert(scope.deny.end(), lists.deny.begin(), lists.deny.end());
}

}  // namespace

const ScopeLists* AccessCheck::global_scope(std::string_view facility_key) const {
  const auto& scopes = authority_.global_scopes;
  // An exact facility name wins over a core area of the same short name.
  if (auto it = scopes.find(facility_key); it != scopes.end()) return &it->second;
  // An area of the core keeps its scope under its full name, "core:<area>".
  for (auto it = scopes.lower_bound(core_prefix); it != scopes.end() && it->first.starts_with(core_prefix); ++it)
    if (std::string_view(it->first).substr(core_prefix.size()) == facility_key) return &it->second;
  return nullptr;
}

std::optional<CommandScope> AccessCheck::check(const CommandRequest& request) const {
  std::lock_guard hold(lock_);
  // Only names with the "plugin:" prefix go through the grant tables; anything else is the
  // program's own command.
  if (!request.command.starts_with(command_prefix)) {
    // The program's own commands, of which it has none; no permission can name one.
    if (request.local && !authority_.has_app_acl) return CommandScope{};
    return std::nullopt;
  }
  // Deny grants are checked on origin alone, not on labels, so any deny grant for a command
  // refuses every local call to it, whatever the window.
  const auto& denied = authority_.denied_commands;
  if (auto it = denied.find(request.command); it != denied.end())
    for (const CommandGrant& grant : it->second)
      if (origin_matches(grant, request)) return std::nullopt;

  const auto& allowed = authority_.allowed_commands;
  auto it = allowed.find(request.command);
  if (it == allowed.end()) return std::nullopt;
  const std::vector<CommandGrant>& grants = it->second;
  if (std::none_of(grants.begin(), grants.end(), [&](const CommandGrant& g) { return grant_applies(g, request); }))
    return std::nullopt;

  // Scopes come only from grants that apply to this caller, in grant order; a grant without a
  // scope id, or whose id has no entry, adds nothing, so a call can pass with an empty scope.
  CommandScope scope;
  for (const CommandGrant& grant : grants) {
    if (!grant.scope_id || !grant_applies(grant, request)) continue;
    if (auto found = authority_.command_scopes.find(*grant.scope_id); found != authority_.command_scopes.end())
      append_scope(scope, found->second);
  }
  // Example: "plugin:fs|read_file" becomes "fs|read_file", then "fs"; without a "|", find gives
  // npos and the whole rest is kept.
  std::string_view facility_key = request.command.substr(command_prefix.size());
  facility_key = facility_key.substr(0, facility_key.find('|'));
  if (const ScopeLists* global = global_scope(facility_key)) append_scope(scope, *global);
  return scope;
}

namespace {

// The "url" glob of a scope value, or nothing when the value has another shape or does not compile.
std::optional<GlobPattern> url_pattern(const Json& value) {
  // A value with any extra key, such as {"url": "...", "x": 1}, counts as another shape.
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto url = value.find("url");
  if (url == value.end() || !url->is_string()) return std::nullopt;
  auto pattern = GlobPattern::compile(url->get_ref<const std::string&>());
  if (!pattern) return std::nullopt;
  return std::move(pattern).value();
}

}  // namespace

bool url_scope_allows(const CommandScope& scope, std::string_view url) {
  for (const Json& value : scope.deny) {
    std::optional<GlobPattern> pattern = url_pattern(value);
    if (!pattern || pattern->matches(url)) return false;
  }
  // With an empty allow list any_of is false, so a scope with no allow values refuses every URL.
  return std::any_of(scope.allow.begin(), scope.allow.end(), [&](const Json& value) {
    std::optional<GlobPattern> pattern = url_pattern(value);
    return pattern && pattern->matches(url);
  });
}

}  // namespace kq
