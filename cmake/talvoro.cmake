# talvoro_package(<name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# One package = one directory under src/ = one static library talvoro_<name>.
# Sources are the directory's *.cc files; *_test.cc files form the package's
# test binary <name>_test. Test suites whose name starts with "Privileged"
# need root and namespaces: they run in a second CTest entry labelled
# "privileged", inside the namespace sandbox (tests/privileged-run).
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
  add_test(NAME ${target}_privileged
           COMMAND ${PROJECT_SOURCE_DIR}/tests/privileged-run $<TARGET_FILE:${target}>
                   --gtest_filter=Privileged*)
  set_tests_properties(${target}_privileged PROPERTIES LABELS privileged TIMEOUT 600
    SKIP_RETURN_CODE 77
    ENVIRONMENT "TALVORO_BUILD_DIR=${PROJECT_BINARY_DIR};TALVORO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
