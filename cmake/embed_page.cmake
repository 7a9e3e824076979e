# Joins the page sections listed in page/sections.txt, in order, into one HTML
# document and embeds it as a byte array (localapi/page_bytes.h). The build
# step re-runs whenever a section or the list changes.
set(PAGE_LIST ${CMAKE_SOURCE_DIR}/page/sections.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PAGE_LIST})
file(STRINGS ${PAGE_LIST} _sections REGEX "^[^#]")
set(PAGE_SECTIONS)
foreach(s IN LISTS _sections)
  string(STRIP "${s}" s)
  if(s)
    list(APPEND PAGE_SECTIONS ${CMAKE_SOURCE_DIR}/page/${s})
  endif()
endforeach()
set(PAGE_HTML ${CMAKE_BINARY_DIR}/page/index.html)
set(PAGE_CPP ${CMAKE_BINARY_DIR}/page/page_bytes.cpp)
add_custom_command(
  OUTPUT ${PAGE_HTML} ${PAGE_CPP}
  COMMAND ${CMAKE_COMMAND} "-DSECTIONS=${PAGE_SECTIONS}" -DHTML=${PAGE_HTML} -DCPP=${PAGE_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/join_page.cmake
  DEPENDS ${PAGE_SECTIONS} ${PAGE_LIST} ${CMAKE_SOURCE_DIR}/cmake/join_page.cmake
  COMMENT "Embedding the page"
  VERBATIM)
add_custom_target(page DEPENDS ${PAGE_HTML})
