# Fails when a source folder includes a header of a folder above it or beside
# it: dependencies point down, so each subsystem can be built and tested with
# only the ones below it. Run with -DSOURCE_DIR=<repository>/src.
set(_ranks
    foundation 0
    platform 1
    recording 2
    services 2
    notes 3
    model 4
    detection 5
    ui 5
    app 6)
list(LENGTH _ranks _n)
math(EXPR _last "${_n} - 1")
foreach(i RANGE 0 ${_last} 2)
  math(EXPR j "${i} + 1")
  list(GET _ranks ${i} _name)
  list(GET _ranks ${j} _rank)
  set(_rank_of_${_name} ${_rank})
endforeach()

set(_violations "")
file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp)
foreach(_file IN LISTS _files)
  # platform/linux/X.cpp belongs to "platform"; every other file to its first folder.
  string(REGEX MATCH "^[a-z]+" _own "${_file}")
  if(NOT DEFINED _rank_of_${_own})
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${_file} _lines REGEX "^#include \"[a-z]+/")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^#include \"([a-z]+)/.*" "\\1" _target "${_line}")
    if(_target STREQUAL _own OR NOT DEFINED _rank_of_${_target})
      continue()
    endif()
    if(NOT _rank_of_${_target} LESS _rank_of_${_own})
      list(APPEND _violations "${_file}: ${_line}")
    endif()
  endforeach()
endforeach()

if(_violations)
  list(JOIN _violations "\n  " _text)
  message(FATAL_ERROR "Includes that point up or sideways:\n  ${_text}")
endif()
