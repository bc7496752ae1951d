// A headless stand-in for quorvex-desktop's start-up and exit, for tests.
//
//   launcher_driver resolve
//       prints what the launcher finds from here, as one JSON object
//   launcher_driver run [public_port worker_port [name=milliseconds ...]]
//       the desktop's start-up task on an async runtime of one thread
//       (ensure_server_running, then the watchdog and the main window, here
//       the line "launcher_driver: started"); on SIGTERM or SIGINT, also
//       during the start-up, the exit path, as the desktop's main() runs it.
//       Without ports: the program's own (4310, 4311). Timing names are the
//       fields of LauncherTimings.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "common/json_instances.h"
#include "desktop/app.h"
#include "desktop/launcher_task.h"
#include "desktop/runtime.h"
#include "desktop/launcher_steps.h"
#include "desktop/server_launcher.h"
#include "desktop/setup.h"
#include "desktop/windows.h"

namespace {

using namespace quorvex::desktop;
using quorvex::ok_status;
using quorvex::Status;

int resolve() {
  nlohmann::json out;
  auto app_root = resolve_app_root();
  out["appRoot"] = app_root ? nlohmann::json(app_root->string()) : nlohmann::json(nullptr);
  out["node"] = resolve_node_binary();
  auto target = resolve_server_target();
  if (!target.ok()) {
    out["target"] = {{"error", target.error().message}};
  } else if (const auto* native = std::get_if<NativeTarget>(&target.value())) {
    out["target"] = {{"native", native->program.string()}};
  } else {
    const auto& node = std::get<NodeTarget>(target.value());
    out["target"] = {{"runtime", node.runtime}, {"appRoot", node.app_root.string()}};
  }
  auto data_root = resolve_data_root();
  out["dataRoot"] = data_root.string();
  out["databaseExists"] = database_already_initialised(data_root);
  std::cout << out.dump() << std::endl;
  return 0;
}

bool set_timing(LauncherTimings& timings, const std::string& name, long value) {
  const std::map<std::string, milliseconds LauncherTimings::*> fields = {
      {"probe_timeout", &LauncherTimings::probe_timeout},
      {"poll_interval", &LauncherTimings::poll_interval},
      {"worker_ready_limit", &LauncherTimings::worker_ready_limit},
      {"server_ready_limit", &LauncherTimings::server_ready_limit},
      {"watchdog_pause", &LauncherTimings::watchdog_pause},
      {"watchdog_probe_timeout", &LauncherTimings::watchdog_probe_timeout},
      {"port_test_timeout", &LauncherTimings::port_test_timeout},
      {"down_after", &LauncherTimings::down_after},
      {"hung_after", &LauncherTimings::hung_after},
      {"restart_ready_limit", &LauncherTimings::restart_ready_limit},
  };
  auto field = fields.find(name);
  if (field == fields.end()) return false;
  timings.*(field->second) = milliseconds(value);
  return true;
}

// A shell without windows: the main window's creation is the end of a
// successful start-up, written as "launcher_driver: started".
Shell headless_shell() {
  auto created = std::make_shared<std::atomic<bool>>(false);
  return Shell{
      .has_window = [created](const std::string& label) { return label == kMainWindowLabel && created->load(); },
      .create_window = [created](const WindowConfig& config) -> Status {
        if (config.label != kMainWindowLabel) return ok_status();
        created->store(true);
        std::cout << "launcher_driver: started" << std::endl;
        return ok_status();
      },
      .show_window = [](const std::string&) { return ok_status(); },
      .focus_window = [](const std::string&) { return ok_status(); },
      .request_attention = [](const std::string&) { return ok_status(); },
      // The driver has no page, no menu and no window state.
      .is_maximized = {},
      .set_maximized = {},
      .minimize_window = {},
      .close_window = {},
      .evaluate_script = {},
      .emit_event = {},
      .install_menu = {},
      .open_url = [](const std::string&) { return ok_status(); },
      .load_url = {},
      .hide_window = {},
      .is_window_visible = {},
      .reload_page = {},
      .show_message = {},
  };
}

// The start-up task's console: its only line on standard error is a failed
// start-up, followed here by "launcher_driver: not started".
Console startup_console() {
  Console standard = standard_console();
  return Console{
      .out = standard.out,
      .err = [standard](std::string_view line) {
        standard.err(line);
        std::cout << "launcher_driver: not started" << std::endl;
      },
  };
}

int run(int argc, char** argv) {
  // Block the ending signals before any thread starts, so that sigwait
  // below receives them; children get an empty mask of their own.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  std::shared_ptr<Launcher> launcher;
  if (argc >= 4) {
    LauncherSettings settings;
    settings.public_port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    settings.worker_port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    for (int i = 4; i < argc; ++i) {
      std::string setting = argv[i];
      auto equals = setting.find('=');
      if (equals == std::string::npos ||
          !set_timing(settings.timings, setting.substr(0, equals),
                      std::atol(setting.c_str() + equals + 1))) {
        std::cerr << "launcher_driver: unknown setting " << setting << std::endl;
        return 2;
      }
    }
    launcher = make_launcher(settings);
  } else {
    launcher = desktop_launcher();
  }

  // One runtime thread: a start-up that held it would hold up everything
  // else on the runtime.
  std::shared_ptr<Runtime> runtime = start_runtime(1);
  AppHandle app = std::make_shared<App>(App{
      .shell = headless_shell(),
      .runtime = runtime_executor(*runtime),
      .managed = {},
      .console = startup_console(),
  });
  LauncherHooks hooks = launcher_hooks(launcher);
  spawn_task(app, run_startup_task(app, hooks));

  int signal_number = 0;
  sigwait(&ending, &signal_number);
  run_exit_handler(app, hooks);
  stop_runtime(*runtime);
  if (!wait_for_startup_threads(*launcher, std::chrono::seconds(30))) {
    std::cout << "launcher_driver: start-up still running" << std::endl;
  }
  std::cout << "launcher_driver: stopped" << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "resolve") return resolve();
  if (mode == "run") return run(argc, argv);
  std::cerr << "usage: launcher_driver resolve | run [public worker [name=ms ...]]" << std::endl;
  return 2;
}
