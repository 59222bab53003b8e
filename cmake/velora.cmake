# velora_package(<name> SOURCES ... DEPS ... [TESTS ... TEST_DEPS ...])
# Builds the static library velora_<name> and, when TESTS are given, the
# GoogleTest executable <name>_test registered with CTest.
function(velora_package name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(velora_${name} STATIC ${A_SOURCES})
  target_include_directories(velora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/core/internal)
  target_link_libraries(velora_${name} PUBLIC ${A_DEPS})
  if(A_TESTS)
    add_executable(${name}_test ${A_TESTS})
    target_link_libraries(${name}_test PRIVATE velora_${name} ${A_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "VELORA_SOURCE_DIR=${PROJECT_SOURCE_DIR}\\;VELORA_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
