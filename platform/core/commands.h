// Page commands: the registry the facilities declare their commands in, the access check that runs
// before any handler, and the page bridge's messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "runtime.h"

namespace kq {

// "plugin:<facility key>|<command name>", the whole text being the command's identity.
std::string command_text(std::string_view facility_key, std::string_view name);
// What a refused page call is answered with.
std::string command_refusal(std::string_view command);

// The scope values that apply to an accepted call (the opener checks its URLs against them).
struct CommandScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

// A page call as the access check sees it; `local` is the origin rule's verdict: both caller.url and
// caller.main_frame_url are local.
struct CommandRequest {
  std::string_view command;
  const PageCaller& caller;
  bool local = false;
};

// The one seam where page calls are allowed or refused. Called on the main thread, before any handler.
class CommandAccess {
 public:
  virtual ~CommandAccess() = default;
  // The scope of an accepted call; none refuses it.
  virtual std::optional<CommandScope> check(const CommandRequest& request) const = 0;
};

// What a handler gets: taken by value, so that it lives in the handler's coroutine.
struct CommandCall {
  AppHandle app;
  std::string command;
  Json args;
  PageCaller caller;
  CommandScope scope;
};

// Starts on a worker of the runtime; its value resolves the page's promise, its error rejects it.
using CommandHandler = std::function<Task<Result<Json>>(CommandCall call)>;

// Declares a command; facilities do this from initialize. A command declared twice is an error.
Result<void> register_command(const AppHandle& app, std::string_view facility_key, std::string_view name,
                              CommandHandler handler);
// Adds a facility's page script to every window built from now on (every frame, before the page's own).
void add_page_script(const AppHandle& app, std::string script);

// Whether a caller URL is on the app protocol `name`, in the form the backend serves it.
bool is_app_protocol_url(std::string_view url, std::string_view name, AppProtocolForm form);

// The page bridge's messages (window_system.h). A call without a valid id gets no answer: there is no
// promise to settle.
bool valid_page_call_id(std::uint64_t id);
// Arguments longer than this are refused before they are read; no command needs nearly as much.
inline constexpr std::size_t max_page_call_arguments = 4u << 20;
// The arguments of an allowed call: a JSON object; empty text and null give {}.
Result<Json> page_call_arguments(std::string_view json_text);
std::string page_reply_message(std::uint64_t id, const Result<Json>& outcome);

}  // namespace kq
