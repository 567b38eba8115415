# Every dependency comes from Debian's packages (scripts/install-deps). Found once here, used by name below.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 REQUIRED CONFIG COMPONENTS url context)
find_package(OpenSSL 3 REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog 1.10 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(tomlplusplus 3.3 REQUIRED)
pkg_check_modules(LIBBPF REQUIRED IMPORTED_TARGET libbpf>=1.4)
pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
find_package(ZLIB REQUIRED)
if(ZELK_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ZELK_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio and Beast are header-only; one target carries what they link. Their configuration is set for
# every translation unit of the tree, not only for zelk_asio's users: a file may reach Asio through
# another component's header or the shared precompiled header, and every file must agree on it.
add_library(zelk_asio INTERFACE)
target_link_libraries(zelk_asio INTERFACE Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
add_compile_definitions(
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_CONCEPTS)
# ThreadSanitizer does not model the standalone acquire fence in Asio's reference counts (strand
# executors held in any_io_executor are shared and counted), so it reports their release on another
# thread as a race. Under TSan, Asio uses Boost's acq_rel counters instead.
if(ZELK_SANITIZE STREQUAL "thread")
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC)
endif()

# libbpf from backports, with what it needs.
add_library(zelk_libbpf INTERFACE)
target_link_libraries(zelk_libbpf INTERFACE PkgConfig::LIBBPF PkgConfig::LIBELF ZLIB::ZLIB)
