# libFuzzer targets (configure with clang and -DVELORA_FUZZ=ON).
#
# Every library of such a build carries libFuzzer's coverage hooks and the
# address and undefined-behaviour checks; the targets link libFuzzer itself.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VELORA_FUZZ needs clang (for example -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)")
endif()
# -fsanitize=function is left out: clang 14 cannot emit its check data for
# coroutines ("Cannot represent a difference across sections").
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

# velora_fuzz_target(<name> SOURCES ... DEPS ...)
# Builds the libFuzzer executable <name>; its seed inputs are in
# core/fuzz/corpus/<name>/. The names of all targets are written to
# <build>/fuzz-targets.txt for the scripts that run them.
function(velora_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/core/internal)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY VELORA_FUZZ_TARGETS ${name})
endfunction()

# After all targets are declared: the list of targets and one target that
# builds them all (velora_fuzz).
function(velora_fuzz_finish)
  get_property(targets GLOBAL PROPERTY VELORA_FUZZ_TARGETS)
  string(REPLACE ";" "\n" lines "${targets}")
  file(WRITE ${PROJECT_BINARY_DIR}/fuzz-targets.txt "${lines}\n")
  add_custom_target(velora_fuzz DEPENDS ${targets})
endfunction()
