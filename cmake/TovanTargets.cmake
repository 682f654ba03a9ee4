# Targets are made from the sources found in their folders, so adding a file
# never means editing a list.

# tovan_library(NAME DIR [DEPS...]): a static library of DIR/src/**.cpp with
# DIR/include as its public include folder.
function(tovan_library name dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir}/src)
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    # header-only until its first source file arrives
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dir}/include)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# tovan_test(NAME DIR LABEL [DEPS...]): one GoogleTest program of DIR/*.cpp,
# each test registered with CTest under LABEL.
function(tovan_test name dir label)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    TOVAN_TEST_DATA="${CMAKE_SOURCE_DIR}/tests/data"
    TOVAN_BUILD_DIR="${CMAKE_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()
