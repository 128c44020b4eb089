# zelvo_module(<name> SOURCES ... [DEPS ...]): one static library per module.
function(zelvo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
endfunction()

# Tests that take the fixed ports (7000, 7002, 7003, 7200) each run in a network namespace of their
# own where the system lets them make one (root), so they run in parallel; elsewhere one at a time.
execute_process(COMMAND unshare --net true RESULT_VARIABLE netns_probe OUTPUT_QUIET ERROR_QUIET)
if(netns_probe EQUAL 0)
  set(netns_default ON)
else()
  set(netns_default OFF)
endif()
option(ZELVO_TEST_NETNS "Tests that take the fixed ports run in network namespaces of their own" ${netns_default})

# zelvo_test(<name> SOURCES ... [DEPS ...] [FIXED_PORTS] [RESOURCE_LOCK ...]): one GoogleTest binary.
function(zelvo_test name)
  cmake_parse_arguments(T "FIXED_PORTS" "" "SOURCES;DEPS;RESOURCE_LOCK" ${ARGN})
  if(T_FIXED_PORTS)
    if(ZELVO_TEST_NETNS)
      list(APPEND T_SOURCES ${PROJECT_SOURCE_DIR}/tests/support/netns.cpp)
    else()
      list(APPEND T_RESOURCE_LOCK fixedports)
    endif()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS} testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  set(env "")
  set(timeout 300)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(env ENVIRONMENT "ZELVO_TEST_TIME_SCALE=${ZELVO_TEST_TIME_SCALE}")
    math(EXPR timeout "${timeout} * ${ZELVO_TEST_TIME_SCALE}")
  elseif(ZELVO_SANITIZE STREQUAL "thread")
    set(env ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout} ${env}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  if(T_RESOURCE_LOCK)
    # The discovery flattens list values, so the locks (one or several) are set once CTest knows
    # the discovered tests: this file runs after the discovery's own include file.
    set(lock_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_locks.cmake)
    file(WRITE ${lock_file} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES RESOURCE_LOCK \"${T_RESOURCE_LOCK}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lock_file})
  endif()
endfunction()
