/*
 * Builds command identities, registers handlers in the app's command table and answers page calls.
 * dispatch_page_call runs on the main thread: it judges locality, asks the access check for a
 * scope, finds the handler and checks inline argument size. It then spawns a task that reads and
 * parses the arguments on a worker, awaits the handler and posts the reply back to the main
 * thread. Registration and dispatch share the main-thread-only commands map.
 */
#include "commands.h"

#include "app_internal.h"
#include "url.h"

namespace kq {

// For facility "fs" and name "read" this gives "plugin:fs|read". Registration refuses parts
// containing "|", so distinct pairs give distinct texts.
std::string command_text(std::string_view facility_key, std::string_view name) {
  return "plugin:" + std::string(facility_key) + "|" + std::string(name);
}

std::string command_refusal(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

namespace {

bool valid_command_part(std::string_view part) {
  return !part.empty() && part.find('|') == std::string_view::npos;
}

// Local: on one of the app protocols, or on the origin of the front end's development URL.
bool caller_is_local(const detail::AppInner& inner, std::string_view caller_url) {
  // Each registered app protocol is tried in the backend's form. Failing that, the URL must match
  // the dev URL's scheme, host and port, so a dev URL's whole origin counts as local whatever its
  // path.
  AppProtocolForm form = inner.windows->app_protocol_form();
  for (const auto& [name, _] : inner.app_protocols) {
    if (is_app_protocol_url(caller_url, name, form)) return true;
  }
  const auto& dev = inner.context.config.dev_url;
  if (!dev) return false;
  auto url = Url::parse(caller_url);
  return url && url->scheme() == dev->scheme() && url->host() == dev->host() && url->port() == dev->port();
}

Result<Json> arguments_of(const PageCall& call) {
  // Inline text is parsed as it is. A reader is asked for at most the limit, and the size is
  // checked again after reading, so text over 4 MiB is refused whatever the reader returns.
  if (!call.read_args) return page_call_arguments(call.args);
  Result<std::string> text = call.read_args(max_page_call_arguments);
  if (!text) return text.error();
  if (text->size() > max_page_call_arguments) {
    return make_error("the command's arguments are too large", ErrorKind::invalid_input);
  }
  return page_call_arguments(*text);
}

// On a worker: the arguments are read only now, for an allowed call, and never on the main thread.
Task<> answer_page_call(CommandHandler handler, AppHandle app, PageCall page_call, CommandScope scope,
                        PageReply reply) {
  Result<Json> outcome = arguments_of(page_call);
  // A failure to read or parse skips the handler and becomes the reply's error.
  if (outcome) {
    CommandCall call{app, std::move(page_call.command), std::move(outcome).value(), std::move(page_call.caller),
                     std::move(scope)};
    Result<Json> answer = co_await handler(std::move(call));
    outcome = std::move(answer);
  }
  // The reply runs on the main thread, like the immediate replies in dispatch_page_call.
  app.run_on_main([reply = std::move(reply), outcome = std::move(outcome)]() mutable { reply(std::move(outcome)); });
}

}  // namespace

Result<void> register_command(const AppHandle& app, std::string_view facility_key, std::string_view name,
                              CommandHandler handler) {
  // The command table is main-thread-only state, so registration from another thread is refused
  // rather than locked.
  if (!app.on_main_thread()) return make_error("commands are registered on the main thread");
  if (!valid_command_part(facility_key) || !valid_command_part(name)) {
    return make_error("a command needs a facility key and a name without \"|\"", ErrorKind::invalid_input);
  }
  std::string command = command_text(facility_key, name);
  auto& commands = detail::inner_of(app).commands;
  if (commands.count(command)) return make_error("the command " + command + " is already registered", ErrorKind::invalid_input);
  commands.emplace(std::move(command), std::move(handler));
  return {};
}

void add_page_script(const AppHandle& app, std::string script) {
  app.run_on_main([app, script = std::move(script)]() mutable {
    detail::inner_of(app).page_scripts.push_back(std::move(script));
  });
}

bool is_app_protocol_url(std::string_view text, std::string_view name, AppProtocolForm form) {
  auto url = Url::parse(text);
  if (!url || !url->username().empty() || !url->password().empty() || url->port()) return false;
  auto host = url->host();
  if (!host) return false;
  switch (form) {
    case AppProtocolForm::custom_scheme:
      return url->scheme() == name && *host == "localhost";
    case AppProtocolForm::localhost_host:
      return (url->scheme() == "http" || url->scheme() == "https") && *host == std::string(name) + ".localhost";
  }
  return false;
}

namespace detail {

void dispatch_page_call(const AppHandle& app, PageCall call, PageReply reply) {
  auto& inner = inner_of(app);
  // A page framed by a remote page borrows no local rights.
  bool local = caller_is_local(inner, call.caller.url) && caller_is_local(inner, call.caller.main_frame_url);
  std::optional<CommandScope> scope;
  // With no access check set, the scope stays empty and every call is refused.
  if (inner.context.access_check) {
    scope = inner.context.access_check->check(CommandRequest{call.command, call.caller, local});
  }
  if (!scope) {
    reply(make_error(command_refusal(call.command), ErrorKind::denied));
    return;
  }
  // The lookup comes after the access check, so a refused caller gets the same refusal whether or
  // not the command exists.
  auto it = inner.commands.find(call.command);
  if (it == inner.commands.end()) {
    reply(make_error("Command " + call.command + " not found", ErrorKind::not_found));
    return;
  }
  // Inline arguments are measured here. Arguments behind a reader are measured only when the
  // worker reads them.
  if (call.args.size() > max_page_call_arguments) {
    reply(make_error("the command's arguments are too large", ErrorKind::invalid_input));
    return;
  }
  spawn_task(app, answer_page_call(it->second, app, std::move(call), std::move(*scope), std::move(reply)));
}

}  // namespace detail

namespace {
// 2^53 - 1 is the largest integer a JavaScript number holds exactly; a larger id could not be
// matched by the page.
constexpr std::uint64_t max_page_call_id = (std::uint64_t{1} << 53) - 1;  // exact in a page's number
}

bool valid_page_call_id(std::uint64_t id) { return id != 0 && id <= max_page_call_id; }

Result<Json> page_call_arguments(std::string_view json_text) {
  // Text "null" gives {}. "[1]" or "5" is refused as not an object, and text that fails to parse
  // is refused because it comes back discarded.
  if (json_text.empty()) return Json::object();
  Json args = Json::parse(json_text, nullptr, false);
  if (args.is_null()) return Json::object();
  if (args.is_discarded() || !args.is_object()) {
    return make_error("the command's arguments must be an object", ErrorKind::invalid_input);
  }
  return args;
}

// For id 7 and a success, the message holds id 7, status "ok" and the value. A failure holds
// status "error" and the error's message instead.
std::string page_reply_message(std::uint64_t id, const Result<Json>& outcome) {
  Json reply{{"id", id}};
  if (outcome) {
    reply["status"] = "ok";
    reply["value"] = *outcome;
  } else {
    reply["status"] = "error";
    reply["error"] = outcome.error().message;
  }
  // Replies go into a page's script: lone surrogates or invalid bytes in a message must not stop it.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kq
