// The Windows backend of the EasyEDA Pro window flows under wine (run by
// uia_wine_test.py, with wine's null graphics driver): the window search on
// real top-level windows made here and by a copy of this program named
// easyeda-pro.exe, and the prelude up to the UI Automation object, which
// wine does not provide (no CUIAutomation class is registered there).
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/easyeda/uia/easyeda_window.h"
#include "platform/fs.h"
#include "platform/ui_automation.h"
#include "platform/win32_text.h"

namespace {

using tesvo::platform::narrow;
using tesvo::platform::nativeUiAutomationBackend;
using tesvo::platform::TopLevelWindow;
using tesvo::platform::widen;
using tesvo::platform::WindowHandle;

WindowHandle handleOf(HWND window) { return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(window)); }

HWND makeWindow(const wchar_t* title, DWORD style, HWND owner = nullptr) {
  return CreateWindowExW(0, L"STATIC", title, style, 10, 10, 300, 200, owner, nullptr, nullptr, nullptr);
}

template <typename Condition>
bool waitFor(Condition condition, int timeoutMs = 60000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

std::string ownPath() {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return narrow(std::wstring_view(self, n));
}

std::string lower(std::string text) {
  for (char& ch : text)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return text;
}

const TopLevelWindow* find(const std::vector<TopLevelWindow>& windows, HWND window) {
  for (const auto& w : windows)
    if (w.handle == handleOf(window)) return &w;
  return nullptr;
}

class UiaWin32 : public ::testing::Test {
 protected:
  void TearDown() override {
    for (HWND w : windows_) DestroyWindow(w);
  }
  HWND window(const wchar_t* title, DWORD style, HWND owner = nullptr) {
    HWND w = makeWindow(title, style, owner);
    EXPECT_NE(w, nullptr) << "wine's null graphics driver makes windows";
    windows_.push_back(w);
    return w;
  }
  std::vector<HWND> windows_;
};

TEST_F(UiaWin32, TopLevelWindowsAreReadFromTheDesktop) {
  HWND shown = window(L"tesvo shown \u00e9\u20ac", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  HWND hidden = window(L"tesvo hidden", WS_OVERLAPPEDWINDOW);
  HWND owned = window(L"tesvo owned", WS_OVERLAPPEDWINDOW | WS_VISIBLE, shown);
  const std::vector<TopLevelWindow> windows = nativeUiAutomationBackend().topLevelWindows();
  const TopLevelWindow* a = find(windows, shown);
  const TopLevelWindow* b = find(windows, hidden);
  const TopLevelWindow* c = find(windows, owned);
  ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
  EXPECT_TRUE(a->visible);
  EXPECT_FALSE(b->visible);
  EXPECT_EQ(a->owner, 0u);
  EXPECT_EQ(c->owner, handleOf(shown));
  EXPECT_EQ(a->title, "tesvo shown \xc3\xa9\xe2\x82\xac");
  EXPECT_EQ(a->processId, GetCurrentProcessId());
  EXPECT_EQ(lower(a->imagePath), lower(ownPath()));
  // Iconic state and restore, foreground.
  auto& ui = nativeUiAutomationBackend();
  ShowWindow(shown, SW_MINIMIZE);
  EXPECT_TRUE(ui.isIconic(handleOf(shown)));
  ui.restore(handleOf(shown));
  EXPECT_FALSE(ui.isIconic(handleOf(shown)));
  EXPECT_TRUE(ui.setForeground(handleOf(shown)));
  EXPECT_EQ(ui.foreground(), handleOf(shown));
}

// The process pass wins over a title anywhere in the z-order: a copy of
// this program named EasyEDA-Pro.exe shows a window with a plain title.
TEST_F(UiaWin32, WindowOfTheEasyEdaProcessWinsOverTitles) {
  const std::string scratch = std::getenv("TESVO_UIA_SCRATCH") != nullptr ? std::getenv("TESVO_UIA_SCRATCH") : "";
  ASSERT_FALSE(scratch.empty());
  const std::string folder = scratch + "\\EasyEDA Pro";
  std::filesystem::create_directories(tesvo::platform::pathFromUtf8(folder));
  const std::string pro = folder + "\\EasyEDA-Pro.exe";
  ASSERT_TRUE(CopyFileW(widen(ownPath()).c_str(), widen(pro).c_str(), FALSE));
  const std::string quit = folder + "\\quit";

  auto& ui = nativeUiAutomationBackend();
  // Before: only titles decide; hidden and owned windows never count.
  window(L"EasyEDA hidden", WS_OVERLAPPEDWINDOW);
  HWND titled = window(L"Board - EasyEDA Pro", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  window(L"EasyEDA owned", WS_OVERLAPPEDWINDOW | WS_VISIBLE, titled);
  HWND chinese = window(L"\u5609\u7acb\u521bEDA", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  auto found = tesvo::easyeda_uia::findEasyEdaWindow(ui);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->handle == handleOf(titled) || found->handle == handleOf(chinese));
  // The topmost titled window of the two.
  for (const auto& w : ui.topLevelWindows()) {
    if (w.handle == handleOf(titled) || w.handle == handleOf(chinese)) {
      EXPECT_EQ(found->handle, w.handle);
      break;
    }
  }

  std::wstring line = L"\"" + widen(pro) + L"\" --as-easyeda \"" + widen(quit) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(
      CreateProcessW(widen(pro).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  CloseHandle(info.hThread);
  ASSERT_TRUE(waitFor([&] {
    const auto w = tesvo::easyeda_uia::findEasyEdaWindow(ui);
    return w && w->processId == info.dwProcessId;
  })) << "the easyeda-pro.exe window is chosen";
  // Our titled window in front changes nothing.
  SetForegroundWindow(titled);
  found = tesvo::easyeda_uia::findEasyEdaWindow(ui);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->processId, info.dwProcessId);
  EXPECT_EQ(found->title, "tesvo plain title");

  std::ofstream(tesvo::platform::pathFromUtf8(quit)).put('\n');
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 60000), WAIT_OBJECT_0);
  CloseHandle(info.hProcess);
  found = tesvo::easyeda_uia::findEasyEdaWindow(ui);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->processId, GetCurrentProcessId());
}

// The prelude finds the window, restores and raises it, and ends where wine
// has no UI Automation class, with the flow's own text.
TEST_F(UiaWin32, PreludeStopsWhereCUIAutomationCannotBeMade) {
  HWND pro = window(L"amp - EasyEDA Pro", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  ShowWindow(pro, SW_MINIMIZE);
  ASSERT_TRUE(IsIconic(pro));
  auto& ui = nativeUiAutomationBackend();
  tesvo::json diagnostics = tesvo::json::object();
  {
    tesvo::easyeda_uia::UiaContext context(ui);
    EXPECT_FALSE(tesvo::easyeda_uia::openEasyEdaUiaContext(diagnostics, context));
    ASSERT_TRUE(context.apartmentResult.has_value());
    EXPECT_GE(*context.apartmentResult, 0);
    EXPECT_EQ(context.processId, GetCurrentProcessId());
  }
  EXPECT_EQ(diagnostics.value("error", ""), "CoCreateInstance(CUIAutomation) failed");
  EXPECT_EQ(diagnostics.value("easyeda_pid", 0u), GetCurrentProcessId());
  EXPECT_FALSE(IsIconic(pro));
  EXPECT_EQ(GetForegroundWindow(), pro);
  // The apartment was released: this thread can join another one.
  const HRESULT again = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  EXPECT_TRUE(SUCCEEDED(again)) << std::hex << again;
  if (SUCCEEDED(again)) CoUninitialize();
  // Without a window the prelude says so.
  DestroyWindow(pro);
  windows_.clear();
  for (const auto& w : ui.topLevelWindows())
    ASSERT_FALSE(w.visible && w.owner == 0 && tesvo::easyeda_uia::titleLooksLikeEasyEda(w)) << w.title;
  tesvo::json none = tesvo::json::object();
  tesvo::easyeda_uia::UiaContext context(ui);
  EXPECT_FALSE(tesvo::easyeda_uia::openEasyEdaUiaContext(none, context));
  EXPECT_EQ(none.value("error", ""),
            "EasyEDA Pro window not found (no visible easyeda-pro.exe / EasyEDA top-level window)");
}

// The stand-in EasyEDA Pro: one visible window with a plain title until the
// quit file exists.
int runAsEasyEda(const wchar_t* quitFile) {
  HWND w = makeWindow(L"tesvo plain title", WS_OVERLAPPEDWINDOW | WS_VISIBLE);
  if (w == nullptr) return 3;
  while (GetFileAttributesW(quitFile) == INVALID_FILE_ATTRIBUTES) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(20);
  }
  DestroyWindow(w);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--as-easyeda") {
    int n = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
    return wide != nullptr && n >= 3 ? runAsEasyEda(wide[2]) : 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
