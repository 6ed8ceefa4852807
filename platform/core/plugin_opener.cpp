#include "plugin_opener.h"

#include "access_check.h"
#include "commands.h"
#include "runtime.h"
#include "url.h"

namespace kq {

namespace {

struct OpenerState {
  OpenWithDefaultHandler open;
};

// A click with the primary button, not cancelled by the page, without Meta or Alt, on or inside a link
// with an href, whose target is "_blank" or with Ctrl or Shift held, to a web, mail or telephone URL:
// cancelled, and its URL goes to the opener instead of a new window.
std::string opener_page_script() {
  return "(() => {\n  const invoke = " + std::string(page_invoke_function) + ";\n" + R"js(
  const protocols = new Set(["http:", "https:", "mailto:", "tel:"]);
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!link || !link.hasAttribute("href")) return;
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(link.href);
    } catch {
      return;
    }
    if (!protocols.has(url.protocol)) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href });
  });
})();
)js";
}

// args: {"url": text}. The URL is opened as the parser serializes it, and only when the scope lets it
// through: no deny value matches it and an allow value does.
Task<Result<Json>> open_url_command(CommandCall call) {
  auto text = call.args.find("url");
  if (text == call.args.end() || !text->is_string())
    co_return make_error("the URL to open must be text", ErrorKind::invalid_input);
  auto url = Url::parse(text->get<std::string>());
  if (!url) co_return make_error("not a URL: " + url.error().message, ErrorKind::invalid_input);
  std::string href = url->href();
  if (!url_scope_allows(call.scope, href))
    co_return make_error("the URL " + href + " is not allowed by the opener's scope", ErrorKind::denied);
  OpenWithDefaultHandler open = app_state<OpenerState>(call.app).open;
  // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
  auto opening = run_blocking(call.app, [open, href] { return open(href); });
  Result<Result<void>> opened = co_await opening;
  if (!opened) co_return opened.error();
  if (!opened.value()) co_return opened.value().error();
  co_return Json();
}

}  // namespace

Result<void> OpenerPlugin::initialize(AppHandle& app, const Json*) {
  app.manage_state(std::make_shared<OpenerState>(OpenerState{open_}));
  KQ_TRY(register_command(app, "opener", "open_url", open_url_command));
  add_page_script(app, opener_page_script());
  return {};
}

Result<void> open_externally(const AppHandle& app, const std::string& url) {
  return app_state<OpenerState>(app).open(url);
}

}  // namespace kq
