#include "platform/ui_automation.h"

#include <windows.h>
#include <objbase.h>

#include <chrono>
#include <thread>

#include "platform/win32_text.h"

namespace tesvo::platform {

namespace {

HWND toHwnd(WindowHandle window) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)); }
WindowHandle fromHwnd(HWND window) { return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(window)); }

std::string windowTitle(HWND window) {
  wchar_t buf[512];
  const int n = ::GetWindowTextW(window, buf, 512);
  return n > 0 ? narrow(std::wstring_view(buf, static_cast<std::size_t>(n))) : std::string();
}

std::string processImagePath(DWORD processId) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return {};
  wchar_t buf[32768];
  DWORD size = 32768;
  std::string path;
  if (::QueryFullProcessImageNameW(process, 0, buf, &size)) path = narrow(std::wstring_view(buf, size));
  ::CloseHandle(process);
  return path;
}

BOOL CALLBACK collectWindow(HWND window, LPARAM param) {
  auto* out = reinterpret_cast<std::vector<TopLevelWindow>*>(param);
  TopLevelWindow w;
  w.handle = fromHwnd(window);
  w.visible = ::IsWindowVisible(window) != FALSE;
  w.owner = fromHwnd(::GetWindow(window, GW_OWNER));
  w.title = windowTitle(window);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  w.processId = pid;
  w.imagePath = processImagePath(pid);
  out->push_back(std::move(w));
  return TRUE;
}

// Windows, the foreground, synthetic input and the apartment through Win32.
// The accessibility tree (the UI Automation COM client) is not made here:
// createAutomation() reports that it cannot be made, and the flows end with
// their own message for that case.
class Win32UiAutomationBackend final : public UiAutomationBackend {
 public:
  std::vector<TopLevelWindow> topLevelWindows() override {
    std::vector<TopLevelWindow> windows;
    ::EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&windows));  // z-order, topmost first
    return windows;
  }
  bool isIconic(WindowHandle window) override { return ::IsIconic(toHwnd(window)) != FALSE; }
  void restore(WindowHandle window) override { ::ShowWindow(toHwnd(window), SW_RESTORE); }
  bool setForeground(WindowHandle window) override { return ::SetForegroundWindow(toHwnd(window)) != FALSE; }
  WindowHandle foreground() override { return fromHwnd(::GetForegroundWindow()); }
  std::int32_t initializeApartment() override {
    return static_cast<std::int32_t>(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
  }
  void releaseApartment() override { ::CoUninitialize(); }
  bool createAutomation() override { return false; }
  UiElementPtr elementFromWindow(WindowHandle) override { return nullptr; }
  UiElementPtr desktopRoot() override { return nullptr; }
  UiElementPtr findFirstDescendant(const UiElementPtr&, const std::string&, int, std::uint32_t) override {
    return nullptr;
  }
  std::optional<std::vector<UiElementPtr>> findAllDescendants(const UiElementPtr&, std::uint32_t) override {
    return std::nullopt;
  }
  void clickAt(int x, int y) override {
    ::SetCursorPos(x, y);
    INPUT inputs[2]{};
    inputs[0].type = INPUT_MOUSE;
    inputs[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    inputs[1].type = INPUT_MOUSE;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ::SendInput(2, inputs, sizeof(INPUT));
  }
  void sendKeys(const std::vector<KeyStroke>& keys) override {
    if (keys.empty()) return;
    std::vector<INPUT> inputs(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      inputs[i].type = INPUT_KEYBOARD;
      inputs[i].ki.wVk = keys[i].virtualKey;
      inputs[i].ki.dwFlags = keys[i].up ? KEYEVENTF_KEYUP : 0;
    }
    ::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  }
  std::int64_t nowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepMs(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

UiAutomationBackend& nativeUiAutomationBackend() {
  static UiAutomationBackend* const backend = new Win32UiAutomationBackend;
  return *backend;
}

}  // namespace tesvo::platform
