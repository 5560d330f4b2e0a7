# tarnix_test(<name> SOURCES <files...> [LIBS <libs...>] LABELS <unit|ui|e2e|windows...>
#             [FIXED_PORTS] [XVFB] [TIMEOUT <seconds>] [ENV <VAR=value...>] [ARGS <arguments...>])
# One QtTest executable per class or topic. Every test runs through tests/support/isolate, which gives
# it a private HOME and temporary folder; tests that need the core's fixed local ports (7898, 7899,
# 10085) get a network namespace of their own as root, and hold a machine-wide lock otherwise, so two
# tests or test runs on one machine never fight over them.
# XVFB runs the test on a private X server with a window manager (real windows, real frames) when
# xvfb-run is installed, and on the offscreen platform otherwise. Every test may leave evidence
# (screenshots, request logs, final stores) in the folder that TARNIX_ARTIFACT_DIR names.
# TIMEOUT fits what the test needs on a slow, busy two-core machine, with a margin. The clock of a
# FIXED_PORTS test also runs while it waits for the lock behind another run's test: none has less than 300.
# A unit or ui test's TIMEOUT is at least eight times what it takes on one busy core (three tests and
# two busy loops sharing it), in whole minutes; the default of 120 s serves those under 15 s there.
set(TARNIX_ISOLATE "${PROJECT_SOURCE_DIR}/tests/support/isolate")
set(TARNIX_RUN_UNDER_XVFB "${PROJECT_SOURCE_DIR}/tests/support/run_under_xvfb")
find_program(XVFB_RUN xvfb-run)
# As root, tests/support/isolate gives every test a network namespace of its own, so the tests that use
# the core's fixed ports need no lock among themselves and run side by side.
execute_process(COMMAND id -u OUTPUT_VARIABLE _tarnix_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND unshare --net true RESULT_VARIABLE _tarnix_unshare OUTPUT_QUIET ERROR_QUIET)
if(_tarnix_uid STREQUAL "0" AND _tarnix_unshare EQUAL 0)
  set(TARNIX_TEST_NETNS ON)
else()
  set(TARNIX_TEST_NETNS OFF)
endif()
function(tarnix_test name)
  cmake_parse_arguments(T "FIXED_PORTS;XVFB" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV;ARGS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE tarnix_options Qt6::Test ${T_LIBS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests" "${PROJECT_SOURCE_DIR}/src")
  target_compile_definitions(${name} PRIVATE
    TARNIX_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TARNIX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(_flags "")
  foreach(_flag FIXED_PORTS XVFB)
    if(T_${_flag})
      list(APPEND _flags ${_flag})
    endif()
  endforeach()
  set(_timeout "")
  if(T_TIMEOUT)
    set(_timeout TIMEOUT ${T_TIMEOUT})
  endif()
  tarnix_test_run(${name} ${name} ${_flags} ${_timeout} LABELS ${T_LABELS} ENV ${T_ENV} ARGS ${T_ARGS})
endfunction()

# tarnix_test_run(<test name> <executable target> LABELS <...> [FIXED_PORTS] [XVFB] [TIMEOUT <seconds>]
#                 [ENV <VAR=value...>] [ARGS <arguments...>])
# One more CTest entry for an executable of tarnix_test, with its own arguments (a QtTest executable
# takes the names of the test functions to run): a long test split into entries that run side by
# side. Its evidence goes to the executable's folder.
function(tarnix_test_run name target)
  cmake_parse_arguments(T "FIXED_PORTS;XVFB" "TIMEOUT" "LABELS;ENV;ARGS" ${ARGN})
  set(_artifacts "${PROJECT_BINARY_DIR}/test-artifacts/${target}")
  file(MAKE_DIRECTORY "${_artifacts}")
  set(_lock "")
  if(T_FIXED_PORTS)
    set(_lock "--fixed-ports")
  endif()
  set(_runner "")
  if(T_XVFB AND XVFB_RUN)
    set(_runner "${TARNIX_RUN_UNDER_XVFB}")
  endif()
  add_test(NAME ${name} COMMAND "${TARNIX_ISOLATE}" ${_lock} -- ${_runner} $<TARGET_FILE:${target}> ${T_ARGS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES
    LABELS "${T_LABELS}"
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANG=C.UTF-8;LC_ALL=C.UTF-8;TARNIX_SOURCE_DIR=${PROJECT_SOURCE_DIR};TARNIX_BINARY_DIR=${PROJECT_BINARY_DIR};TARNIX_ARTIFACT_DIR=${_artifacts};${T_ENV}")
  if(T_FIXED_PORTS AND NOT TARNIX_TEST_NETNS)
    set_property(TEST ${name} APPEND PROPERTY RESOURCE_LOCK fixed_ports)
  endif()
  if(_runner)
    # A later entry of the same variable wins.
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "QT_QPA_PLATFORM=xcb")
  endif()
endfunction()
