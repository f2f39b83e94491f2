// The Windows launcher's process entry (GUI subsystem, no console window).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <span>
#include <string>

#include "launcher-src/command_line.h"
#include "launcher-src/entry.h"
#include "launcher-src/format.h"
#include "launcher-src/messages.h"
#include "launcher-ui-windows/embedded_payload.h"
#include "launcher-ui-windows/wide_text.h"
#include "launcher-ui-windows/windows_platform.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // The executable is usually started from a download folder; DLLs that Windows loads on the
  // launcher's behalf must come from the system folder, never from beside the executable.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

  std::vector<std::string> arguments = launcher::splitWindowsCommandLine(launcher::toUtf8(GetCommandLineW()));
  arguments.erase(arguments.begin());
  // The product tree, inflated once; about 10 MB that the start page and the unpacking read.
  std::string storage;
  const auto payload = launcher::inflatePayload(embeddedPackedPayload(), storage);
  launcher::WindowsPlatform platform(payload ? std::span<const launcher::PayloadEntry>(*payload)
                                             : std::span<const launcher::PayloadEntry>());
  launcher::LauncherContext context(platform);
  if (!payload) {
    launcher::showWindowsMessage(
        context, "ZivurErored konnte nicht starten",
        launcher::format("Diese ZivurErored.exe ist beschädigt: %v. Bitte lade ZivurErored erneut herunter.",
                         payload.error()),
        launcher::messageBoxErrorOk);
    ExitProcess(0);
  }
  const int code = launcher::launcherMain(context, arguments);
  // Tasks of the run that may still be running (the window watcher, output copies) use the
  // context; ending the process here ends them before anything they use goes away.
  ExitProcess(static_cast<UINT>(code));
}
