# vp_library(<name> [DEPS <targets>...])
# Builds the static library <name> from every .cpp file of the calling folder
# (not its subfolders; pass EXTRA_SOURCES for those, EXCLUDE for files that
# belong to an executable). Includes are relative to
# the project root. A folder without sources yet gives an interface library,
# so dependants can link it before it has code.
function(vp_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXTRA_SOURCES;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(x ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  list(APPEND srcs ${ARG_EXTRA_SOURCES})
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# vp_test(<name> [DEPS <targets>...])
# One GoogleTest executable per test folder, built from its .cpp files; every
# case is registered with CTest. Tests run with the workdir and the folder's
# fixtures reachable through compile definitions.
function(vp_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VP_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VP_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VP_WORKDIR="${VELLPORT_WORKDIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
