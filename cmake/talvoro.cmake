# talvoro_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One package = one directory under src/ = one static library talvoro_<name>.
# Sources are the directory's *.cc files; *_test.cc files form the package's
# test binary <name>_test. Test suites whose name starts with "Privileged"
# need root and namespaces: they run in a second CTest entry labelled
# "privileged", inside the namespace sandbox (tests/privileged-run), and
# long ones in entries of their own (talvoro_privileged_part).
function(talvoro_package name)
  cmake_parse_arguments(PKG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  set(lib_sources ${all_sources})
  if(test_sources)
    list(REMOVE_ITEM lib_sources ${test_sources})
  endif()
  add_library(talvoro_${name} STATIC ${lib_sources})
  add_library(talvoro::${name} ALIAS talvoro_${name})
  target_include_directories(talvoro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(talvoro_${name} PUBLIC ${PKG_DEPS})

  if(TALVORO_BUILD_TESTS AND test_sources)
    add_executable(${name}_test ${test_sources})
    target_link_libraries(${name}_test PRIVATE talvoro_${name} talvoro_testing ${PKG_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    talvoro_test_precompiled_headers(${name}_test)
    set(has_privileged OFF)
    foreach(src ${test_sources})
      # Re-read when a test file changes, so new privileged suites register.
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
      file(STRINGS ${src} hits REGEX "TEST(_F)?\\(Privileged")
      if(hits)
        set(has_privileged ON)
      endif()
    endforeach()
    talvoro_add_gtest(${name}_test ${has_privileged})
  endif()
endfunction()

# Registers a GoogleTest binary as two CTest entries: the ordinary tests, and
# the Privileged* suites run inside the namespace sandbox.
function(talvoro_add_gtest target has_privileged)
  target_compile_options(${target} PRIVATE ${TALVORO_TEST_COMPILE_OPTIONS})
  add_test(NAME ${target} COMMAND ${target} --gtest_filter=-Privileged*)
  set_tests_properties(${target} PROPERTIES TIMEOUT 300
    ENVIRONMENT "TALVORO_BUILD_DIR=${PROJECT_BINARY_DIR};TALVORO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(NOT has_privileged)
    return()
  endif()
  talvoro_privileged_test(${target} "Privileged*" 600)
endfunction()

# One CTest entry <name> running the GoogleTest program <target> with `args`
# inside the namespace sandbox (tests/privileged-run), which skips it (exit
# 77) without root, or fails it with CI=true.
function(talvoro_sandboxed_test name target timeout)
  add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/privileged-run $<TARGET_FILE:${target}> ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS privileged TIMEOUT ${timeout} SKIP_RETURN_CODE 77
    ENVIRONMENT "TALVORO_BUILD_DIR=${PROJECT_BINARY_DIR};TALVORO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# The entry <target>_privileged: the tests `filter` names, less those that
# talvoro_privileged_part gave entries of their own (the list is read when
# the build is generated, so parts may be declared after this).
function(talvoro_privileged_test target filter timeout)
  set(parts "$<JOIN:$<TARGET_PROPERTY:${target},TALVORO_PRIVILEGED_PARTS>,:>")
  talvoro_sandboxed_test(${target}_privileged ${target} ${timeout} "--gtest_filter=${filter}$<$<BOOL:${parts}>:-${parts}>")
endfunction()

# talvoro_privileged_part(<target> <part> FILTER <patterns> TIMEOUT <s> [COST <s>])
#
# Runs the privileged tests that FILTER names (positive GoogleTest patterns,
# ':'-separated) in an entry of their own, <target>_privileged_<part>, so
# that a long suite runs beside the others instead of after them; the
# program's <target>_privileged entry leaves them out, so a test the
# patterns no longer name runs there. COST, about the entry's run time in
# seconds, lets CTest start the longest entries first when it has no times
# of an earlier run.
function(talvoro_privileged_part target part)
  cmake_parse_arguments(PART "" "FILTER;TIMEOUT;COST" "" ${ARGN})
  if(NOT PART_FILTER OR NOT PART_TIMEOUT OR PART_FILTER MATCHES "-")
    message(FATAL_ERROR "talvoro_privileged_part(${target} ${part}): FILTER (positive patterns) and TIMEOUT are required")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY TALVORO_PRIVILEGED_PARTS "${PART_FILTER}")
  talvoro_sandboxed_test(${target}_privileged_${part} ${target} ${PART_TIMEOUT} "--gtest_filter=${PART_FILTER}")
  if(PART_COST)
    set_tests_properties(${target}_privileged_${part} PROPERTIES COST ${PART_COST})
  endif()
endfunction()

# The heavy headers nearly every test file reads, parsed once per test
# program instead of once per file.
function(talvoro_test_precompiled_headers target)
  if(TALVORO_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
                              <fmt/format.h> <string> <vector> <map> <memory> <functional> <chrono> <thread>)
    # g++ 12 no longer treats libstdc++'s inlined string copies as system
    # code once they come from a precompiled header, and reports some of
    # them as out of bounds (known false positives of these warnings).
    target_compile_options(${target} PRIVATE
                           "$<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds;-Wno-stringop-overread;-Wno-stringop-overflow>")
  endif()
endfunction()
