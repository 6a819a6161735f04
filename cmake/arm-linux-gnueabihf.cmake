# Cross build for the hub: 32-bit ARM, hard float (Debian's armhf), with
# Debian's cross compiler and the :armhf development packages installed side
# by side with the build machine's own (scripts/setup-armhf installs both).
#
#   cmake -S . -B build/armhf -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
#
# Test binaries run through qemu's user-mode emulator, both for
# gtest_discover_tests at build time and under ctest.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(kelvo_triplet arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${kelvo_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${kelvo_triplet}-g++)
# Multiarch: libraries in /usr/lib/arm-linux-gnueabihf, headers shared under
# /usr/include (with /usr/include/arm-linux-gnueabihf for the few that differ).
set(CMAKE_LIBRARY_ARCHITECTURE ${kelvo_triplet})
# g++ notes on every vector of small structs that GCC 7.1 changed how they
# are passed on ARM: nothing here mixes code from such old compilers.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Programs (pkg-config, the emulator) are the build machine's; libraries and
# packages are searched for only in the armhf locations.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PREFIX_PATH "")
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${kelvo_triplet}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The emulator finds the armhf dynamic loader and libraries under / (the
# multiarch paths of the installed :armhf packages). KELVO_QEMU_LD_PREFIX
# chooses another root.
if(DEFINED ENV{KELVO_QEMU_LD_PREFIX})
  set(kelvo_qemu_prefix $ENV{KELVO_QEMU_LD_PREFIX})
else()
  set(kelvo_qemu_prefix /)
endif()
# Through a script that lets a test binary start itself again (death tests).
find_program(KELVO_QEMU_ARM qemu-arm)
if(KELVO_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_CURRENT_LIST_DIR}/qemu-armhf.sh --run ${KELVO_QEMU_ARM} ${kelvo_qemu_prefix})
endif()
