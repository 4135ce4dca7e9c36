/*
 * Finds and drives desktop windows: Win32 calls list windows, raise them and inject mouse and
 * keyboard input, while UI Automation over COM reads and operates the controls inside them. A
 * thread calls initializeApartment, then createAutomation, which fills a per-thread slot that the
 * element searches read; while that slot is empty they give null or nullopt. Searches build
 * conditions, run them below a root element and hand each hit over as a ComElement owning one COM
 * reference. releaseApartment ends the sequence on the same thread.
 */
#include "platform/ui_automation.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <chrono>
#include <thread>

#include "platform/win32_text.h"

namespace tesvo::platform {

namespace {

// Handles cross the interface as integers; going through uintptr_t keeps the pointer's bits, and a
// null HWND maps to 0 and back.
HWND toHwnd(WindowHandle window) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window)); }
WindowHandle fromHwnd(HWND window) { return static_cast<WindowHandle>(reinterpret_cast<std::uintptr_t>(window)); }

std::string windowTitle(HWND window) {
  // Room for 511 characters and the terminator; a longer title is cut. An untitled window and a
  // failed call both give an empty string.
  wchar_t buf[512];
  const int n = ::GetWindowTextW(window, buf, 512);
  return n > 0 ? narrow(std::wstring_view(buf, static_cast<std::size_t>(n))) : std::string();
}

std::string processImagePath(DWORD processId) {
  // The limited query right is enough for the image name and is granted for more processes than
  // full query access. A process that can't be opened gives an empty path.
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  if (process == nullptr) return {};
  wchar_t buf[32768];
  // In and out: the buffer's capacity in characters going in, the path's length without its
  // terminator coming back, which is why the view below can use it directly.
  DWORD size = 32768;
  std::string path;
  if (::QueryFullProcessImageNameW(process, 0, buf, &size)) path = narrow(std::wstring_view(buf, size));
  ::CloseHandle(process);
  return path;
}

// EnumWindows callback, run once per top-level window; `param` carries the address of the caller's
// vector.
BOOL CALLBACK collectWindow(HWND window, LPARAM param) {
  auto* out = reinterpret_cast<std::vector<TopLevelWindow>*>(param);
  TopLevelWindow w;
  w.handle = fromHwnd(window);
  w.visible = ::IsWindowVisible(window) != FALSE;
  w.owner = fromHwnd(::GetWindow(window, GW_OWNER));
  w.title = windowTitle(window);
  // Stays 0 if the window has gone meanwhile; OpenProcess refuses process 0, so the image path is
  // then empty too.
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  w.processId = pid;
  w.imagePath = processImagePath(pid);
  out->push_back(std::move(w));
  // TRUE asks for the next window; FALSE would end the enumeration early.
  return TRUE;
}

// The UI Automation client interfaces this backend calls, declared from
// their public definitions (the MinGW-w64 headers lack them). Only the
// vtable slots up to the last one used are named; the others keep their
// place with a placeholder that is never called.
using UiaHwnd = void*;

// COM objects end through Release, never through delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

struct IUIAutomationCondition : IUnknown {};

struct IUIAutomationElement;

struct IUIAutomationElementArray : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Length(int* length) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetElement(int index, IUIAutomationElement** element) = 0;
};

