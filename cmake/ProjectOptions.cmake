# Warnings and sanitizers for every target of ours, through one interface target.
add_library(tesvo_project_options INTERFACE)
add_library(tesvo::project_options ALIAS tesvo_project_options)

target_compile_options(tesvo_project_options INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wcast-align -Wimplicit-fallthrough)
if(TESVO_WERROR)
  target_compile_options(tesvo_project_options INTERFACE -Werror)
endif()
# GCC 12 at -O3 reports -Wrestrict inside libstdc++'s std::string when it
# inlines operator+ (a known false positive of that compiler, GCC bug 105651,
# fixed in GCC 13). Only that warning, only with GCC 12 and only in the Release
# configuration, is turned off; every other build keeps it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(tesvo_project_options INTERFACE $<$<CONFIG:Release>:-Wno-restrict>)
endif()

if(TESVO_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(TESVO_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT TESVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TESVO_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_san)
  target_compile_options(tesvo_project_options INTERFACE ${_san})
  target_link_options(tesvo_project_options INTERFACE ${_san})
endif()

# tesvo_library(<name> SOURCES ... DEPS ...): one static library per source folder.
# Headers are included by their path below src/ ("bridge/server/rpc_server.h"),
# but a library sees only the headers of its own folder and of the libraries
# it links (DEPS, passed to target_link_libraries, which is where each
# library's allowed dependencies are written): instead of src/ itself, each
# library publishes an include root of its own in the build tree that holds
# one link, to its own folder. An include of any other library's header fails
# to build. (A folder's subfolders are visible with it; each one is a library
# its parent links, or part of the parent.)
function(tesvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(tesvo::${name} ALIAS ${name})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include_roots/${name})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC)
  target_include_directories(${name} PUBLIC ${root})
  target_link_libraries(${name} PUBLIC tesvo::project_options ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES TESVO_FOLDER "${folder}")
  set_property(GLOBAL APPEND PROPERTY TESVO_LIBRARIES ${name})
endfunction()

# tesvo_check_link_order(<folders>): fails the configuration when a library
# links one whose folder comes after its own in <folders> (the dependency
# order). The include roots stop a header of a library above from being
# included; this stops its code from being linked. Every link counts, those
# given as DEPS and those added later with target_link_libraries.
function(tesvo_check_link_order)
  set(folders ${ARGN})
  get_property(libraries GLOBAL PROPERTY TESVO_LIBRARIES)
  foreach(library IN LISTS libraries)
    get_target_property(folder ${library} TESVO_FOLDER)
    list(FIND folders "${folder}" position)
    get_target_property(links ${library} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^tesvo::" "" linked "${link}")
      if(NOT linked IN_LIST libraries)
        continue()
      endif()
      get_target_property(linked_folder ${linked} TESVO_FOLDER)
      list(FIND folders "${linked_folder}" linked_position)
      if(linked_position GREATER_EQUAL position)
        message(FATAL_ERROR "${library} (src/${folder}) links ${linked} (src/${linked_folder}), "
                            "which is not below it in the dependency order of src/CMakeLists.txt")
      endif()
    endforeach()
  endforeach()
endfunction()

# Every test program labelled `threads`: the ThreadSanitizer build makes only these.
add_custom_target(tesvo_threads_tests)

# tesvo_test(<name> SOURCES ... DEPS ... [LABELS ...]): one GoogleTest program.
function(tesvo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  # Everything the Windows cross build tests runs under wine, but for the
  # programs that need a peer wine has not (KiCad, FreeCAD, node, PoCL, a
  # display): those stay defined, so their folders' settings still apply, but
  # are neither built nor run there.
  set(excluded "")
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    foreach(peer opencl kicad_peer freecad_peer node xvfb)
      if(peer IN_LIST ARG_LABELS)
        set(excluded EXCLUDE_FROM_ALL)
      endif()
    endforeach()
    list(APPEND ARG_LABELS wine)
  endif()
  # The OpenCL runtime's own lasting blocks are no leak of ours (see the file).
  add_executable(${name} ${excluded} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/solvers/kernels/opencl_runtime_leaks.cpp)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE tesvo::project_options ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    TESVO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TESVO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if("opencl" IN_LIST ARG_LABELS)
    target_compile_definitions(${name} PRIVATE TESVO_DEVICE_TEST_PROGRAM=1)
  endif()
  if(excluded)
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  # The labels are set once the tests are known: given to the discovery as a
  # property, a list of them would keep only its first. Off Windows, every
  # test waits for the OpenCL kernel cache the test programs share to be
  # filled (tests/solvers/kernels/opencl_cache_warm.cpp).
  set(properties "")
  if(ARG_LABELS)
    string(APPEND properties " LABELS \"${ARG_LABELS}\"")
  endif()
  if(NOT WIN32)
    string(APPEND properties " FIXTURES_REQUIRED opencl_cache")
  endif()
  if(properties)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${properties})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
  if("threads" IN_LIST ARG_LABELS)
    add_dependencies(tesvo_threads_tests ${name})
  endif()
endfunction()
