# Cross build for 64-bit ARM (aarch64) with Debian's cross compiler
# (g++-aarch64-linux-gnu), against the arm64 prefix and sysroot of
#
#   prefix=$(scripts/static_deps.sh --arch arm64 [--pin FILE])
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#     -DORVEK_STATIC=ON -DORVEK_STATIC_PREFIX="$prefix"
#
# This file names the target; cmake/sysroot.cmake, the static build's
# toolchain for every architecture, does the rest. Where qemu-aarch64-static
# is installed, it runs the arm64 programs of the build (the tests'
# discovery, and ctest).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ORVEK_TARGET_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/sysroot.cmake)

find_program(ORVEK_QEMU_AARCH64 qemu-aarch64-static)
if(ORVEK_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVEK_QEMU_AARCH64})
endif()
