# Cross-build for ARMv7 hard-float with Debian's cross compiler and the :armhf -dev packages
# (multiarch: the target's headers and libraries live beside the host's under /usr).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "")
# CTest runs the armhf tests through the emulator (there is no binfmt_misc to do it implicitly);
# the armhf loader and libraries are found at their multiarch paths. qemu-user turns a vfork into a
# real fork, which copies into the child any lock that another thread of the emulator held at that
# moment, never to be released there; two of its locks are taken outside its own fork guard:
# - QEMU_LD_PREFIX=/ : without it every absolute path a guest call names is looked up under the
#   default prefix (/etc/qemu-binfmt/arm) under one lock held across that lookup's access(); a child
#   whose open or exec came after such a fork hung, 1 start in 3 while other threads opened files.
# - G_SLICE=always-malloc : GLib's slice allocator (2.74) has locks of its own that other threads
#   take; the child's first newly translated code allocates there and hung. malloc is fork-safe.
# The tests' own children get both through the environment.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/env QEMU_LD_PREFIX=/ G_SLICE=always-malloc /usr/bin/qemu-arm-static)
# g++ notes that the ARM ABI of some std::pair/variant parameters changed in GCC 7; nothing here
# links code built by an older compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
