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

# morvane_sanitized(<target>) builds the test program <target> with the address and undefined
#   behaviour sanitizers, so that an overflow or a leak fails its test. In the ThreadSanitizer
#   build, which the address sanitizer cannot join, it keeps that build's own.
function(morvane_sanitized target)
  if(NOT MORVANE_TSAN)
    set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    target_compile_options(${target} PRIVATE ${sanitizers})
    target_link_options(${target} PRIVATE ${sanitizers})
  endif()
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

# The fuzz build: clang with MORVANE_FUZZ on (CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja
# -DMORVANE_FUZZ=ON). Every target is built as in any other build; the libraries that fuzzers
# reach are compiled with libFuzzer's coverage and the sanitizers, and each fuzz entry point
# becomes a libFuzzer program with a CTest test of its own.
set(MORVANE_FUZZ_BUILD OFF)
if(MORVANE_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(MORVANE_FUZZ_BUILD ON)
  else()
    message(WARNING "MORVANE_FUZZ needs clang (CC=clang CXX=clang++); no fuzzer is built")
  endif()
endif()

# The sanitizers of a fuzz target when its call names none (in the caller's ARG_SANITIZERS).
macro(morvane_fuzz_default_sanitizers)
  if(NOT ARG_SANITIZERS)
    set(ARG_SANITIZERS address,undefined)
  endif()
endmacro()

# morvane_fuzz_instrument(<library> [SANITIZERS address,undefined])
#   In the fuzz build: <library> compiled with coverage for libFuzzer and the sanitizers, and
#   every program that links it linked with their runtime. (A shared library that holds it
#   leaves the runtime's symbols to the program that loads it.)
function(morvane_fuzz_instrument library)
  cmake_parse_arguments(ARG "" "SANITIZERS" "" ${ARGN})
  if(NOT MORVANE_FUZZ_BUILD)
    return()
  endif()
  morvane_fuzz_default_sanitizers()
  target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link,${ARG_SANITIZERS})
  target_link_options(${library} INTERFACE -fsanitize=${ARG_SANITIZERS})
endfunction()

# morvane_fuzzer(<name> SOURCES <entry point> ... [LINK ...] [DEFINITIONS ...]
#                [SANITIZERS address,undefined] [ASAN_OPTIONS <options>])
#   In the fuzz build: the libFuzzer program <name>, quiet (common/fuzz/FuzzerProcess.cpp: the
#   process logger off and the C++ standard streams dropped, for code that logs or reports as it
#   reads) and with the ASan options built in, and its CTest test <name> (label fuzz), which runs
#   4000 inputs grown from the seeds committed beside the entry point, in fuzz/seeds/<name>/ (the
#   inputs it keeps go to the build folder, never to the seeds). The program needs no environment,
#   so a longer run by hand runs as the test does:
#     build-fuzz/<folder>/<name> -max_total_time=600 CORPUS <seeds folder>
function(morvane_fuzzer name)
  cmake_parse_arguments(ARG "" "SANITIZERS;ASAN_OPTIONS" "SOURCES;LINK;DEFINITIONS" ${ARGN})
  if(NOT MORVANE_FUZZ_BUILD)
    return()
  endif()
  morvane_fuzz_default_sanitizers()
  if(ARG_ASAN_OPTIONS)
    list(APPEND ARG_DEFINITIONS "MORVANE_FUZZER_ASAN_OPTIONS=\"${ARG_ASAN_OPTIONS}\"")
  endif()
  list(GET ARG_SOURCES 0 entry)
  get_filename_component(entry_folder ${entry} DIRECTORY)
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/${entry_folder}/seeds/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "The fuzzer ${name} has no seeds in ${seeds}")
  endif()
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/common/fuzz/FuzzerProcess.cpp)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,${ARG_SANITIZERS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,${ARG_SANITIZERS})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  target_link_libraries(${name} PRIVATE morvane_build_options ${ARG_LINK} Boost::log)

  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name}
    COMMAND ${name} -runs=4000 -seed=1 -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${corpus} ${seeds})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# The build-system targets of <dir> and every folder below it.
function(morvane_collect_targets out dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    morvane_collect_targets(sub_targets "${sub}")
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()
