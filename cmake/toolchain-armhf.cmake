# Cross-build for ARMv7 hard-float with Debian's cross compiler and the :armhf -dev packages
# (multiarch: the target's headers and libraries live beside the host's under /usr).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "")
# CTest runs the armhf tests through the emulator (there is no binfmt_misc to do it implicitly);
# the armhf loader and libraries are found at their multiarch paths.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static)
# g++ notes that the ARM ABI of some std::pair/variant parameters changed in GCC 7; nothing here
# links code built by an older compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
