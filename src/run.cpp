/*
 * Assembles and starts the application in a fixed order. Plugins and the setup step go on the
 * builder first. The application context is then built on its own thread with a large stack, and
 * after that come the window backend and the app, which run_app drives. A failed thread start or
 * app build ends through fatal; a context thread that reports failure prints a message and exits
 * with the fatal code.
 */
#include <cstdio>
#include <limits>
#include <optional>

#include "core/plugin_deep_link.h"
#include "core/plugin_dialog.h"
#include "core/plugin_opener.h"
#include "core/plugin_process.h"
#include "core/plugin_single_instance.h"
#include "core/plugin_updater.h"
#include "core/thread.h"
#include "native.h"
#include "package/app_context.h"
#include "package/embedded_assets.h"
#include "src/faults.h"
#include "src/second_launch.h"
#include "src/shell.h"

namespace kq {

namespace {
constexpr std::size_t startup_stack_bytes = 8 * 1024 * 1024;
}

AppBuilder assemble_app() {
  AppBuilder builder = new_app_builder();
  builder.add_plugin(std::make_unique<UpdaterPlugin>(
      UpdaterSystem{native::running_program_path, native::update_target(), native::installer_launcher(),
                    native::http_transport(), native::system_root()}));
  builder.add_plugin(std::make_unique<DialogPlugin>(native::show_message_dialog));
  builder.add_plugin(std::make_unique<ProcessPlugin>(native::start_program_again));
  builder.add_plugin(std::make_unique<SingleInstancePlugin>(native::acquire_instance_guard, on_second_instance));
  builder.add_plugin(std::make_unique<DeepLinkPlugin>(native::register_url_scheme));
  builder.add_plugin(std::make_unique<OpenerPlugin>(native::open_with_default_handler));
  builder.set_setup_step(setup_app);
  return builder;
}

void run() {
  faults::trace_ignored_failures();
  AppBuilder builder = assemble_app();

  std::size_t stack = startup_stack_bytes;
  // With KQ_FAULT_THREAD set, the requested stack becomes the largest size_t instead of 8 MiB; the
  // fatal message below names 8 MiB either way.
  if (faults::fault("KQ_FAULT_THREAD")) stack = std::numeric_limits<std::size_t>::max();
  AssetTable assets = embedded::asset_table();
  std::optional<AppContext> context;
  // Starts as failed, and only the value run_as_named_thread returns can change it.
  ThreadEnd end = ThreadEnd::failed;
  auto started = native::run_thread_and_join(stack, [&] {
    // assets is moved in, and context and end are written, inside the started thread; they are
    // read only after run_thread_and_join returns.
    end = run_as_named_thread("build-app-context", [&] { context = build_app_context(std::move(assets)); });
  });
  if (!started) fatal("unable to create thread with 8MiB stack: " + started.error().message);
  if (end == ThreadEnd::failed) {
    std::fputs("The generated application context failed while it was being created.\n", stderr);
    exit_process(fatal_exit_code);
  }

  // context is dereferenced unchecked: the line is reached only when end was not reported as
  // failed.
  auto windows = faults::wrap_window_system(native::make_window_system(context->config.identifier));
  auto app = build_app(std::move(builder), std::move(*context), std::move(windows), native::process_args());
  if (!app) fatal("error while running Kestovar Desktop: " + app.error().message);
  run_app(std::move(app).value());
}

}  // namespace kq
