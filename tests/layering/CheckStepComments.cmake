# Fails on a comment that is a bare step number ("// 12." or "// 3. and 4."):
# a step is named by what it does, so the comment survives a reordering.
# Run with -DSOURCE_DIR=<repository>/src.
set(_violations "")
file(GLOB_RECURSE _files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.qml)
foreach(_file IN LISTS _files)
  file(STRINGS ${SOURCE_DIR}/${_file} _lines REGEX "//[ \t]*[0-9]+\\.([ \t]|$)")
  foreach(_line IN LISTS _lines)
    string(STRIP "${_line}" _line)
    string(REPLACE ";" "," _line "${_line}")
    list(APPEND _violations "${_file}: ${_line}")
  endforeach()
endforeach()
if(_violations)
  list(JOIN _violations "\n  " _text)
  message(FATAL_ERROR "Comments that number a step instead of naming it:\n  ${_text}")
endif()
