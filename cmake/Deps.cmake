find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PahoMqttCpp REQUIRED)
# libcrypto: firmware signatures; the process has it already through the MQTT library's TLS.
find_package(OpenSSL REQUIRED)
# cpp-httplib only for the native benchmark peer (bench/bare_http): its armhf build has a 32-bit time_t.
if(NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
