# The static build's toolchain, for the machine's own architecture and for
# a cross build (cmake/aarch64-linux-gnu.cmake names its target and then
# reads this file). -DORVEK_STATIC=ON takes it by itself:
#
#   prefix=$(scripts/static_deps.sh [--arch ARCH])
#   cmake -S . -B build-static -G Ninja -DORVEK_STATIC=ON -DORVEK_STATIC_PREFIX="$prefix"
#
# The compiler is the machine's (TRIPLET-gcc and TRIPLET-g++: the native
# x86_64-linux-gnu ones, or Debian's cross compiler). Everything it compiles
# and links against comes from the prefix's sysroot, which
# scripts/static_deps.sh unpacks from Debian's packages at pinned versions:
# -nostdinc leaves the machine's /usr/include and the compiler's own header
# folder out of the search, and the sysroot's C library, C++ runtime, start
# files and static archives come before anything of the machine's. So the
# build links the same versions whatever this machine has installed, and
# every architecture links the same versions.
if(NOT ORVEK_TARGET_TRIPLET)
  execute_process(COMMAND uname -m OUTPUT_VARIABLE machine OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(ORVEK_TARGET_TRIPLET ${machine}-linux-gnu)
endif()
set(CMAKE_C_COMPILER ${ORVEK_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ORVEK_TARGET_TRIPLET}-g++)

# The toolchain file is read again for every try-compile: the prefix and
# the target go along with it.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVEK_STATIC_PREFIX ORVEK_TARGET_TRIPLET)
if(NOT ORVEK_STATIC_PREFIX OR NOT IS_DIRECTORY "${ORVEK_STATIC_PREFIX}/sysroot")
  message(FATAL_ERROR "the static build needs -DORVEK_STATIC_PREFIX=$(scripts/static_deps.sh [--arch ARCH])")
endif()
set(sysroot ${ORVEK_STATIC_PREFIX}/sysroot)
set(CMAKE_SYSROOT ${sysroot})

# The compiler's own headers (stddef.h, the intrinsics) and start files
# come from the sysroot's libgcc of the compiler's major version.
execute_process(COMMAND ${CMAKE_C_COMPILER} -dumpversion OUTPUT_VARIABLE gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX MATCH "^[0-9]+" gcc_major "${gcc_version}")
set(gcc_dir ${sysroot}/usr/lib/gcc/${ORVEK_TARGET_TRIPLET}/${gcc_major})
if(NOT IS_DIRECTORY ${gcc_dir}/include)
  message(FATAL_ERROR "${gcc_dir}/include is missing: the sysroot holds no libgcc for gcc ${gcc_major}")
endif()
set(cxx_include ${sysroot}/usr/include/c++/${gcc_major})
set(c_flags "-nostdinc -isystem ${gcc_dir}/include -isystem ${sysroot}/usr/include/${ORVEK_TARGET_TRIPLET} -isystem ${sysroot}/usr/include")
set(CMAKE_C_FLAGS_INIT "${c_flags}")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${cxx_include} -isystem ${sysroot}/usr/include/${ORVEK_TARGET_TRIPLET}/c++/${gcc_major} -isystem ${cxx_include}/backward ${c_flags}")
# -B: the start files (rcrt1.o, crtbeginS.o) and -L: the archives (libc.a,
# libstdc++.a, libgcc.a) of the sysroot before the compiler's own.
set(link_flags "-B${gcc_dir}/ -B${sysroot}/usr/lib/${ORVEK_TARGET_TRIPLET}/ -L${gcc_dir} -L${sysroot}/usr/lib/${ORVEK_TARGET_TRIPLET}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${link_flags}")

set(ENV{PKG_CONFIG_LIBDIR} "${sysroot}/usr/lib/${ORVEK_TARGET_TRIPLET}/pkgconfig:${sysroot}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${sysroot}")

# Libraries and headers from the sysroot (and the static prefix) only;
# programs from the machine.
set(CMAKE_FIND_ROOT_PATH ${ORVEK_STATIC_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
