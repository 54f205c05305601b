# rez_add_gtest(<name> SOURCES <files>... [LIBS <libs>...] [LABELS <labels>...]
#               [RESOURCE_LOCK <locks>...])
# One GoogleTest program registered as one test; in the windows flavour it runs
# under Wine through the crosscompiling emulator. The time-out is
# REZ_TEST_TIMEOUT, set once for every test. LABELS defaults to unit, so
# `ctest -L unit` runs the fast suites.
function(rez_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "rez_add_gtest(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  if(ARG_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
endfunction()
