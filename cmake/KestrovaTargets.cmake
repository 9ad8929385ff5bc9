include(GoogleTest)

# Warnings for our own code only.
function(kestrova_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# kestrova_library(name SOURCES ... LIBS ...): one static library per subsystem.
function(kestrova_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  kestrova_warnings(${name})
endfunction()

# kestrova_test(name [GUI] [RUN_SERIAL] [TIMEOUT s] SOURCES ... LIBS ...
#               [LABELS ...] [RESOURCE_LOCK ...]): a GoogleTest executable whose
# cases are listed when ctest runs, so the services the tests use need not be up
# at build time. The test main supplies a QCoreApplication (a QApplication with
# GUI) so QCoro coroutines and Qt networking run as in the app.
# LABELS say what the cases need, and scripts/test.sh picks its passes by them:
#   sound-server  opens a stream on the sound server (run on PulseAudio and on PipeWire)
#   display       needs an X server or a window manager
#   browser       drives Chromium
# RESOURCE_LOCK names shared things of the test services that the cases must
# not use at the same time as other tests holding the same lock:
#   test-microphone  the shared test_mic source (fed through its FIFO) and test_sink
#   default-output   the server's default output (changed or recorded)
function(kestrova_test name)
  cmake_parse_arguments(ARG "GUI;RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_GUI)
    target_link_libraries(${name} PRIVATE kestrova_test_main_gui ${ARG_LIBS})
  else()
    target_link_libraries(${name} PRIVATE kestrova_test_main ${ARG_LIBS})
  endif()
  kestrova_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # List-valued properties do not survive the discovery's own PROPERTIES, so
  # they are set on the discovered cases by a file ctest reads after it.
  set(properties "")
  if(ARG_LABELS)
    string(APPEND properties " LABELS \"${ARG_LABELS}\"")
  endif()
  if(ARG_RESOURCE_LOCK)
    string(APPEND properties " RESOURCE_LOCK \"${ARG_RESOURCE_LOCK}\"")
  endif()
  if(ARG_RUN_SERIAL)
    string(APPEND properties " RUN_SERIAL TRUE")
  endif()
  if(properties)
    set(file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    file(WRITE "${file}"
      "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES${properties})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
  endif()
endfunction()
