# The dependencies of the Windows build. The header-only libraries come from
# Debian's packages through a folder of links, so the cross compiler never
# searches /usr/include itself (glibc's headers there would shadow MinGW's);
# GoogleTest is built from Debian's sources; libgcrypt is Debian's MinGW build.
# Programs link statically: libraries found are the static ones, never the
# DLLs' import libraries (set here, after the platform module set its own).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(TOVAN_HEADER_LINKS ${CMAKE_BINARY_DIR}/header-links)
file(MAKE_DIRECTORY ${TOVAN_HEADER_LINKS})
foreach(entry asio.hpp asio nlohmann tl fmt)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing: install the packages in scripts/apt/windows.txt")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${TOVAN_HEADER_LINKS}/${entry} SYMBOLIC)
endforeach()

add_library(tovan_header_links INTERFACE)
target_include_directories(tovan_header_links SYSTEM INTERFACE ${TOVAN_HEADER_LINKS})
# Windows 10 is the oldest system served; Asio asks for the version.
target_compile_definitions(tovan_header_links INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE
  NOMINMAX WIN32_LEAN_AND_MEAN)
target_link_libraries(tovan_header_links INTERFACE ws2_32 mswsock)

add_library(nlohmann_json::nlohmann_json ALIAS tovan_header_links)
add_library(tl::expected ALIAS tovan_header_links)
add_library(tovan_fmt INTERFACE)
target_compile_definitions(tovan_fmt INTERFACE FMT_HEADER_ONLY)
target_link_libraries(tovan_fmt INTERFACE tovan_header_links)
add_library(fmt::fmt ALIAS tovan_fmt)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(t gtest gmock gtest_main)
  if(NOT TARGET GTest::${t})
    add_library(GTest::${t} ALIAS ${t})
  endif()
endforeach()
