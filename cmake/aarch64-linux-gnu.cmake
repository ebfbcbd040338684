# Cross build for 64-bit ARM (aarch64) with Debian's cross compiler
# (g++-aarch64-linux-gnu), against the arm64 sysroot that
#
#   scripts/static_deps.sh --arch arm64
#
# unpacks into its prefix (PREFIX/sysroot): Debian's arm64 development
# packages at the host's versions. Use it with the static build:
#
#   prefix=$(scripts/static_deps.sh --arch arm64)
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#     -DORVEK_STATIC=ON -DORVEK_STATIC_PREFIX="$prefix"
#
# The headers, the C library and the C++ runtime all come from the
# sysroot: the cross toolchain's own copies (under /usr/aarch64-linux-gnu
# and the compiler's folder) are left out of the search, so that the arm64
# binary links the same versions as the host's. Where qemu-aarch64-static
# is installed, it runs the arm64 programs of the build (the tests'
# discovery, and ctest).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ORVEK_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${ORVEK_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ORVEK_CROSS_TRIPLET}-g++)

# The toolchain file is read again for every try-compile: the prefix goes
# along with it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVEK_STATIC_PREFIX)
if(NOT ORVEK_STATIC_PREFIX OR NOT IS_DIRECTORY "${ORVEK_STATIC_PREFIX}/sysroot")
  message(FATAL_ERROR "the aarch64 build needs -DORVEK_STATIC_PREFIX=$(scripts/static_deps.sh --arch arm64)")
endif()
set(sysroot ${ORVEK_STATIC_PREFIX}/sysroot)
set(CMAKE_SYSROOT ${sysroot})

execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
set(cxx_include ${sysroot}/usr/include/c++/12)
set(c_flags "-nostdinc -isystem ${gcc_include} -isystem ${sysroot}/usr/include/${ORVEK_CROSS_TRIPLET} -isystem ${sysroot}/usr/include")
set(CMAKE_C_FLAGS_INIT "${c_flags}")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${cxx_include} -isystem ${sysroot}/usr/include/${ORVEK_CROSS_TRIPLET}/c++/12 -isystem ${cxx_include}/backward ${c_flags}")
# -B: the start files (rcrt1.o, crtbeginS.o) and -L: the archives (libc.a,
# libstdc++.a, libgcc.a) of the sysroot before the compiler's own.
set(link_flags "-B${sysroot}/usr/lib/gcc/${ORVEK_CROSS_TRIPLET}/12/ -B${sysroot}/usr/lib/${ORVEK_CROSS_TRIPLET}/ -L${sysroot}/usr/lib/gcc/${ORVEK_CROSS_TRIPLET}/12 -L${sysroot}/usr/lib/${ORVEK_CROSS_TRIPLET}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")

set(ENV{PKG_CONFIG_LIBDIR} "${sysroot}/usr/lib/${ORVEK_CROSS_TRIPLET}/pkgconfig:${sysroot}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${sysroot}")

# Libraries and headers from the sysroot (and the static prefix) only;
# programs from the host.
set(CMAKE_FIND_ROOT_PATH ${ORVEK_STATIC_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ORVEK_QEMU_AARCH64 qemu-aarch64-static)
if(ORVEK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEK_QEMU_AARCH64})
endif()
