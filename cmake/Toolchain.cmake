# Compiler launcher, linker and warnings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # The base dir makes a fresh clone in another folder hit the same cache.
  set(launcher env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

# Programs link with the system linker: mold 1.10 has laid out a program with a RELRO segment
# that the loader refuses ("cannot apply additional memory protection after relocation").

add_library(morvane_build_options INTERFACE)
target_compile_options(morvane_build_options INTERFACE -Wall -Wextra)
target_include_directories(morvane_build_options INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(morvane_build_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_LOG_DYN_LINK
)
