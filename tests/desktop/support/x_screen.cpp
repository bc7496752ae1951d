#include "tests/desktop/support/x_screen.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quorvex::desktop::testing {

Result<Xvfb> start_xvfb(const std::string& log_path) {
  // Xvfb picks the display number and writes it to the descriptor we name.
  int display_pipe[2];
  if (pipe(display_pipe) != 0) return Error{"no pipe for Xvfb"};
  const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Result<ChildProcess> started = spawn_process(SpawnRequest{
      .program = "Xvfb",
      .arguments = {"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
      .working_dir = std::nullopt,
      .environment = {},
      .stdin_fd = -1,
      .stdout_fd = display_pipe[1],
      .stderr_fd = log,
  });
  close(display_pipe[1]);
  if (log >= 0) close(log);
  if (!started) {
    close(display_pipe[0]);
    return Error{"Xvfb did not start: " + started.error().message};
  }
  Xvfb xvfb;
  xvfb.server = std::move(started).value();
  std::string number;
  char c = 0;
  while (read(display_pipe[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(display_pipe[0]);
  if (number.empty()) return Error{"Xvfb named no display"};
  xvfb.display_name = ":" + number;
  return xvfb;
}

struct XScreen {
  Display* display = nullptr;
  ~XScreen() {
    if (display) XCloseDisplay(display);
  }
};

namespace {

// Windows come and go while the test looks at them: a request about one that
// has just gone fails and is passed over, instead of ending the process as
// Xlib's default handler does.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::shared_ptr<XScreen> open_x_screen(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return nullptr;
  XSetErrorHandler(ignore_x_errors);
  auto screen = std::make_shared<XScreen>();
  screen->display = display;
  return screen;
}

namespace {

std::string utf8_property(Display* display, ::Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 4096, False,
                         XInternAtom(display, "UTF8_STRING", False), &type, &format, &count,
                         &remaining, &data) != Success ||
      !data) {
    return {};
  }
  std::string text(reinterpret_cast<char*>(data), count);
  XFree(data);
  return text;
}

bool has_class(Display* display, ::Window window, std::string_view window_class) {
  XClassHint hint{};
  if (!XGetClassHint(display, window, &hint)) return false;
  const bool matches = hint.res_name && hint.res_class && hint.res_name == window_class &&
                       hint.res_class == window_class;
  XFree(hint.res_name);
  XFree(hint.res_class);
  return matches;
}

}  // namespace

namespace {

// Searches the children of `parent`, and below a window manager's frames
// their children, down to `depth` levels.
std::optional<TopLevel> find_viewable_below(Display* display, ::Window parent, int depth,
                                            std::string_view window_class,
                                            std::string_view title_prefix) {
  ::Window root = 0, above = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, parent, &root, &above, &children, &count)) return std::nullopt;
  std::optional<TopLevel> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, children[i], &attributes) ||
        attributes.map_state != IsViewable) {
      continue;
    }
    if (has_class(display, children[i], window_class)) {
      std::string title = utf8_property(display, children[i], "_NET_WM_NAME");
      if (title.starts_with(title_prefix)) {
        found = TopLevel{children[i], std::move(title), attributes.width, attributes.height};
      }
    } else if (depth > 1) {
      found = find_viewable_below(display, children[i], depth - 1, window_class, title_prefix);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

std::optional<TopLevel> find_viewable_window(XScreen& screen, std::string_view window_class,
                                             std::string_view title_prefix) {
  return find_viewable_below(screen.display, DefaultRootWindow(screen.display), 3, window_class,
                             title_prefix);
}

unsigned long pixel_at(XScreen& screen, const TopLevel& window, int x, int y) {
  XImage* image = XGetImage(screen.display, window.id, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return 0;
  const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return pixel;
}

bool has_dark_pixels(XScreen& screen, const TopLevel& window, int x, int y, int width, int height) {
  XImage* image = XGetImage(screen.display, window.id, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return false;
  bool dark = false;
  for (int row = 0; row < height && !dark; ++row) {
    for (int column = 0; column < width && !dark; ++column) {
      const unsigned long pixel = XGetPixel(image, column, row);
      dark = ((pixel >> 16) & 0xff) < 0x60 && ((pixel >> 8) & 0xff) < 0x60 && (pixel & 0xff) < 0x60;
    }
  }
  XDestroyImage(image);
  return dark;
}

void click_at(XScreen& screen, const TopLevel& window, int x, int y) {
  Display* display = screen.display;
  int root_x = 0, root_y = 0;
  ::Window child = 0;
  XTranslateCoordinates(display, window.id, DefaultRootWindow(display), x, y, &root_x, &root_y,
                        &child);
  XTestFakeMotionEvent(display, DefaultScreen(display), root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XFlush(display);
}

void press_key(XScreen& screen, const std::string& key) {
  Display* display = screen.display;
  std::vector<KeyCode> codes;
  for (std::size_t start = 0;;) {
    const std::size_t plus = key.find('+', start);
    const std::string name = key.substr(start, plus - start);
    codes.push_back(XKeysymToKeycode(display, XStringToKeysym(name.c_str())));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  for (KeyCode code : codes) XTestFakeKeyEvent(display, code, True, CurrentTime);
  for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
    XTestFakeKeyEvent(display, *code, False, CurrentTime);
  }
  XFlush(display);
}

int viewable_root_children(XScreen& screen) {
  Display* display = screen.display;
  ::Window root = 0, above = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &above, &children, &count)) return 0;
  int viewable = 0;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
      ++viewable;
    }
  }
  if (children) XFree(children);
  return viewable;
}

void request_close(XScreen& screen, const TopLevel& window) {
  Display* display = screen.display;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window.id;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window.id, False, NoEventMask, &event);
  XFlush(display);
}

bool save_png(XScreen& screen, const TopLevel& window, const std::string& path) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(screen.display, window.id, &attributes)) return false;
  cairo_surface_t* surface = cairo_xlib_surface_create(
      screen.display, window.id, attributes.visual, attributes.width, attributes.height);
  const bool saved = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return saved;
}

bool has_urgency_hint(XScreen& screen, const TopLevel& window) {
  XWMHints* hints = XGetWMHints(screen.display, window.id);
  if (!hints) return false;
  const bool urgent = (hints->flags & XUrgencyHint) != 0;
  XFree(hints);
  return urgent;
}

}  // namespace quorvex::desktop::testing
