# cpp-httplib, for the stand-in website and the tests' fakes: PkgConfig::HTTPLIB. Debian 13 builds
# it as a library with TLS, and its header then calls OpenSSL itself, while the package's
# pkg-config file names OpenSSL for static links only.
include_guard(DIRECTORY)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
if("-DCPPHTTPLIB_OPENSSL_SUPPORT" IN_LIST HTTPLIB_CFLAGS_OTHER)
  find_package(OpenSSL REQUIRED)
  target_link_libraries(PkgConfig::HTTPLIB INTERFACE OpenSSL::SSL OpenSSL::Crypto)
endif()
