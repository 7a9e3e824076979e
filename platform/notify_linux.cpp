#include <dlfcn.h>
#include <sys/stat.h>

#include <mutex>

#include "platform/env.h"
#include "platform/notify.h"

namespace brovik {

namespace {

// libnotify is loaded when first needed rather than linked, so the program
// runs (showing no balloons) on systems without it.
struct Notify {
  using InitFn = int (*)(const char*);
  using NewFn = void* (*)(const char*, const char*, const char*);
  using ShowFn = int (*)(void*, void**);
  using UnrefFn = void (*)(void*);
  using ErrorFreeFn = void (*)(void*);
  NewFn create = nullptr;
  ShowFn show = nullptr;
  UnrefFn unref = nullptr;
  ErrorFreeFn errorFree = nullptr;
  bool ready = false;
};

// A session bus is there to talk to: named in the environment, or the user
// bus socket that systemd keeps in the runtime folder. Without this test GLib
// would try to start a bus of its own (autolaunch) when a display is set.
bool sessionBus() {
  if (!getEnv("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  std::string runtime = getEnv("XDG_RUNTIME_DIR");
  if (runtime.empty()) return false;
  struct stat st {};
  return stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);  // GLib finds it there too
}

Notify load() {
  Notify n;
  if (!sessionBus()) return n;
  void* lib = dlopen("libnotify.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return n;  // kept loaded for the life of the process
  auto init = reinterpret_cast<Notify::InitFn>(dlsym(lib, "notify_init"));
  n.create = reinterpret_cast<Notify::NewFn>(dlsym(lib, "notify_notification_new"));
  n.show = reinterpret_cast<Notify::ShowFn>(dlsym(lib, "notify_notification_show"));
  n.unref = reinterpret_cast<Notify::UnrefFn>(dlsym(lib, "g_object_unref"));
  n.errorFree = reinterpret_cast<Notify::ErrorFreeFn>(dlsym(lib, "g_error_free"));
  n.ready = init && n.create && n.show && n.unref && n.errorFree && init("Brovik");
  return n;
}

std::mutex notifyMu;  // libnotify is used from one thread at a time

}  // namespace

void desktopNotify(const std::string& title, const std::string& text) {
  std::lock_guard<std::mutex> lock(notifyMu);
  static const Notify n = load();
  if (!n.ready) return;
  void* note = n.create(title.c_str(), text.c_str(), nullptr);
  if (!note) return;
  void* error = nullptr;
  if (!n.show(note, &error) && error) n.errorFree(error);  // no service on the bus: shown nowhere
  n.unref(note);
}

}  // namespace brovik
