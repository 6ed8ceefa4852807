// The access check behind the command registry: which grants of the access authority, if any, let a page
// call through, and the scope values that go with it to its command.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "access_authority.h"
#include "commands.h"

namespace kq {

// Owns the authority. Resolving a call holds the lock for that call only; a refusal allocates nothing.
class AccessCheck final : public CommandAccess {
 public:
  explicit AccessCheck(AccessAuthority authority) : authority_(std::move(authority)) {}

  // Denied commands first, then the allowed grants whose origin matches and whose web-view or window label
  // pattern matches the caller's label. The scope is the grants' command scopes, then the facility's
  // global scope.
  std::optional<CommandScope> check(const CommandRequest& request) const override;

  const AccessAuthority& authority() const { return authority_; }

 private:
  const ScopeLists* global_scope(std::string_view facility_key) const;

  mutable std::mutex lock_;
  AccessAuthority authority_;
};

// Whether a URL scope lets `url` through: no deny value matches it and an allow value does. Values are
// objects {"url": "<glob over the whole URL>"}; an allow value of another shape matches nothing, and a deny
// value of another shape refuses every URL, since it was meant to keep something out.
bool url_scope_allows(const CommandScope& scope, std::string_view url);

}  // namespace kq
