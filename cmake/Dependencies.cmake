# Every third-party package comes from Debian (scripts/install-deps).
find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS
  log log_setup locale filesystem system regex iostreams date_time thread)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(benchmark CONFIG REQUIRED)
find_package(XercesC 3.2 REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(jsoncpp CONFIG REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)
# Tests only: mints the agent-core stand-in's tokens, independently of our own verification.
find_package(cpp-jwt CONFIG REQUIRED)
# libmagic (libmagic-dev): the MIME types of the detection's MIME type heuristic.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBMAGIC REQUIRED IMPORTED_TARGET libmagic)
add_compile_definitions(BOOST_THREAD_PROVIDES_FUTURE_CONTINUATION BOOST_THREAD_PROVIDES_EXECUTORS BOOST_THREAD_USES_MOVE)
# Tests only: the management test host's black-box test walks its routes with these programs.
find_program(CURL_PROGRAM curl REQUIRED)
find_program(JQ_PROGRAM jq REQUIRED)
