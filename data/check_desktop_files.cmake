# Validates the desktop entry with desktop-file-validate and the AppStream metainfo with
# appstreamcli (offline), and checks that the icon the entry names is one we ship.
# Run as: cmake -DDESKTOP_FILE_VALIDATE=... -DAPPSTREAMCLI=... -DDESKTOP_FILE=...
#               -DMETAINFO=... -P check_desktop_files.cmake
set(failed FALSE)

execute_process(COMMAND ${DESKTOP_FILE_VALIDATE} ${DESKTOP_FILE}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(SEND_ERROR "desktop-file-validate failed (${status}):\n${out}${err}")
  set(failed TRUE)
else()
  # Hints (such as two main categories) are advice, not faults.
  message(STATUS "desktop entry valid\n${out}${err}")
endif()

execute_process(COMMAND ${APPSTREAMCLI} validate --no-net ${METAINFO}
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(SEND_ERROR "appstreamcli validate failed (${status}):\n${out}${err}")
  set(failed TRUE)
else()
  message(STATUS "metainfo valid")
endif()

file(STRINGS ${DESKTOP_FILE} icon_lines REGEX "^Icon=")
get_filename_component(data_dir ${DESKTOP_FILE} DIRECTORY)
foreach(line IN LISTS icon_lines)
  string(REGEX REPLACE "^Icon=" "" icon "${line}")
  foreach(ext svg png)
    if(NOT EXISTS ${data_dir}/icons/${icon}.${ext})
      message(SEND_ERROR "the desktop entry names icon ${icon}, but icons/${icon}.${ext} is missing")
      set(failed TRUE)
    endif()
  endforeach()
endforeach()

if(failed)
  message(FATAL_ERROR "Desktop files do not validate")
endif()
