# Shared helpers for the Wavenest build: one library per source folder,
# warnings and sanitizers per target, and one test executable per folder.

set(WN_SOURCE_ROOT ${PROJECT_SOURCE_DIR}/src)
set(WN_RESOURCES_DIR ${PROJECT_SOURCE_DIR}/resources)

function(wn_target_defaults target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(WN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(WN_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${WN_SANITIZE} -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=${WN_SANITIZE})
  endif()
endfunction()

# wn_add_library(<target> [DEPS <targets/libs>...])
# Takes every .cpp below the calling folder (sub-folders included). A folder
# without sources yet becomes an INTERFACE target so dependents still link.
function(wn_add_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  # A nested folder that is its own library is not part of this one.
  foreach(skip IN LISTS WN_NESTED_LIBRARY_DIRS)
    list(FILTER sources EXCLUDE REGEX "^${skip}/")
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${WN_SOURCE_ROOT})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_definitions(${target} PRIVATE
      WN_SOURCE_RESOURCES_DIR="${WN_RESOURCES_DIR}")
    wn_target_defaults(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${WN_SOURCE_ROOT})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# wn_add_test(<name> DIR <tests sub-folder> DEPS <targets>...)
# Builds every *_test.cpp of the folder into one GoogleTest program and
# registers each test case with ctest.
function(wn_add_test name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp ${ARG_DIR}/*_support.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} wn_testsupport GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    WN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    WN_BINARY_DIR="${PROJECT_BINARY_DIR}"
    WN_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures")
  wn_target_defaults(${name})
  # Parameterized suites name their cases; ctest uses those names as they
  # stand (.../InMemory, not the printed parameter after them).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "WAVENEST_RESOURCES=${WN_RESOURCES_DIR}")
endfunction()
