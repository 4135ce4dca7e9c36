/*
 * Satisfies the UiAutomationBackend interface without touching a desktop: lookups give null,
 * nullopt or an empty list, and window and input actions do nothing. createAutomation returns
 * false although initializeApartment reports 0, so callers learn there that no automation exists.
 * Only the clock and the sleep do real work.
 */
#include <chrono>
#include <thread>

#include "platform/ui_automation.h"

namespace tesvo::platform {

namespace {

// No desktop application window here: every search comes back empty.
class PosixUiAutomationBackend final : public UiAutomationBackend {
 public:
  std::vector<TopLevelWindow> topLevelWindows() override { return {}; }
  bool isIconic(WindowHandle) override { return false; }
  void restore(WindowHandle) override {}
  bool setForeground(WindowHandle) override { return false; }
  WindowHandle foreground() override { return 0; }
  std::int32_t initializeApartment() override { return 0; }
  void releaseApartment() override {}
  bool createAutomation() override { return false; }
  UiElementPtr elementFromWindow(WindowHandle) override { return nullptr; }
  UiElementPtr desktopRoot() override { return nullptr; }
  UiElementPtr findFirstDescendant(const UiElementPtr&, const std::string&, int, std::uint32_t) override {
    return nullptr;
  }
  // Gives nullopt rather than an empty list, so the caller sees a search that could not run, not
  // one without matches.
  std::optional<std::vector<UiElementPtr>> findAllDescendants(const UiElementPtr&, std::uint32_t) override {
    return std::nullopt;
  }
  void clickAt(int, int) override {}
  void sendKeys(const std::vector<KeyStroke>&) override {}
  // A steady clock has no fixed epoch, so only differences between two readings mean anything.
  std::int64_t nowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepMs(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

UiAutomationBackend& nativeUiAutomationBackend() {
  static UiAutomationBackend* const backend = new PosixUiAutomationBackend;
  return *backend;
}

}  // namespace tesvo::platform
