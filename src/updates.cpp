/*
 * Runs the update check as a coroutine. An updater is built from the registered updater system and
 * the app's version, arguments and settings, the check runs on a blocking worker, and an offer
 * becomes a two-button prompt. After a true answer the install also runs on a worker; success
 * restarts the app and a failure is shown in an error dialog. Every problem before the prompt ends
 * the task without a dialog.
 */
#include "src/updates.h"

#include "core/plugin_dialog.h"
#include "core/plugin_process.h"
#include "core/plugin_updater.h"
#include "core/updater.h"

namespace kq {

std::string update_prompt_text(const std::string& offered, const std::string& running, const std::string& notes) {
  // Example: offered "2.1", running "2.0" and notes "Fixes" give the version line, a blank line,
  // "Fixes", a blank line and the install question.
  return "Kestovar Desktop " + offered + " is available (you have " + running + ").\n\n" + notes +
         "\n\nInstall it now? The app will restart.";
}

namespace {

Result<Updater> updater_for(const AppHandle& app) {
  const UpdaterSystem& system = updater_system(app);
  UpdaterEnvironment env;
  env.running_version = app.package_info().version.to_string();
  KQ_TRY_ASSIGN(program, system.program_path());
  env.executable = program;
  env.args = app.args();
  env.target = system.target;
  // The hook holds its own copy of the handle, so it can run the app's exit cleanup when the
  // updater exits the process.
  env.exit_hook = [app] { run_exit_cleanup(app); };
  env.launcher = system.launcher;
  env.transport = system.transport;
  env.system_root = system.system_root;
  env.exit_process = [](int code) { exit_process(code); };
  return make_updater(updater_settings(app), std::move(env));
}

}  // namespace

Task<> check_for_updates(AppHandle app) {
  auto updater = updater_for(app);
  // An updater that cannot be built, for example when the program path is unavailable, ends the
  // task with no dialog.
  if (!updater) co_return;
  auto checked = co_await run_blocking(app, [&updater] { return updater->check_update(); });
  // There are three layers: the worker run, the check's own result, and whether an offer exists.
  // Failing any one of them ends the task quietly.
  if (!checked.ok() || !checked->ok() || !checked->value().has_value()) co_return;
  const UpdateOffer offer = *checked->value();

  std::string running = app.package_info().version.to_string();
  DialogAnswer prompt = message_dialog(app, update_prompt_text(offer.version, running, offer.notes.value_or("")))
                            .dialog_title("Update available")
                            .dialog_kind(DialogKind::info)
                            .dialog_buttons(DialogButtons{"Install and restart", "Later"})
                            .show_dialog();
  // A false answer ends the task without downloading.
  if (!co_await prompt) co_return;

  // offer is captured by reference; it outlives the worker run because the coroutine waits for it
  // here.
  auto installed = co_await run_blocking(app, [&offer] {
    return install_update(offer, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  });
  if (installed.ok() && installed->ok()) restart_app(app);
  // Takes the message from whichever layer failed, the worker run or the install itself.
  std::string error = installed.ok() ? installed->error().message : installed.error().message;
  const UpdaterLimits& limits = offer.config->env.limits;
  // The text may carry what the server sent (a URL, a header): clipped like the notes.
  message_dialog(app, "The update could not be installed: " +
                          clip_dialog_text(error, limits.max_notes_bytes, limits.max_notes_lines))
      .dialog_title("Update failed")
      .dialog_kind(DialogKind::error)
      .show_dialog([](bool) {});
}

}  // namespace kq
