// Top-level windows of an X display for the platform on other systems. libX11 is loaded at run
// time (as the Windows build binds user32.dll), so the launcher needs no X libraries to start and
// simply sees no windows where there is no display.
#include "launcher-ui-other/x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

namespace launcher {

namespace {

struct X11 {
  decltype(&::XOpenDisplay) openDisplay = nullptr;
  decltype(&::XCloseDisplay) closeDisplay = nullptr;
  decltype(&::XDefaultRootWindow) defaultRootWindow = nullptr;
  decltype(&::XQueryTree) queryTree = nullptr;
  decltype(&::XFree) free = nullptr;
  decltype(&::XGetWindowAttributes) getWindowAttributes = nullptr;
  decltype(&::XInternAtom) internAtom = nullptr;
  decltype(&::XGetWindowProperty) getWindowProperty = nullptr;
  decltype(&::XSendEvent) sendEvent = nullptr;
  decltype(&::XSync) sync = nullptr;
  decltype(&::XSetErrorHandler) setErrorHandler = nullptr;
  bool loaded = false;
};

// A window that vanishes between listing and reading it raises an X error, whose default handler
// ends the process; such errors only mean "this window is gone".
int ignoreError(Display*, XErrorEvent*) { return 0; }

const X11& x11() {
  static X11 library;
  static std::once_flag once;
  std::call_once(once, [] {
    void* handle = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return;
    auto bind = [handle](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
      return function != nullptr;
    };
    library.loaded = bind(library.openDisplay, "XOpenDisplay") && bind(library.closeDisplay, "XCloseDisplay") &&
                     bind(library.defaultRootWindow, "XDefaultRootWindow") && bind(library.queryTree, "XQueryTree") &&
                     bind(library.free, "XFree") && bind(library.getWindowAttributes, "XGetWindowAttributes") &&
                     bind(library.internAtom, "XInternAtom") && bind(library.getWindowProperty, "XGetWindowProperty") &&
                     bind(library.sendEvent, "XSendEvent") && bind(library.sync, "XSync") &&
                     bind(library.setErrorHandler, "XSetErrorHandler");
    if (library.loaded) library.setErrorHandler(ignoreError);
  });
  return library;
}

// One connection to the display for one operation.
class Connection {
 public:
  Connection() {
    const X11& lib = x11();
    if (lib.loaded && std::getenv("DISPLAY") != nullptr) display_ = lib.openDisplay(nullptr);
  }
  ~Connection() {
    if (display_ != nullptr) x11().closeDisplay(display_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Display* get() const { return display_; }

 private:
  Display* display_ = nullptr;
};

// The bytes of a window property of `type` (8-bit or 32-bit items), empty when it is missing.
std::string property(Display* display, Window window, const char* name, Atom type) {
  const X11& lib = x11();
  Atom actualType = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const Atom atom = lib.internAtom(display, name, False);
  if (lib.getWindowProperty(display, window, atom, 0, 1024, False, type, &actualType, &format, &count, &after,
                            &data) != Success ||
      data == nullptr) {
    return {};
  }
  std::string bytes;
  if (format == 8) bytes.assign(reinterpret_cast<const char*>(data), count);
  if (format == 32 && count > 0) bytes = std::to_string(*reinterpret_cast<const unsigned long*>(data));
  lib.free(data);
  return bytes;
}

std::vector<Window> childrenOf(Display* display, Window parent) {
  const X11& lib = x11();
  Window root = 0;
  Window up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<Window> list;
  if (lib.queryTree(display, parent, &root, &up, &children, &count) != 0 && children != nullptr) {
    list.assign(children, children + count);
    lib.free(children);
  }
  return list;
}

// The title and owning process of a window itself or, under a window manager that wraps
// windows in frames, of the first child that has a title.
bool describe(Display* display, Window window, TopLevelWindow& into, int depth) {
  const X11& lib = x11();
  std::string title = property(display, window, "_NET_WM_NAME", lib.internAtom(display, "UTF8_STRING", False));
  if (title.empty()) title = property(display, window, "WM_NAME", XA_STRING);
  if (!title.empty()) {
    into.handle = window;
    into.title = title;
    const std::string pid = property(display, window, "_NET_WM_PID", XA_CARDINAL);
    into.processId = pid.empty() ? 0 : static_cast<std::uint32_t>(std::stoul(pid));
    return true;
  }
  if (depth == 0) return false;
  for (Window child : childrenOf(display, window)) {
    if (describe(display, child, into, depth - 1)) return true;
  }
  return false;
}

}  // namespace

std::vector<TopLevelWindow> x11VisibleWindows() {
  Connection connection;
  Display* display = connection.get();
  std::vector<TopLevelWindow> windows;
  if (display == nullptr) return windows;
  const X11& lib = x11();
  for (Window window : childrenOf(display, lib.defaultRootWindow(display))) {
    XWindowAttributes attributes{};
    if (lib.getWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) continue;
    TopLevelWindow described;
    if (!describe(display, window, described, 1)) described.handle = window;
    windows.push_back(described);
  }
  return windows;
}

bool x11PostCloseRequest(std::uint64_t handle) {
  Connection connection;
  Display* display = connection.get();
  if (display == nullptr) return false;
  const X11& lib = x11();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(handle);
  event.xclient.message_type = lib.internAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(lib.internAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = lib.sendEvent(display, static_cast<Window>(handle), False, NoEventMask, &event);
  lib.sync(display, False);
  return sent != 0;
}

}  // namespace launcher
