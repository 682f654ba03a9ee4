# Targets are made from the sources found in their folders, so adding a file
# never means editing a list.

# tovan_precompile(TARGET HEADERS...): with TOVAN_PCH, the heavy third-party
# headers are parsed once per target instead of once per source file. Only
# third-party headers go in, so a missing project include still fails.
function(tovan_precompile target)
  if(TOVAN_PCH)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

set(TOVAN_PCH_COMMON <string> <vector> <map> <optional> <variant> <functional> <filesystem>
    <fmt/format.h> <tl/expected.hpp> <nlohmann/json.hpp>)
set(TOVAN_PCH_ASYNC <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/io_context.hpp> <asio/use_awaitable.hpp>
    <asio/steady_timer.hpp> <asio/post.hpp>)

# The folder of sources that only this target system builds: a library's
# src/linux/ or src/windows/ beside the sources both share.
if(WIN32)
  set(TOVAN_OS_FOLDER windows)
  set(TOVAN_OTHER_OS_FOLDER linux)
else()
  set(TOVAN_OS_FOLDER linux)
  set(TOVAN_OTHER_OS_FOLDER windows)
endif()

# tovan_library(NAME DIR [DEPS...]): a static library of DIR/src/**.cpp with
# DIR/include as its public include folder; of DIR/src/linux/ and
# DIR/src/windows/ only the target system's folder.
function(tovan_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "^${dir}/src/${TOVAN_OTHER_OS_FOLDER}/")
  # TOVAN_WINDOWS_LEAVES_OUT: shared sources of facilities whose Windows side
  # is not built yet; the Windows build goes without them.
  # TOVAN_ON_WINDOWS_<name>: the only sources the Windows build has so far.
  if(WIN32)
    foreach(f IN LISTS TOVAN_WINDOWS_LEAVES_OUT)
      list(REMOVE_ITEM srcs ${dir}/src/${f})
    endforeach()
    if(DEFINED TOVAN_ON_WINDOWS_${name})
      list(TRANSFORM TOVAN_ON_WINDOWS_${name} PREPEND ${dir}/src/ OUTPUT_VARIABLE srcs)
    endif()
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    if(IS_DIRECTORY ${dir}/src/${TOVAN_OS_FOLDER})
      target_include_directories(${name} PRIVATE ${dir}/src/${TOVAN_OS_FOLDER})
    endif()
    target_link_libraries(${name} PUBLIC ${ARGN})
    if(name STREQUAL "tovan_app_lib")
      tovan_precompile(${name} ${TOVAN_PCH_COMMON} ${TOVAN_PCH_ASYNC})
    else()
      tovan_precompile(${name} ${TOVAN_PCH_COMMON})
    endif()
  else()
    # header-only until its first source file arrives
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dir}/include)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# tovan_test(NAME DIR LABEL [DEPS...]): one GoogleTest program of DIR/*.cpp,
# registered with CTest under LABEL: each test on its own, or with
# TOVAN_TEST_SHARDS=N as N shards of the program (see tovan_add_shards).
function(tovan_test name dir label)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  # TOVAN_LINUX_ONLY_<name>: test files that need what the Windows build
  # lacks; TOVAN_ON_WINDOWS_<name>: the only files that the Windows build has
  # the code for so far.
  if(WIN32)
    foreach(f IN LISTS TOVAN_LINUX_ONLY_${name})
      list(REMOVE_ITEM srcs ${dir}/${f})
    endforeach()
    if(DEFINED TOVAN_ON_WINDOWS_${name})
      list(TRANSFORM TOVAN_ON_WINDOWS_${name} PREPEND ${dir}/ OUTPUT_VARIABLE srcs)
    endif()
  endif()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} tovan_platform_fakes GTest::gtest GTest::gmock GTest::gtest_main)
  # Test programs are rebuilt often and run briefly: optimising them costs
  # most of their compile time and buys nothing. The code under test keeps
  # the build type's optimisation.
  target_compile_options(${name} PRIVATE -O0)
  if(WIN32)
    # Nobody debugs the Windows test programs under Wine: no debug information
    # spares an eighth of their compile time and most of their size.
    target_compile_options(${name} PRIVATE -g0)
    target_link_options(${name} PRIVATE -s)
  endif()
  if("tovan_app_lib" IN_LIST ARGN)
    tovan_precompile(${name} <gtest/gtest.h> <gmock/gmock.h> ${TOVAN_PCH_COMMON} ${TOVAN_PCH_ASYNC})
  else()
    tovan_precompile(${name} <gtest/gtest.h> <gmock/gmock.h> ${TOVAN_PCH_COMMON})
  endif()
  # Wine shows the Linux file system as drive Z:.
  set(drive "")
  if(WIN32)
    set(drive "Z:")
  endif()
  target_compile_definitions(${name} PRIVATE
    TOVAN_TEST_DATA="${drive}${CMAKE_SOURCE_DIR}/tests/data"
    TOVAN_BUILD_DIR="${drive}${CMAKE_BINARY_DIR}")
  # Tests matching TOVAN_LOCKED_<name> (a gtest filter) share the resource
  # named by TOVAN_LOCK_<name>, so ctest never runs two of them at once.
  # Under Wine, listing the tests at build time would start every program
  # once more: Windows test programs always run as shards.
  if(TOVAN_TEST_SHARDS GREATER 0 OR WIN32)
    tovan_add_shards(${name} ${label})
    return()
  endif()
  include(GoogleTest)
  if(DEFINED TOVAN_LOCKED_${name})
    gtest_discover_tests(${name} TEST_FILTER "-${TOVAN_LOCKED_${name}}"
      PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${name} TEST_FILTER "${TOVAN_LOCKED_${name}}"
      PROPERTIES LABELS ${label} RESOURCE_LOCK ${TOVAN_LOCK_${name}} DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# Under the sanitizers a test program takes longer to start than most of its
# tests take to run, so CI runs each program as a few GoogleTest shards
# (NAME/1-of-N ...) instead of one process per test; a failing shard's
# output names the failing tests. Locked tests run as one more entry.
function(tovan_add_shards name label)
  set(filter "*")
  if(DEFINED TOVAN_LOCKED_${name})
    set(filter "-${TOVAN_LOCKED_${name}}")
    add_test(NAME ${name}/locked COMMAND ${name} --gtest_filter=${TOVAN_LOCKED_${name}})
    # The locked tests are the long ones: start them first.
    set_tests_properties(${name}/locked PROPERTIES LABELS ${label} RESOURCE_LOCK ${TOVAN_LOCK_${name}} COST 1000)
  endif()
  set(shards ${TOVAN_TEST_SHARDS})
  if(shards LESS 1)
    set(shards 1)
  endif()
  foreach(i RANGE 1 ${shards})
    set(test ${name}/${i}-of-${shards})
    math(EXPR index "${i} - 1")
    add_test(NAME ${test} COMMAND ${name} --gtest_filter=${filter})
    set_tests_properties(${test} PROPERTIES LABELS ${label}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()
