# The dependencies of the Windows build. The header-only libraries come from
# Debian's packages through a folder of links, so the cross compiler never
# searches /usr/include itself (glibc's headers there would shadow MinGW's);
# GoogleTest is built from Debian's sources; libgcrypt is Debian's MinGW build.
# Programs link statically: libraries found are the static ones, never the
# DLLs' import libraries (set here, after the platform module set its own).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# A batch of engine tests passes COFF's 32k sections per object.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wa,-mbig-obj>)

# Programs link with lld (see the launcher): GNU ld took minutes per test program.
find_program(TOVAN_LLD ld.lld REQUIRED)
set(CMAKE_C_LINKER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/mingw-lld-link.sh)
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_CURRENT_LIST_DIR}/mingw-lld-link.sh)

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

# libqrencode from Debian's source package (scripts/windows-sources.sh), as
# its own build makes it: the library alone, thread-safe through pthreads.
set(TOVAN_QRENCODE_SOURCE "" CACHE PATH "The unpacked libqrencode sources")
if(NOT EXISTS ${TOVAN_QRENCODE_SOURCE}/qrencode.h)
  message(FATAL_ERROR "TOVAN_QRENCODE_SOURCE names no libqrencode sources: build with scripts/build-windows.sh")
endif()
set(qr_dir ${TOVAN_QRENCODE_SOURCE})
add_library(tovan_qrencode STATIC ${qr_dir}/qrencode.c ${qr_dir}/qrinput.c ${qr_dir}/bitstream.c ${qr_dir}/qrspec.c
  ${qr_dir}/rsecc.c ${qr_dir}/split.c ${qr_dir}/mask.c ${qr_dir}/mqrspec.c ${qr_dir}/mmask.c)
set_target_properties(tovan_qrencode PROPERTIES UNITY_BUILD OFF)
target_include_directories(tovan_qrencode SYSTEM PUBLIC ${qr_dir})
target_compile_definitions(tovan_qrencode PRIVATE HAVE_LIBPTHREAD=1 STATIC_IN_RELEASE=static MAJOR_VERSION=4
  MINOR_VERSION=1 MICRO_VERSION=1 VERSION="4.1.1")
# Not our code: its warnings are its own (and C takes none of the C++ options).
set_property(TARGET tovan_qrencode PROPERTY COMPILE_OPTIONS -w)
target_link_libraries(tovan_qrencode PUBLIC Threads::Threads)

# cpp-httplib's single header from Debian's source package
# (scripts/windows-sources.sh), for the test servers: plain HTTP, as the
# Windows build has no OpenSSL.
set(TOVAN_HTTPLIB_SOURCE "" CACHE PATH "The unpacked cpp-httplib sources")
if(NOT EXISTS ${TOVAN_HTTPLIB_SOURCE}/httplib.h)
  message(FATAL_ERROR "TOVAN_HTTPLIB_SOURCE names no cpp-httplib sources: build with scripts/build-windows.sh")
endif()
add_library(tovan_httplib INTERFACE)
target_include_directories(tovan_httplib SYSTEM INTERFACE ${TOVAN_HTTPLIB_SOURCE})
target_link_libraries(tovan_httplib INTERFACE tovan_header_links Threads::Threads)
