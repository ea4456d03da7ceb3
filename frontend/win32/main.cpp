// quillon for Windows: the main window and its message loop.
#include <windows.h>
// After windows.h:
#include <commctrl.h>
#include <objbase.h>

#include <exception>

#include "common/win32_text.h"
#include "frontend/platform/win32_frontend_platform.h"
#include "frontend/win32/Unit1.h"

namespace {

int run_message_loop(TForm1& form) {
  MSG message;
  BOOL got;
  while ((got = ::GetMessageA(&message, nullptr, 0, 0)) > 0) {
    if (!form.DialogMessage(message)) {
      ::TranslateMessage(&message);
      ::DispatchMessageA(&message);
    }
  }
  return got < 0 ? 1 : static_cast<int>(message.wParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show_command) {
  // The shell's program start and the file dialog may use COM on this thread.
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // The controls in the visual style the manifest asks for.
  const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);
  try {
    quillon::Win32FrontendPlatform platform;
    TForm1 form(platform, instance);
    form.Show(show_command);
    return run_message_loop(form);
  } catch (const std::exception& error) {
    ::MessageBoxW(nullptr, common::to_wide(error.what()).c_str(),
                  common::to_wide(quillon::kApplicationTitle).c_str(), MB_OK | MB_ICONERROR);
    return 1;
  }
}
