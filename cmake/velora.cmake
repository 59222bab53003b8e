# Build-wide settings that keep edit-compile-test turns short.
#
# Linker: mold, else lld, when the compiler can use one (scripts/deps installs
# mold); otherwise the compiler's default linker. Both link the sanitizer
# test executables several times faster than the default.
include(CheckLinkerFlag)
foreach(linker mold lld)
  check_linker_flag(CXX -fuse-ld=${linker} VELORA_HAVE_LD_${linker})
  if(VELORA_HAVE_LD_${linker})
    add_link_options(-fuse-ld=${linker})
    break()
  endif()
endforeach()

# Library kind. The sanitizer test build links each package as a shared
# library (VELORA_SHARED_LIBS), and executables are not relinked when only a
# shared library they link has changed: a change to one source then relinks
# that package's library alone, not the server and every test executable
# that holds it (each several hundred megabytes of sanitizer data). The
# test-only helpers (velora_testing and the packages that link it) stay
# static, as they carry GoogleTest, which the test executables link too.
# Other builds (the server, the bench and fuzz builds) link statically.
if(VELORA_SANITIZE AND NOT VELORA_FUZZ)
  set(velora_shared_default ON)
else()
  set(velora_shared_default OFF)
endif()
option(VELORA_SHARED_LIBS "link each package as a shared library (default in the sanitizer test build)"
       ${velora_shared_default})
if(VELORA_SHARED_LIBS)
  set(VELORA_LIBRARY_TYPE SHARED)
  set(CMAKE_LINK_DEPENDS_NO_SHARED ON)
else()
  set(VELORA_LIBRARY_TYPE STATIC)
endif()

# Static libraries are thin archives: they list their objects instead of
# copying them, so changing one source no longer rewrites the package's
# whole archive (hundreds of megabytes of debug objects for api).
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qc --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> q --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# Precompiled headers (GCC): the standard library and the JSON library, and
# for the test executables GoogleTest as well, are parsed once per build
# instead of once per source. Loading the header costs a second or more per
# source, so only the packages that use the JSON library (directly or through
# another package) take it: velora_pch_packages() at the end of core/ sets
# them up. They reuse the header of one of the two hosts below; the headers
# listed here read none of the macros the packages define, so one header
# serves packages with different definitions. Clang builds (the fuzz build)
# go without: clang refuses a header made under other definitions instead of
# ignoring it.
#
# The header also declares the JSON value types' members as instantiated
# elsewhere (core/internal/json/instances.hpp): they are compiled once, in
# velora_json_instances, which every target taking the header links, instead
# of in every source that uses them (they were most of a source's code).
option(VELORA_PCH "precompiled headers for the standard library, JSON and GoogleTest (GCC)" ON)
set(velora_pch_headers
  <algorithm> <array> <atomic> <charconv> <chrono> <condition_variable> <cstddef> <cstdint> <cstdlib>
  <cstring> <deque> <exception> <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex>
  <optional> <regex> <set> <sstream> <stdexcept> <stop_token> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp> [["json/instances.hpp"]])
if(VELORA_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/velora_pch.cpp CONTENT "// Host of a precompiled header.\n")
  add_library(velora_pch OBJECT ${PROJECT_BINARY_DIR}/velora_pch.cpp)
  # The header names its own files relative to core/internal, so that its
  # text, and the cache entry of the precompiled header made from it, is the
  # same in every clone.
  target_include_directories(velora_pch PRIVATE ${PROJECT_SOURCE_DIR}/core/internal)
  target_link_libraries(velora_pch PRIVATE nlohmann_json::nlohmann_json)
  # The libraries reusing it are shared ones then: same code model.
  if(VELORA_SHARED_LIBS)
    set_target_properties(velora_pch PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  target_precompile_headers(velora_pch PRIVATE ${velora_pch_headers})
  add_library(velora_pch_test OBJECT ${PROJECT_BINARY_DIR}/velora_pch.cpp)
  target_include_directories(velora_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/core/internal)
  target_link_libraries(velora_pch_test PRIVATE nlohmann_json::nlohmann_json GTest::gmock)
  target_precompile_headers(velora_pch_test PRIVATE ${velora_pch_headers} <gtest/gtest.h> <gmock/gmock.h>)
endif()

# GCC collects its own heap from 128 MB on (on a machine of this size); most
# sources peak at 300-400 MB, so a compile spent a tenth of its time in
# collections that free little. Collecting from 512 MB on leaves the large
# sources (about 1.2 GB at most) bounded while the rest never collect.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-heapsize=524288)
endif()

# velora_package(<name> SOURCES ... DEPS ... [TESTS ... TEST_DEPS ...] [PCH_HEADERS ...])
# Builds the library velora_<name> (static, or shared as set above) and, when TESTS are given, the
# GoogleTest executable <name>_test registered with CTest. PCH_HEADERS: the
# package's own headers that most of its sources include; the package then
# gets a precompiled header of its own, holding these after the shared ones
# (an edit of one of them rebuilds the header before the package's sources,
# which it would rebuild anyway).
function(velora_package name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;PCH_HEADERS" ${ARGN})
  set(type ${VELORA_LIBRARY_TYPE})
  if(name STREQUAL "testing" OR "velora_testing" IN_LIST A_DEPS)
    set(type STATIC)
  endif()
  add_library(velora_${name} ${type} ${A_SOURCES})
  if(VELORA_SHARED_LIBS)
    # Shares the precompiled header of the shared libraries.
    set_target_properties(velora_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  target_include_directories(velora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/core/internal)
  target_link_libraries(velora_${name} PUBLIC ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY VELORA_PACKAGES ${name})
  set_property(TARGET velora_${name} PROPERTY VELORA_PCH_HEADERS ${A_PCH_HEADERS})
  if(A_TESTS)
    add_executable(${name}_test ${A_TESTS})
    target_link_libraries(${name}_test PRIVATE velora_${name} ${A_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VELORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}\\;VELORA_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# velora_uses_json(<target> <result>): whether <target> links the JSON
# library, directly or through velora_* libraries.
function(velora_uses_json target result)
  set(queue ${target})
  set(seen)
  set(found FALSE)
  while(queue)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(libs AND "nlohmann_json::nlohmann_json" IN_LIST libs)
      set(found TRUE)
      break()
    endif()
    foreach(lib IN LISTS libs)
      if(lib MATCHES "^velora_")
        list(APPEND queue ${lib})
      endif()
    endforeach()
  endwhile()
  set(${result} ${found} PARENT_SCOPE)
endfunction()

# After all packages are declared: the packages that use JSON, and their
# test executables, take the precompiled header.
function(velora_pch_packages)
  if(NOT TARGET velora_pch)
    return()
  endif()
  get_property(packages GLOBAL PROPERTY VELORA_PACKAGES)
  foreach(name IN LISTS packages)
    velora_uses_json(velora_${name} lib_json)
    get_target_property(own_headers velora_${name} VELORA_PCH_HEADERS)
    if(lib_json)
      if(own_headers)
        target_precompile_headers(velora_${name} PRIVATE ${velora_pch_headers} ${own_headers})
      else()
        target_precompile_headers(velora_${name} REUSE_FROM velora_pch)
      endif()
      target_link_libraries(velora_${name} PUBLIC velora_json_instances)
    endif()
    if(TARGET ${name}_test)
      velora_uses_json(${name}_test test_json)
      if(test_json)
        target_precompile_headers(${name}_test REUSE_FROM velora_pch_test)
        target_link_libraries(${name}_test PRIVATE velora_json_instances)
      endif()
    endif()
  endforeach()
endfunction()
