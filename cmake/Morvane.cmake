# Helpers that give every subsystem folder the same shape.
#
# morvane_library(<name> [SHARED] SOURCES ... [PUBLIC ...] [PRIVATE ...])
#   Builds the library <name> and the header-only target <name>_interface, which carries the
#   subsystem's contract <name>_contract (contracts/CMakeLists.txt) when it has one.
#   Includes are written from the repository root ("common/logging/Logger.h").
#   Other subsystems depend on <name>_interface; programs and tests link <name>.
function(morvane_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;PUBLIC;PRIVATE;INTERFACE_DEPS" ${ARGN})
  if(NOT TARGET ${name}_interface)
    add_library(${name}_interface INTERFACE)
    target_link_libraries(${name}_interface INTERFACE morvane_build_options ${ARG_INTERFACE_DEPS})
  endif()
  if(TARGET ${name}_contract)
    target_link_libraries(${name}_interface INTERFACE ${name}_contract)
  endif()
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC ${name}_interface ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# morvane_tests(<library> SOURCES ... [LINK ...])
#   The test program <library>_tests, registered with CTest under the label <library>.
function(morvane_tests library)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  set(target ${library}_tests)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${library} ${ARG_LINK} morvane_test_support GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${library} TIMEOUT 300)
endfunction()

# morvane_bench(<topic> SOURCES ... [LINK ...]) builds bench/<topic>_bench.
function(morvane_bench topic)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK" ${ARGN})
  add_executable(${topic}_bench ${ARG_SOURCES})
  target_link_libraries(${topic}_bench PRIVATE ${ARG_LINK} benchmark::benchmark morvane_build_options)
endfunction()

# morvane_glob_sources(<out-var> <folder>) lists the .cpp files under <folder>, leaving out
# tests/, testing/ and tools/ folders and folders that hold their own CMakeLists.txt.
function(morvane_glob_sources out folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${folder}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "/(tests|testing|tools|fuzz)/")
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS "${folder}/*/CMakeLists.txt")
  foreach(list_file IN LISTS nested)
    get_filename_component(nested_dir "${list_file}" DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${nested_dir}/")
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
