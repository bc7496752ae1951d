#pragma once
// A Shell that records what is asked of it, for tests of the code above the
// shell. Creation of chosen labels, the URL opener and the window operations
// can be made to fail; a maximise request takes effect at once.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/shell.h"

namespace quorvex::desktop::testing {

struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  std::map<std::string, std::chrono::steady_clock::time_point> first_at;

  void add(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
    first_at.try_emplace(event, std::chrono::steady_clock::now());
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

struct FakeShell {
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::map<std::string, WindowConfig> windows;  // created windows by label
  std::map<std::string, std::string> refuse_creation;  // label -> error text
  std::string refuse_open_url;  // error text; empty: opening succeeds
  std::set<std::string> visible;  // labels of the windows shown and not hidden since
  // Error text for is_maximized, set_maximized, minimize_window and
  // close_window; empty: they succeed (on any label).
  std::string refuse_window_operations;
  // is_maximized fails while set_maximized still works.
  bool unreadable_maximized_state = false;
  std::map<std::string, bool> maximized;  // by label; absent: not maximised
  std::optional<MenuBar> menu;
  MenuHandler menu_handler;
};

inline Shell fake_shell_functions(const std::shared_ptr<FakeShell>& fake) {
  auto mutex = std::make_shared<std::mutex>();
  return Shell{
      .has_window = [fake, mutex](const std::string& label) {
        std::lock_guard lock(*mutex);
        return fake->windows.contains(label);
      },
      .create_window = [fake, mutex](const WindowConfig& config) -> Status {
        std::lock_guard lock(*mutex);
        fake->recorder->add("create " + config.label);
        if (auto refused = fake->refuse_creation.find(config.label);
            refused != fake->refuse_creation.end()) {
          return Error{refused->second};
        }
        fake->windows.emplace(config.label, config);
        return ok_status();
      },
      .show_window = [fake, mutex](const std::string& label) -> Status {
        fake->recorder->add("show " + label);
        std::lock_guard lock(*mutex);
        fake->visible.insert(label);
        return ok_status();
      },
      .focus_window = [fake](const std::string& label) -> Status {
        fake->recorder->add("focus " + label);
        return ok_status();
      },
      .request_attention = [fake](const std::string& label) -> Status {
        fake->recorder->add("attention " + label);
        return ok_status();
      },
      .is_maximized = [fake, mutex](const std::string& label) -> Result<bool> {
        std::lock_guard lock(*mutex);
        if (!fake->refuse_window_operations.empty()) return Error{fake->refuse_window_operations};
        if (fake->unreadable_maximized_state) return Error{"the state cannot be read"};
        return fake->maximized[label];
      },
      .set_maximized = [fake, mutex](const std::string& label, bool maximized,
                                     std::function<void(Status)> done) {
        Status status = ok_status();
        {
          std::lock_guard lock(*mutex);
          fake->recorder->add((maximized ? "maximize " : "restore ") + label);
          if (!fake->refuse_window_operations.empty()) {
            status = Error{fake->refuse_window_operations};
          } else {
            fake->maximized[label] = maximized;
          }
        }
        done(status);
      },
      .minimize_window = [fake](const std::string& label) -> Status {
        fake->recorder->add("minimize " + label);
        if (!fake->refuse_window_operations.empty()) return Error{fake->refuse_window_operations};
        return ok_status();
      },
      .close_window = [fake](const std::string& label) -> Status {
        fake->recorder->add("close " + label);
        if (!fake->refuse_window_operations.empty()) return Error{fake->refuse_window_operations};
        return ok_status();
      },
      .evaluate_script = [fake](const std::string& label, const std::string& script) -> Status {
        fake->recorder->add("script " + label + ": " + script);
        return ok_status();
      },
      .emit_event = [fake](const std::string& event, const std::string& payload) {
        fake->recorder->add("event " + event + ": " + payload);
      },
      .install_menu = [fake, mutex](const MenuBar& menu, MenuHandler handler) -> Status {
        std::lock_guard lock(*mutex);
        fake->recorder->add("install menu");
        fake->menu = menu;
        fake->menu_handler = std::move(handler);
        return ok_status();
      },
      .open_url = [fake](const std::string& url) -> Status {
        fake->recorder->add("open " + url);
        if (!fake->refuse_open_url.empty()) return Error{fake->refuse_open_url};
        return ok_status();
      },
      .load_url = [fake](const std::string& label, const std::string& url) -> Status {
        fake->recorder->add("load " + label + " " + url);
        return ok_status();
      },
      .hide_window = [fake, mutex](const std::string& label) -> Status {
        fake->recorder->add("hide " + label);
        std::lock_guard lock(*mutex);
        fake->visible.erase(label);
        return ok_status();
      },
      .is_window_visible = [fake, mutex](const std::string& label) -> Result<bool> {
        std::lock_guard lock(*mutex);
        if (!fake->windows.contains(label)) return Error{"no window labelled `" + label + "`"};
        return fake->visible.contains(label);
      },
      .reload_page = [fake](const std::string& label, const std::string& instead) -> Status {
        fake->recorder->add("reload " + label + (instead.empty() ? "" : " instead " + instead));
        return ok_status();
      },
      .show_message = [fake](const std::string& label, const std::string& text) -> Status {
        fake->recorder->add("message " + label + ": " + text);
        return ok_status();
      },
  };
}

}  // namespace quorvex::desktop::testing
