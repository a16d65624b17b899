# Renders each manual page given in PAGES (a ;-list) with groff and fails on any warning, on a
# page that renders empty, or on one that lacks a section every page of ours has.
# Run as: cmake -DGROFF=/usr/bin/groff -DPAGES="a.1;b.1" -P check_render.cmake
set(required_sections NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES ENVIRONMENT EXAMPLES)
set(failed FALSE)
foreach(page IN LISTS PAGES)
  # -ww turns on every warning; the style checks of the man macros report misused macros too.
  # Plain text without bold or underlining, so that the headings can be found.
  execute_process(
    COMMAND ${GROFF} -man -rCHECKSTYLE=3 -ww -Tutf8 -P-cbou ${page}
    OUTPUT_VARIABLE text
    ERROR_VARIABLE warnings
    RESULT_VARIABLE status)
  get_filename_component(name ${page} NAME)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(SEND_ERROR "${name}: groff exit status ${status}, warnings:\n${warnings}")
    set(failed TRUE)
    continue()
  endif()
  set(missing "")
  foreach(section IN LISTS required_sections)
    if(NOT text MATCHES "\n${section}\n")
      list(APPEND missing "${section}")
    endif()
  endforeach()
  if(missing)
    message(SEND_ERROR "${name}: no section ${missing}")
    set(failed TRUE)
  else()
    message(STATUS "${name}: rendered, no warnings")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "Manual pages do not render cleanly")
endif()
