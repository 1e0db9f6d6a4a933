# Shared build rules: warnings, sanitizers, and the one-library-per-folder convention.

# Line tables are enough for backtraces and sanitizer reports, and compile in about half the time
# of full debug information.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")

set(VELMIRA_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VELMIRA_WARNINGS -Wshadow=local)
endif()
if(VELMIRA_WERROR)
  list(APPEND VELMIRA_WARNINGS -Werror)
endif()

# A faster linker when one is installed: linking the sanitized test and fuzz programs with the
# default linker is a large part of a clean build.
if(VELMIRA_LINKER STREQUAL "auto")
  find_program(VELMIRA_MOLD mold)
  if(VELMIRA_MOLD)
    set(VELMIRA_LINKER mold)
  else()
    set(VELMIRA_LINKER "")
  endif()
endif()
if(VELMIRA_LINKER)
  add_link_options(-fuse-ld=${VELMIRA_LINKER})
endif()

# ccache reuses a precompiled header only when told to accept its time stamps and defines.
foreach(lang C CXX)
  if(VELMIRA_PCH AND CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache")
    if(NOT CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "CCACHE_SLOPPINESS")
      set(CMAKE_${lang}_COMPILER_LAUNCHER env
          "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
          ${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endif()
endforeach()

# The headers that nearly every file pulls in, precompiled once per target that has enough files
# to gain from it. Only outside headers: the project's own change too often to be worth it.
set(VELMIRA_PCH_CORE <nlohmann/json.hpp> <algorithm> <chrono> <filesystem> <functional> <map>
    <memory> <optional> <set> <string> <string_view> <system_error> <vector>)
set(VELMIRA_PCH_TESTS ${VELMIRA_PCH_CORE} <gtest/gtest.h> <gmock/gmock.h>)

# Test code (test binaries, the stand-in peers they start, and the fuzz targets where they replay
# as tests) needs no optimisation of its own: the libraries under test keep the build type's.
# With -Og GCC compiles the template-heavy test files in about 60 % of the time of -O2. In the
# sanitizer tree the test code is not optimised at all; the libraries and the libFuzzer targets
# keep its -O1.
set(VELMIRA_TEST_OPTIONS "")
if(VELMIRA_SANITIZE)
  set(VELMIRA_TEST_OPTIONS -O0)
elseif(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
  set(VELMIRA_TEST_OPTIONS -Og)
endif()

# velmira_unity_tests(TARGET)
# A test binary's files compile in batches of one translation unit each: they share the heavy
# headers (GoogleTest, GMock, nlohmann) and their template instances, which otherwise cost
# most of each file's compile time. File-local names must then be unique within a folder.
function(velmira_unity_tests target)
  if(VELMIRA_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                          UNITY_BUILD_BATCH_SIZE ${VELMIRA_UNITY_BATCH_SIZE})
  endif()
endfunction()

# velmira_precompile(TARGET header...)
function(velmira_precompile target)
  if(NOT VELMIRA_PCH)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  # In unity batches a header is parsed once per batch, not once per file.
  get_target_property(unity ${target} UNITY_BUILD)
  if(unity)
    get_target_property(batch ${target} UNITY_BUILD_BATCH_SIZE)
    if(batch GREATER 0)
      math(EXPR count "(${count} + ${batch} - 1) / ${batch}")
    else()
      set(count 1)
    endif()
  endif()
  if(count GREATER_EQUAL 3)
    target_precompile_headers(${target} PRIVATE ${ARGN})
    # A clang header stamped with its build time is never the same twice for ccache.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
  endif()
endfunction()

if(VELMIRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # A sanitized program exports its symbols, so WebKit's JavaScript engine, calling the C++
  # library's inline functions (a shared_ptr released when its VM goes), would bind to the
  # instrumented copies here, whose type checks cannot see the engine's RTTI-less types. Inline
  # functions stay private to each program.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14's function-type check cannot lay out the split functions of coroutines.
    add_compile_options(-fno-sanitize=function)
  endif()
endif()

# velmira_missing_peer(MESSAGE...)
# A program that tests run against is not installed, so they are not registered: a warning in a
# developer's build, an error when $VELMIRA_REQUIRE_PEERS asks for every peer (scripts/test).
function(velmira_missing_peer)
  string(CONCAT message ${ARGV})
  if(NOT "$ENV{VELMIRA_REQUIRE_PEERS}" MATCHES "^0?$")
    message(FATAL_ERROR "${message} (VELMIRA_REQUIRE_PEERS is set)")
  endif()
  message(WARNING "${message}")
endfunction()

# velmira_folder_library(NAME folder-sources... LIBS ...)
# Every *.cpp of the calling folder except tests (*_test.cpp), fuzz targets (*_fuzz.cpp),
# benchmarks and program entries (*_main.cpp) becomes one static library. PCH: further headers
# to precompile for it (the desktop port's GTK and WebKit).
function(velmira_folder_library name)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE;PCH" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "(_test|_fuzz|_main|_bench)\\.cpp$")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ex}")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_compile_options(${name} PRIVATE ${VELMIRA_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    # The fuzzers steer by the coverage of the code they call: every library carries the hooks.
    if(VELMIRA_FUZZ)
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    velmira_precompile(${name} ${VELMIRA_PCH_CORE} ${ARG_PCH})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# velmira_test_build_tree(TARGET [LSAN suppressions-file])
# Lets the test binary TARGET run by hand as CTest runs it: unless the environment names them, it
# sets VELMIRA_BUILD_DIR and VELMIRA_SOURCE_DIR to the trees it was built from, and under
# LeakSanitizer reads LSAN (default: scripts/lsan.supp) as its suppressions.
function(velmira_test_build_tree target)
  cmake_parse_arguments(ARG "" "LSAN" "" ${ARGN})
  set(VELMIRA_TREE_TARGET ${target})
  set(VELMIRA_TREE_LSAN "${PROJECT_SOURCE_DIR}/scripts/lsan.supp")
  if(ARG_LSAN)
    set(VELMIRA_TREE_LSAN "${ARG_LSAN}")
  endif()
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}_build_tree.cpp")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/test_build_tree.cpp.in" "${generated}" @ONLY)
  target_sources(${target} PRIVATE "${generated}")
  set_source_files_properties("${generated}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
                              SKIP_PRECOMPILE_HEADERS ON)
endfunction()

# velmira_folder_tests(NAME LIBS ... [LABELS ...] [PCH header...] [LSAN suppressions-file])
# All *_test.cpp of the calling folder become one GoogleTest binary, registered with CTest.
# None without VELMIRA_TESTS.
function(velmira_folder_tests name)
  cmake_parse_arguments(ARG "" "LSAN" "LIBS;LABELS;PCH" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  if(NOT tests OR NOT VELMIRA_TESTS)
    return()
  endif()
  add_executable(${name} ${tests})
  target_compile_options(${name} PRIVATE ${VELMIRA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velmira_testing GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${VELMIRA_TEST_OPTIONS})
  velmira_unity_tests(${name})
  velmira_precompile(${name} ${VELMIRA_PCH_TESTS} ${ARG_PCH})
  if(ARG_LSAN)
    velmira_test_build_tree(${name} LSAN "${ARG_LSAN}")
  else()
    velmira_test_build_tree(${name})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set(labels unit ${ARG_LABELS})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600
    ENVIRONMENT "VELMIRA_BUILD_DIR=${CMAKE_BINARY_DIR};VELMIRA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# velmira_fuzz_targets(LIBS ...)
# Each *_fuzz.cpp is a libFuzzer entry point. With VELMIRA_FUZZ (clang) it links libFuzzer;
# otherwise it links a small driver that replays the seed corpus folder <name>_corpus/ and
# a deterministic stream of generated inputs, so every build exercises the target. None without
# VELMIRA_TESTS.
function(velmira_fuzz_targets)
  if(NOT VELMIRA_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB targets CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp")
  foreach(src IN LISTS targets)
    get_filename_component(base "${src}" NAME_WE)
    add_executable(${base} "${src}")
    target_compile_options(${base} PRIVATE ${VELMIRA_WARNINGS})
    target_link_libraries(${base} PRIVATE ${ARG_LIBS})
    set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/${base}_corpus")
    set_property(GLOBAL APPEND PROPERTY VELMIRA_FUZZ_TARGETS ${base})
    set_property(GLOBAL APPEND PROPERTY VELMIRA_FUZZ_CORPORA "$<TARGET_FILE:${base}> ${corpus}")
    if(VELMIRA_FUZZ)
      target_compile_options(${base} PRIVATE -fsanitize=fuzzer)
      target_link_options(${base} PRIVATE -fsanitize=fuzzer)
    else()
      target_compile_options(${base} PRIVATE ${VELMIRA_TEST_OPTIONS})
      target_link_libraries(${base} PRIVATE velmira_fuzz_driver)
      add_test(NAME ${base} COMMAND ${base} "${corpus}")
      set_tests_properties(${base} PROPERTIES LABELS "fuzz" TIMEOUT 600)
    endif()
  endforeach()
endfunction()

# velmira_bundle_executable(TARGET SUBDIR)
# Places an executable where the bundle ships it (Contents/<SUBDIR>).
function(velmira_bundle_executable target subdir)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${VELMIRA_CONTENTS}/${subdir}")
  target_compile_options(${target} PRIVATE ${VELMIRA_WARNINGS})
endfunction()
