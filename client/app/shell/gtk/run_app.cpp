// The desktop program's start: reads its own arguments, checks that the page
// is embedded, and hands the main thread to the window's event loop.

#include "tovan/shell/run_app.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop.hpp"
#include "tovan/shell/assets.hpp"
#include "tovan/shell/page_policy.hpp"
#include "tovan/shell/engine_backend.hpp"

namespace {

constexpr int kContextFailed = 101;

}  // namespace

namespace tovan::shell {

int run_app(int argc, char** argv, app::ProgramInputs inputs) {
  const std::vector<std::string_view> args(argv, argv + argc);
  const auto options = read_process_options(args);
  if (!options.automation) {
    // The inspector and remote automation stay off in a normal start, even
    // when the environment asks for them.
    for (const char* v : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER",
                          "WEBKIT_INSPECTOR_PIPE"}) {
      g_unsetenv(v);
    }
  }
  // WebKit's own watch of the machine's free memory reads /proc/meminfo a
  // byte per system call every one to five seconds, for as long as the
  // program runs, and nothing sets it slower. The page's web process still
  // checks its own size against its limit (the window's memory settings).
  // Set before any thread exists: the environment is not thread-safe.
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  // The page is painted without compositing (the window's page settings),
  // yet making the web context still brings up the system's GL (its driver,
  // or a software renderer where there is no GPU) to probe for the
  // GPU-buffer renderer: some 70 ms of a start, before the page's process
  // is even launched.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);

  // The start's one fallible part before the window: the page must have been
  // embedded by the build.
  if (!find_asset(embedded_assets(), "/index.html")) {
    std::fprintf(stderr, "tovan-app: the application context failed during creation "
                         "(the page was not embedded)\n");
    return kContextFailed;
  }

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "tovan-app: cannot open a display: the window needs a graphical "
                         "session (DISPLAY or WAYLAND_DISPLAY)\n");
    return kContextFailed;
  }

  std::vector<std::string> notes;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  const bool unique = bus != nullptr;
  if (bus) g_object_unref(bus);
  if (err) {
    notes.push_back(std::string("single instance unavailable: no session bus (") + err->message + ")");
    g_error_free(err);
  }

  EngineBackend backend(std::move(inputs));
  Desktop desktop(options, backend, unique, std::move(notes));
  const int code = desktop.run(argv[0]);
  backend.stop();
  return code;
}

}  // namespace tovan::shell
