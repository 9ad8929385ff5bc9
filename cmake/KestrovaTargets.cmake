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

# kestrova_test(name SOURCES ... LIBS ... [LABELS ...]): a GoogleTest executable
# whose cases are listed when ctest runs, so the services the tests use need not
# be up at build time. The test main supplies a QCoreApplication (a QApplication
# with GUI) so QCoro coroutines and Qt networking run as in the app.
function(kestrova_test name)
  cmake_parse_arguments(ARG "GUI" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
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
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
endfunction()
