/*
 * Implements the platform's UI automation interface purely in memory, so window-driving code can
 * run without a real desktop. A test fills the public fields first; the code under test then calls
 * the overrides, which answer from those fields and append to the logs. Lookups walk the tree
 * below a root afresh on each call, so a click or a sleep between two searches can change what the
 * second one finds. There is no locking, so the test and the code it drives must share one thread.
 */
#pragma once

// A scripted desktop for the EasyEDA Pro window flows: top-level windows
// (title, process, image, visibility, owner, minimised, whether they take the
// foreground), an element tree (name, type, AutomationId, process, rectangle,
// pattern outcomes; elements that appear only after a click on their menu or
// after some time), failure injection, a log of clicks, key calls and sleeps,
// and a virtual clock that only sleeps advance.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui_automation.h"

namespace tesvo::testing_support {

using platform::KeyStroke;
using platform::TopLevelWindow;
using platform::UiElementPtr;
using platform::UiRect;
using platform::WindowHandle;

class FakeElement : public platform::UiElement {
 public:
  // An unset optional is handed out as it is and equals no searched value, so a filter on that
  // property skips the element.
  std::optional<std::string> automationIdValue;
  std::optional<std::string> nameValue;
  std::optional<int> controlTypeValue = 50000;
  std::optional<std::uint32_t> processIdValue;
  std::optional<UiRect> rect;
  bool invokeWorks = false;
  bool expandWorks = false;
  // Shown only once a click landed inside this element's rectangle.
  std::shared_ptr<FakeElement> revealedByClickOn;
  // Shown only from this virtual time on.
  std::int64_t appearsAtMs = 0;
  std::vector<std::shared_ptr<FakeElement>> children;
  // Counts attempts, including those that return false.
  int invokeCalls = 0;
  int expandCalls = 0;
  // Stays set once a click lands, so whatever it reveals remains visible for later searches.
  bool clickedInside = false;

  std::optional<std::string> automationId() override { return automationIdValue; }
  std::optional<std::string> name() override { return nameValue; }
  std::optional<int> controlType() override { return controlTypeValue; }
  std::optional<std::uint32_t> processId() override { return processIdValue; }
  std::optional<UiRect> boundingRectangle() override { return rect; }
  bool invoke() override {
    ++invokeCalls;
    return invokeWorks;
  }
  bool expand() override {
    ++expandCalls;
    return expandWorks;
  }

  // The new child has no rectangle, so no click can land on it, and its patterns fail until the
  // caller sets them through the returned pointer.
  std::shared_ptr<FakeElement> add(const std::string& elementName, int type, std::uint32_t pid) {
    auto child = std::make_shared<FakeElement>();
    child->nameValue = elementName;
    child->controlTypeValue = type;
    child->processIdValue = pid;
    children.push_back(child);
    return child;
  }
};

struct FakeWindow {
  TopLevelWindow info;
  bool iconic = false;
  // When false, setForeground() reports failure and foregroundWindow keeps its old value.
  bool takesForeground = true;
};

class FakeUiBackend : public platform::UiAutomationBackend {
 public:
  std::vector<FakeWindow> windows;  // z-order, topmost first
  WindowHandle foregroundWindow = 0;
  std::int32_t apartmentResult = 0;
  bool automationWorks = true;
  // elementFromWindow() ignores the handle, so elements added here appear under whichever window
  // is asked for.
  std::shared_ptr<FakeElement> windowRoot = std::make_shared<FakeElement>();  // root of every window
  bool windowRootFails = false;
  std::shared_ptr<FakeElement> desktop = std::make_shared<FakeElement>();
  bool findAllFails = false;

  // What happened, in order.
  std::vector<std::pair<int, int>> clicks;
  std::vector<std::vector<KeyStroke>> keyCalls;
  std::vector<int> sleeps;
  std::vector<WindowHandle> restored;
  int apartmentReleases = 0;
  int searches = 0;  // findFirstDescendant calls
  // Appearance times are absolute values of this clock: to show an element after 500 ms, set
  // appearsAtMs to clock + 500, here 1000500. The default of 0 has already passed.
  std::int64_t clock = 1000000;

  // Appends at the bottom of the z-order. The returned reference points into the vector, so a
  // further addWindow() may invalidate it.
  FakeWindow& addWindow(WindowHandle handle, const std::string& title, std::uint32_t pid, const std::string& image) {
    FakeWindow w;
    w.info.handle = handle;
    w.info.visible = true;
    w.info.title = title;
    w.info.processId = pid;
    w.info.imagePath = image;
    windows.push_back(w);
    return windows.back();
  }

