# The program's icon files, drawn at build time by the tray icon's own code
# (packaging/icon_tool.cpp with shell/tray_icon.cpp, built for the build
# machine even when cross-compiling), and on Windows brovik.exe's resources:
# the icon, version information and manifest (packaging/windows/).
if(CMAKE_CROSSCOMPILING)
  find_program(BROVIK_HOST_CXX NAMES c++ g++ REQUIRED)
else()
  set(BROVIK_HOST_CXX ${CMAKE_CXX_COMPILER})
endif()
set(BROVIK_ICON_TOOL ${CMAKE_BINARY_DIR}/brovik_icon)
add_custom_command(OUTPUT ${BROVIK_ICON_TOOL}
  COMMAND ${BROVIK_HOST_CXX} -std=c++20 -O2 -I${CMAKE_SOURCE_DIR}
          ${CMAKE_SOURCE_DIR}/packaging/icon_tool.cpp ${CMAKE_SOURCE_DIR}/shell/tray_icon.cpp -lz
          -o ${BROVIK_ICON_TOOL}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/icon_tool.cpp ${CMAKE_SOURCE_DIR}/shell/tray_icon.cpp
          ${CMAKE_SOURCE_DIR}/shell/tray_icon.h
  COMMENT "Building the icon tool")

set(BROVIK_ICO ${CMAKE_BINARY_DIR}/brovik.ico)
add_custom_command(OUTPUT ${BROVIK_ICO}
  COMMAND ${BROVIK_ICON_TOOL} ico ${BROVIK_ICO}
  DEPENDS ${BROVIK_ICON_TOOL}
  COMMENT "Drawing brovik.ico")

# The PNGs of the Linux desktop entry (hicolor sizes), for the package.
set(BROVIK_PNG_SIZES 16 24 32 48 64 128 256)
set(_pngs)
foreach(n IN LISTS BROVIK_PNG_SIZES)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/icons/brovik-${n}.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons
    COMMAND ${BROVIK_ICON_TOOL} png ${n} ${CMAKE_BINARY_DIR}/icons/brovik-${n}.png
    DEPENDS ${BROVIK_ICON_TOOL})
  list(APPEND _pngs ${CMAKE_BINARY_DIR}/icons/brovik-${n}.png)
endforeach()
add_custom_target(brovik_icons DEPENDS ${BROVIK_ICO} ${_pngs})

if(WIN32)
  enable_language(RC)
  set(BROVIK_MANIFEST ${CMAKE_BINARY_DIR}/brovik.manifest)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/brovik.manifest.in ${BROVIK_MANIFEST} @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/brovik.rc.in ${CMAKE_BINARY_DIR}/brovik.rc @ONLY)
  set_source_files_properties(${CMAKE_BINARY_DIR}/brovik.rc PROPERTIES
    OBJECT_DEPENDS "${BROVIK_ICO};${BROVIK_MANIFEST}")
  target_sources(brovik PRIVATE ${CMAKE_BINARY_DIR}/brovik.rc)
endif()
