# The distribution's build flags for the Debian package (dpkg-buildflags, every hardening feature:
# stack protector, fortified functions, format checks, relro and bind-now), for the target's
# architecture. The build type keeps choosing optimisation and debug information: -O and -g are
# left out (the program is optimised for size, see the top-level file).
option(ZELVO_DEB_BUILDFLAGS "Build with the flags of dpkg-buildflags, hardening included, as the package is" OFF)
if(NOT ZELVO_DEB_BUILDFLAGS)
  return()
endif()

if(CMAKE_CROSSCOMPILING)
  set(deb_host_arch armhf)  # the only cross target (cmake/toolchain-armhf.cmake)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_host_arch
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()

function(zelvo_deb_buildflags var name)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_HOST_ARCH=${deb_host_arch} DEB_BUILD_MAINT_OPTIONS=hardening=+all
      dpkg-buildflags --get ${name}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE out OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(out UNIX_COMMAND "${out}")
  list(FILTER out EXCLUDE REGEX "^-O|^-g$")
  set(${var} ${out} PARENT_SCOPE)
endfunction()

zelvo_deb_buildflags(deb_cppflags CPPFLAGS)
zelvo_deb_buildflags(deb_cflags CFLAGS)
zelvo_deb_buildflags(deb_cxxflags CXXFLAGS)
zelvo_deb_buildflags(deb_ldflags LDFLAGS)
message(STATUS "dpkg-buildflags (${deb_host_arch}): ${deb_cppflags} ${deb_cxxflags} ${deb_ldflags}")
add_compile_options(${deb_cppflags}
  "$<$<COMPILE_LANGUAGE:C>:${deb_cflags}>" "$<$<COMPILE_LANGUAGE:CXX>:${deb_cxxflags}>")
add_link_options(${deb_ldflags})