  std::vector<TopLevelWindow> topLevelWindows() override {
    std::vector<TopLevelWindow> out;
    for (const FakeWindow& w : windows) out.push_back(w.info);
    return out;
  }
  bool isIconic(WindowHandle window) override {
    const FakeWindow* w = find(window);
    return w != nullptr && w->iconic;
  }
  void restore(WindowHandle window) override {
    // Logged even when the handle is unknown; only a known window loses its minimised state.
    restored.push_back(window);
    if (FakeWindow* w = find(window)) w->iconic = false;
  }
  bool setForeground(WindowHandle window) override {
    FakeWindow* w = find(window);
    if (w == nullptr || !w->takesForeground) return false;
    foregroundWindow = window;
    return true;
  }
  WindowHandle foreground() override { return foregroundWindow; }
  std::int32_t initializeApartment() override { return apartmentResult; }
  void releaseApartment() override { ++apartmentReleases; }
  bool createAutomation() override { return automationWorks; }
  UiElementPtr elementFromWindow(WindowHandle) override { return windowRootFails ? nullptr : windowRoot; }
  UiElementPtr desktopRoot() override { return desktop; }

  // The name must match exactly, while 0 for the type or the process means no restriction. The
  // root itself is not a candidate.
  UiElementPtr findFirstDescendant(const UiElementPtr& root, const std::string& name, int controlType,
                                   std::uint32_t processId) override {
    ++searches;
    for (const auto& element : shown(root)) {
      if (element->nameValue != name) continue;
      if (controlType != 0 && element->controlTypeValue != controlType) continue;
      if (processId != 0 && element->processIdValue != processId) continue;
      return element;
    }
    return nullptr;
  }
  std::optional<std::vector<UiElementPtr>> findAllDescendants(const UiElementPtr& root,
                                                              std::uint32_t processId) override {
    // A failed search gives nullopt, which callers can tell apart from an empty list of matches.
    if (findAllFails) return std::nullopt;
    std::vector<UiElementPtr> out;
    for (const auto& element : shown(root)) {
      if (processId != 0 && element->processIdValue != processId) continue;
      out.push_back(element);
    }
    return out;
  }
  void clickAt(int x, int y) override {
    clicks.emplace_back(x, y);
    // One point can lie in both trees, so both are marked.
    markClicked(windowRoot, x, y);
    markClicked(desktop, x, y);
  }
  void sendKeys(const std::vector<KeyStroke>& keys) override { keyCalls.push_back(keys); }
  std::int64_t nowMs() override { return clock; }
  void sleepMs(int ms) override {
    sleeps.push_back(ms);
    // Returns at once: a sleep of 1500 moves the clock from 1000000 to 1001500, which may bring
    // timed elements into view.
    clock += ms;
  }

 private:
  FakeWindow* find(WindowHandle handle) {
    for (FakeWindow& w : windows) {
      if (w.info.handle == handle) return &w;
    }
    return nullptr;
  }

  // Both conditions must hold: the time has come and, if a revealing element is set, it has been
  // clicked.
  bool isShown(const FakeElement& e) const {
    if (clock < e.appearsAtMs) return false;
    return !e.revealedByClickOn || e.revealedByClickOn->clickedInside;
  }

  void collect(const std::shared_ptr<FakeElement>& element, std::vector<std::shared_ptr<FakeElement>>& out) const {
    for (const auto& child : element->children) {
      // Skipping a hidden element also hides everything below it. Parents come before their
      // children, which decides the first match.
      if (!isShown(*child)) continue;
      out.push_back(child);
      collect(child, out);
    }
  }
  std::vector<std::shared_ptr<FakeElement>> shown(const UiElementPtr& root) const {
    std::vector<std::shared_ptr<FakeElement>> out;
    // A null root, or an element of another class, yields an empty list.
    if (auto fake = std::dynamic_pointer_cast<FakeElement>(root)) collect(fake, out);
    return out;
  }

  // Right and bottom edges are exclusive: left 10 and right 20 accept x from 10 to 19. The descent
  // continues below elements that were missed or have no rectangle, so nested and overlapping
  // elements can all be marked by one click.
  static void markClicked(const std::shared_ptr<FakeElement>& element, int x, int y) {
    for (const auto& child : element->children) {
      if (child->rect && x >= child->rect->left && x < child->rect->right && y >= child->rect->top &&
          y < child->rect->bottom) {
        child->clickedInside = true;
      }
      markClicked(child, x, y);
    }
  }
};

}  // namespace tesvo::testing_support
