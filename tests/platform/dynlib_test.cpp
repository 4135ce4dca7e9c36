/*
 * Loads the C library by name, finds a symbol in it, calls it and unloads it again, then checks
 * what a failed load and null handles give.
 */
#include "platform/dynlib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tesvo::platform {
namespace {

TEST(DynamicLibrary, LoadsFindsAndUnloads) {
  for (bool stayMapped : {false, true}) {
    LibraryHandle lib = loadLibrary("libc.so.6", stayMapped);
    ASSERT_NE(lib, nullptr);
    void* address = findSymbol(lib, "strlen");
    ASSERT_NE(address, nullptr);
    using StrlenFn = std::size_t (*)(const char*);
    StrlenFn fn = nullptr;
    // The bytes are copied because C++ only conditionally supports casting an object pointer to a
    // function pointer.
    std::memcpy(&fn, &address, sizeof fn);
    EXPECT_EQ(fn("four"), 4u);
    EXPECT_EQ(findSymbol(lib, "tesvo_no_such_symbol"), nullptr);
    unloadLibrary(lib);
  }
}

TEST(DynamicLibrary, MissingLibraryAndNullHandles) {
  EXPECT_EQ(loadLibrary("libtesvo-no-such-library.so.1"), nullptr);
  EXPECT_EQ(loadLibrary(""), nullptr);
  EXPECT_EQ(findSymbol(nullptr, "strlen"), nullptr);
  unloadLibrary(nullptr);  // ignored
}

}  // namespace
}  // namespace tesvo::platform
