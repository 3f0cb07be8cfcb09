# Cross build for 64-bit Arm Linux (aarch64) on a Debian x86-64 machine, with
# Debian's cross compiler and the arm64 builds of the libraries the library
# links (multiarch: dpkg --add-architecture arm64). scripts/test-arm64
# installs both and runs the tests under qemu-aarch64-static.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries, headers and CMake packages for arm64 only: Debian puts the arm64
# ones in the multiarch folders (/usr/lib/aarch64-linux-gnu and, for
# headers, /usr/include with its aarch64-linux-gnu folder), which
# CMAKE_LIBRARY_ARCHITECTURE selects under the root "/"; the cross
# compiler's own C library is under /usr/aarch64-linux-gnu. Programs (the
# code generators, pkg-config, python3) are the build machine's.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (the build machine's; Debian 12 has no aarch64-linux-gnu-
# wrapper) reads the arm64 .pc files alone, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# CTest runs every arm64 program through user-mode emulation. No -L prefix:
# the loader and C library are then libc6:arm64's, one build, found in the
# multiarch folders as the arm64 libraries are. The cross compiler's copy
# under /usr/aarch64-linux-gnu is another build of glibc, and its loader
# would load libc6:arm64's libc.so.6, which must not be mixed with it.
find_program(KESTROM_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTROM_QEMU_AARCH64})
