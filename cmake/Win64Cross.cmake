# Settings of the Windows cross build: headless, no benchmarks, googletest
# built for the target from Debian's sources, nlohmann-json from a folder that
# holds only its headers, tests run by wine (cmake/win64/run-wine.sh).
set(TESVO_BUILD_UI OFF CACHE BOOL "" FORCE)
set(TESVO_BUILD_BENCH OFF CACHE BOOL "" FORCE)

# Windows 10's API level: GetFinalPathNameByHandleW, job objects, ReplaceFileW.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

# No thread_local object with a destructor: at a thread's end MinGW's runtime
# frees the thread's thread_local storage before it runs their destructors,
# which then work on freed memory (a heap fault when another thread has taken
# that memory meanwhile). The compiler registers such destructors through
# __cxa_thread_atexit; wrapping that name without a wrapper turns every use
# into a link error: "undefined reference to `__wrap___cxa_thread_atexit'".
add_link_options(-Wl,--wrap=__cxa_thread_atexit)

# nlohmann-json is header-only: a folder with nothing but nlohmann/ in it.
set(TESVO_NLOHMANN_SOURCE /usr/include/nlohmann CACHE PATH "nlohmann-json's header folder")
set(_json_root ${CMAKE_BINARY_DIR}/deps/json-include)
if(NOT EXISTS ${_json_root}/nlohmann)
  file(MAKE_DIRECTORY ${_json_root})
  file(CREATE_LINK ${TESVO_NLOHMANN_SOURCE} ${_json_root}/nlohmann SYMBOLIC)
endif()
add_library(nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_json_root})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

# The OpenCL headers (types and constants only; OpenCL.dll is loaded at run
# time) likewise from a folder that holds only CL/.
set(TESVO_OPENCL_HEADERS_SOURCE /usr/include/CL CACHE PATH "The OpenCL headers' folder")
set(_cl_root ${CMAKE_BINARY_DIR}/deps/opencl-include)
if(NOT EXISTS ${_cl_root}/CL)
  file(MAKE_DIRECTORY ${_cl_root})
  file(CREATE_LINK ${TESVO_OPENCL_HEADERS_SOURCE} ${_cl_root}/CL SYMBOLIC)
endif()
set(TESVO_OPENCL_INCLUDE_DIR ${_cl_root} CACHE PATH "" FORCE)

if(TESVO_BUILD_TESTS)
  set(TESVO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "googletest's sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${TESVO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/deps/googletest EXCLUDE_FROM_ALL SYSTEM)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  # Test lists are read when ctest starts (one wine start per program, one
  # after the other), not at build time.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()

# Every test runs under wine with the prefix inside this build folder.
set(TESVO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env;TESVO_WINEPREFIX=${TESVO_WINEPREFIX};${PROJECT_SOURCE_DIR}/cmake/win64/run-wine.sh)

# The folders built for Windows, in dependency order: the libraries, and the
# test folders run under wine.
set(TESVO_WIN64_FOLDERS common geometry platform core solvers/kernels kicad solvers/board_input solvers/audits solvers/autoroute solvers bridge/stats bridge/server
  bridge/solvers status_client bridge/kicad bridge/easyeda/converter bridge/easyeda bridge/freecad plugins selfupdate app app/entry)
set(TESVO_WIN64_TEST_FOLDERS common geometry platform core solvers/kernels solvers app kicad bridge/server status_client
  bridge/kicad bridge/easyeda/converter bridge/easyeda bridge/easyeda/uia bridge/freecad plugins selfupdate app/entry)