// Calls go by slot position, not by name. IUnknown fills slots 0 to 2, so SetFocus is 3, FindFirst
// 5, FindAll 6, GetCurrentPropertyValue 10 and GetCurrentPattern 16. Removing or reordering a
// line, placeholders included, would make later calls land in the wrong function.
struct IUIAutomationElement : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetFocus() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRuntimeId(SAFEARRAY** runtimeId) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirst(int scope, IUIAutomationCondition* condition,
                                              IUIAutomationElement** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAll(int scope, IUIAutomationCondition* condition,
                                            IUIAutomationElementArray** found) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindFirstBuildCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAllBuildCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE BuildUpdatedCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValue(int propertyId, VARIANT* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPropertyValueEx() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValue() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPropertyValueEx() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPatternAs() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCachedPatternAs() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCurrentPattern(int patternId, IUnknown** pattern) = 0;
};

// The same slot rule holds here: GetRootElement is slot 5, ElementFromHandle 6,
// CreateTrueCondition 21, CreatePropertyCondition 23 and CreateAndCondition 25. A placeholder
// needs its true parameters before it may be called.
struct IUIAutomation : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CompareElements() = 0;
  virtual HRESULT STDMETHODCALLTYPE CompareRuntimeIds() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElement(IUIAutomationElement** root) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandle(UiaHwnd window, IUIAutomationElement** element) = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPoint() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElement() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetRootElementBuildCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromHandleBuildCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE ElementFromPointBuildCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetFocusedElementBuildCache() = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTreeWalker() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewWalker() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentViewWalker() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RawViewWalker() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RawViewCondition() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlViewCondition() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentViewCondition() = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateCacheRequest() = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateTrueCondition(IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateFalseCondition() = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePropertyCondition(int propertyId, VARIANT value,
                                                            IUIAutomationCondition** condition) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreatePropertyConditionEx() = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateAndCondition(IUIAutomationCondition* first, IUIAutomationCondition* second,
                                                       IUIAutomationCondition** condition) = 0;
};

struct IUIAutomationInvokePattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke() = 0;
};

struct IUIAutomationExpandCollapsePattern : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Expand() = 0;
};
#pragma GCC diagnostic pop

constexpr CLSID kClsidCUIAutomation = {0xff48dba4, 0x60ef, 0x4201, {0xaa, 0x87, 0x54, 0x10, 0x3e, 0xef, 0x59, 0x4e}};
constexpr IID kIidIUIAutomation = {0x30cbe57d, 0xd9d0, 0x452a, {0xab, 0x13, 0x7a, 0xc5, 0xac, 0x48, 0x25, 0xee}};
constexpr IID kIidInvokePattern = {0xfb377fbe, 0x8ea6, 0x46d5, {0x9c, 0x73, 0x64, 0x99, 0x64, 0x2d, 0x30, 0x59}};
constexpr IID kIidExpandCollapsePattern = {
    0x619be086, 0x1f4e, 0x4ee4, {0xba, 0xfa, 0x21, 0x01, 0x28, 0x73, 0x87, 0x30}};

// Covers the whole subtree but leaves out the element the search starts from.
constexpr int kTreeScopeDescendants = 4;
constexpr int kBoundingRectangleProperty = 30001;
constexpr int kProcessIdProperty = 30002;
constexpr int kControlTypeProperty = 30003;
constexpr int kNameProperty = 30005;
constexpr int kAutomationIdProperty = 30011;
constexpr int kInvokePattern = 10000;
constexpr int kExpandCollapsePattern = 10005;

// One COM reference, released when it goes.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  // Adopts a reference the caller already owns, without AddRef; passing a borrowed pointer would
  // release it once too often.
  explicit ComRef(T* p) : p_(p) {}
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef& operator=(ComRef&& other) noexcept {
    // Without this test a self-move would release the object and leave the reference empty.
    if (this != &other) {
      reset();
      p_ = other.release();
    }
    return *this;
  }
  ~ComRef() { reset(); }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  // For COM output parameters: the callee overwrites the pointer, so a reference still held is
  // released first.
  T** out() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  // Hands the reference to the caller, who must now release it; the destructor then finds null and
  // does nothing.
  T* release() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A property value of an element, cleared when it goes.
