# The built manual pages: each names the version it documents, holds no
# placeholder left unfilled, and gives groff no warning.
#   cmake -DPAGES="a.1;b.1" -DVERSION=x.y.z [-DGROFF=/usr/bin/groff] -P man_pages.cmake
foreach(page ${PAGES})
  file(READ ${page} text)
  string(FIND "${text}" "\"vaskel ${VERSION}\"" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${page}: its .TH line does not name vaskel ${VERSION}")
  endif()
  if(text MATCHES "@[A-Za-z_]+@")
    message(FATAL_ERROR "${page}: ${CMAKE_MATCH_0} is left unfilled")
  endif()
  if(GROFF)
    execute_process(COMMAND ${GROFF} -man -ww -z ${page} ERROR_VARIABLE warnings RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
      message(FATAL_ERROR "${page}: groff says ${warnings}")
    endif()
  endif()
endforeach()