class Variant {
 public:
  // VariantClear in the destructor reads the type tag, so the tag must be valid even when no call
  // ever fills the value.
  Variant() { ::VariantInit(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { ::VariantClear(&v_); }
  // Unlike ComRef::out this frees nothing first, so each Variant should receive just one value.
  VARIANT* out() { return &v_; }
  const VARIANT& get() const { return v_; }

 private:
  VARIANT v_;
};

class ComElement final : public UiElement {
 public:
  // Takes over the caller's reference and releases it with the element.
  explicit ComElement(IUIAutomationElement* element) : element_(element) {}

  std::optional<std::string> automationId() override { return text(kAutomationIdProperty); }
  std::optional<std::string> name() override { return text(kNameProperty); }
  std::optional<int> controlType() override { return integer(kControlTypeProperty); }
  std::optional<std::uint32_t> processId() override {
    const std::optional<int> id = integer(kProcessIdProperty);
    if (!id) return std::nullopt;
    // UI Automation reports the id as a signed 32-bit integer; the cast restores the unsigned form
    // that Win32 uses.
    return static_cast<std::uint32_t>(*id);
  }
  std::optional<UiRect> boundingRectangle() override {
    Variant value;
    if (FAILED(element_.get()->GetCurrentPropertyValue(kBoundingRectangleProperty, value.out()))) return std::nullopt;
    // Left, top, width and height, as doubles.
    if (value.get().vt != (VT_ARRAY | VT_R8) || value.get().parray == nullptr) return std::nullopt;
    SAFEARRAY* array = value.get().parray;
    // These starting bounds describe an empty array, 0 elements by upper - lower + 1; bounds of 0
    // and 3 give the 4 needed.
    LONG lower = 0;
    LONG upper = -1;
    if (FAILED(::SafeArrayGetLBound(array, 1, &lower)) || FAILED(::SafeArrayGetUBound(array, 1, &upper)) ||
        upper - lower + 1 < 4)
      return std::nullopt;
    double v[4] = {};
    for (LONG i = 0; i < 4; ++i) {
      // Counted from the array's own lower bound, which a SAFEARRAY does not have to start at 0.
      LONG index = lower + i;
      if (FAILED(::SafeArrayGetElement(array, &index, &v[i]))) return std::nullopt;
    }
    UiRect rect;
    rect.left = static_cast<int>(v[0]);
    rect.top = static_cast<int>(v[1]);
    // The sum is formed before the fraction is dropped: left 10.5 and width 100.5 give right 111,
    // while truncating each first would give 110.
    rect.right = static_cast<int>(v[0] + v[2]);
    rect.bottom = static_cast<int>(v[1] + v[3]);
    return rect;
  }
  bool invoke() override {
    ComRef<IUIAutomationInvokePattern> pattern;
    // The && order matters: the pattern pointer is filled by queryPattern and only used once that
    // has succeeded. False covers both an element without the pattern and an Invoke that failed.
    return queryPattern(kInvokePattern, kIidInvokePattern, reinterpret_cast<void**>(pattern.out())) &&
           SUCCEEDED(pattern.get()->Invoke());
  }
  bool expand() override {
    ComRef<IUIAutomationExpandCollapsePattern> pattern;
    return queryPattern(kExpandCollapsePattern, kIidExpandCollapsePattern, reinterpret_cast<void**>(pattern.out())) &&
           SUCCEEDED(pattern.get()->Expand());
  }

  // Borrowed: no reference is added, so the pointer is good only while this element lives.
  IUIAutomationElement* raw() const { return element_.get(); }

 private:
  // nullopt means the property could not be read as a string; an element whose string is empty
  // gives an empty string instead.
  std::optional<std::string> text(int property) {
    Variant value;
    if (FAILED(element_.get()->GetCurrentPropertyValue(property, value.out())) || value.get().vt != VT_BSTR ||
        value.get().bstrVal == nullptr)
      return std::nullopt;
    // The length comes from the BSTR's own prefix, so embedded null characters don't end the text.
    return narrow(std::wstring_view(value.get().bstrVal, ::SysStringLen(value.get().bstrVal)));
  }
  std::optional<int> integer(int property) {
    Variant value;
    if (FAILED(element_.get()->GetCurrentPropertyValue(property, value.out())) || value.get().vt != VT_I4)
      return std::nullopt;
    return static_cast<int>(value.get().lVal);
  }
  // Fetches the pattern as IUnknown, then asks it for the typed interface. On success `*out` holds
  // its own reference, so the generic one can go at return.
  bool queryPattern(int patternId, const IID& iid, void** out) {
    ComRef<IUnknown> unknown;
    // An element that lacks the pattern can answer with success and a null pointer, hence both
    // tests.
    if (FAILED(element_.get()->GetCurrentPattern(patternId, unknown.out())) || !unknown) return false;
    return SUCCEEDED(unknown.get()->QueryInterface(iid, out)) && *out != nullptr;
  }

  ComRef<IUIAutomationElement> element_;
};

// Ownership of the reference moves into the returned element; null stays null, so search results
// can be passed in unchecked.
UiElementPtr wrap(IUIAutomationElement* element) {
  if (element == nullptr) return nullptr;
  return std::make_shared<ComElement>(element);
}

IUIAutomationElement* rawOf(const UiElementPtr& element) {
  // A null pointer or an element of another backend yields null, which the searches treat as no
  // root.
  auto* com = dynamic_cast<ComElement*>(element.get());
  return com != nullptr ? com->raw() : nullptr;
}

// Windows, the foreground, synthetic input and the apartment through Win32;
// the accessibility tree through the UI Automation COM client of the flow
// that made it.
class Win32UiAutomationBackend final : public UiAutomationBackend {
 public:
  std::vector<TopLevelWindow> topLevelWindows() override {
    // EnumWindows returns only after the last callback, so a local vector's address may be passed
    // to it.
    std::vector<TopLevelWindow> windows;
    ::EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&windows));  // z-order, topmost first
    return windows;
  }
  bool isIconic(WindowHandle window) override { return ::IsIconic(toHwnd(window)) != FALSE; }
  // ShowWindow's result tells whether the window was visible before, not whether the restore
  // worked, so it is dropped.
  void restore(WindowHandle window) override { ::ShowWindow(toHwnd(window), SW_RESTORE); }
  // Windows may refuse a foreground change, so false is an ordinary outcome here.
  bool setForeground(WindowHandle window) override { return ::SetForegroundWindow(toHwnd(window)) != FALSE; }
  WindowHandle foreground() override { return fromHwnd(::GetForegroundWindow()); }
  // The raw HRESULT is returned: negative values are failures, while 0 and 1 (COM already
  // initialized on this thread) are both successes that need a matching releaseApartment.
  std::int32_t initializeApartment() override {
    return static_cast<std::int32_t>(::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  }
  void releaseApartment() override {
    // Must come before CoUninitialize, as a COM object may not be released after its apartment has
    // ended. Elements still held by callers are not tracked here and have to be dropped before
    // this call for the same reason.
    releaseAutomation();
    ::CoUninitialize();
  }
  bool createAutomation() override {
    // A repeated call replaces the thread's object instead of leaking it.
    releaseAutomation();
    // A reference to the slot itself, so the creation below writes straight into thread storage.
    IUIAutomation*& current = automation();
    const HRESULT hr = ::CoCreateInstance(kClsidCUIAutomation, nullptr, CLSCTX_INPROC_SERVER, kIidIUIAutomation,
                                          reinterpret_cast<void**>(&current));
    if (FAILED(hr)) current = nullptr;
    return current != nullptr;
  }
  UiElementPtr elementFromWindow(WindowHandle window) override {
    IUIAutomation* a = automation();
    ComRef<IUIAutomationElement> element;
    if (a == nullptr || FAILED(a->ElementFromHandle(toHwnd(window), element.out()))) return nullptr;
    return wrap(element.release());
  }
  UiElementPtr desktopRoot() override {
    IUIAutomation* a = automation();
    ComRef<IUIAutomationElement> element;
    if (a == nullptr || FAILED(a->GetRootElement(element.out()))) return nullptr;
    return wrap(element.release());
  }
  // Requires the name, and adds the type and process when they are not 0, giving ((name AND type)
  // AND process). Null stands for no match, a failed search, a foreign root and a thread without
  // an automation object.
  UiElementPtr findFirstDescendant(const UiElementPtr& root, const std::string& name, int controlType,
                                   std::uint32_t processId) override {
    IUIAutomation* a = automation();
    IUIAutomationElement* from = rawOf(root);
    if (a == nullptr || from == nullptr) return nullptr;
    VARIANT nameValue;
    ::VariantInit(&nameValue);
    nameValue.vt = VT_BSTR;
    const std::wstring wide = widen(name);
    // Allocated as a real BSTR because the variant's consumers read its length prefix; the
    // condition keeps what it needs, so the variant is cleared right after the call, before its
    // result is tested.
    nameValue.bstrVal = ::SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    if (nameValue.bstrVal == nullptr) return nullptr;
    ComRef<IUIAutomationCondition> condition;
    const HRESULT made = a->CreatePropertyCondition(kNameProperty, nameValue, condition.out());
    ::VariantClear(&nameValue);
    if (FAILED(made) || !condition) return nullptr;
    if (controlType != 0) {
      // Without the type condition the name alone decides.
      ComRef<IUIAutomationCondition> type;
      ComRef<IUIAutomationCondition> both;
      if (SUCCEEDED(a->CreatePropertyCondition(kControlTypeProperty, integerVariant(controlType), type.out())) &&
          type && SUCCEEDED(a->CreateAndCondition(condition.get(), type.get(), both.out())) && both)
        condition = std::move(both);
    }
    if (processId != 0) {
      ComRef<IUIAutomationCondition> process;
      ComRef<IUIAutomationCondition> both;
      // Stricter than the type: if the process condition can't be made the search is abandoned,
      // since a match by name could belong to another program.
      if (FAILED(a->CreatePropertyCondition(kProcessIdProperty, integerVariant(static_cast<int>(processId)),
                                            process.out())) ||
          !process || FAILED(a->CreateAndCondition(condition.get(), process.get(), both.out())) || !both)
        return nullptr;
      condition = std::move(both);
    }
    ComRef<IUIAutomationElement> found;
    // The result code isn't needed: `found` starts null and stays so when nothing matches, and
    // wrap passes that on.
    from->FindFirst(kTreeScopeDescendants, condition.get(), found.out());
    return wrap(found.release());
  }
  std::optional<std::vector<UiElementPtr>> findAllDescendants(const UiElementPtr& root,
                                                              std::uint32_t processId) override {
    IUIAutomation* a = automation();
    IUIAutomationElement* from = rawOf(root);
    if (a == nullptr || from == nullptr) return std::nullopt;
    ComRef<IUIAutomationCondition> condition;
    // Process 0 means no filter. A process condition that can't be made also falls back to
    // matching everything, so the list may then hold elements of other processes.
    if (processId == 0 ||
        FAILED(a->CreatePropertyCondition(kProcessIdProperty, integerVariant(static_cast<int>(processId)),
                                          condition.out())) ||
        !condition) {
      if (FAILED(a->CreateTrueCondition(condition.out())) || !condition) return std::nullopt;
    }
    ComRef<IUIAutomationElementArray> array;
    if (FAILED(from->FindAll(kTreeScopeDescendants, condition.get(), array.out())) || !array) return std::nullopt;
    int length = 0;
    if (FAILED(array.get()->get_Length(&length))) return std::nullopt;
    std::vector<UiElementPtr> elements;
    // An item that can't be fetched is skipped, so the list may be shorter than `length`; no
    // matches give an empty list, not nullopt.
    for (int i = 0; i < length; ++i) {
      ComRef<IUIAutomationElement> element;
      if (SUCCEEDED(array.get()->GetElement(i, element.out())) && element) elements.push_back(wrap(element.release()));
    }
    return elements;
  }
  void clickAt(int x, int y) override {
    ::SetCursorPos(x, y);
    // The events carry no coordinates, so they act where the cursor was just put. Sending press
    // and release in one call keeps other input from slipping between them.
    INPUT inputs[2]{};
    inputs[0].type = INPUT_MOUSE;
    inputs[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    inputs[1].type = INPUT_MOUSE;
    inputs[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ::SendInput(2, inputs, sizeof(INPUT));
  }
  void sendKeys(const std::vector<KeyStroke>& keys) override {
    if (keys.empty()) return;
    // Zeroed entries leave the time stamp at 0, which makes the system supply it. The strokes go
    // out as one batch in list order, so a chord must be spelled out: modifier down, key down, key
    // up, modifier up.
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

 private:
  // An integer variant owns no memory, so callers pass it on without VariantClear.
  static VARIANT integerVariant(int value) {
    VARIANT v;
    ::VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
  }
  // The automation object of the calling thread's flow, released with its
  // apartment. A plain pointer, not a thread_local object with a destructor:
  // MinGW's runtime runs those after it has freed the thread's storage.
  static IUIAutomation*& automation() {
    thread_local IUIAutomation* object = nullptr;
    return object;
  }
  static void releaseAutomation() {
    IUIAutomation*& current = automation();
    if (current != nullptr) current->Release();
    current = nullptr;
  }
};

}  // namespace

UiAutomationBackend& nativeUiAutomationBackend() {
  // Created on first use and never deleted, so the reference stays good through program exit, when
  // static destructors may still run.
  static UiAutomationBackend* const backend = new Win32UiAutomationBackend;
  return *backend;
}

}  // namespace tesvo::platform
