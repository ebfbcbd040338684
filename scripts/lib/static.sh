# shellcheck shell=bash
# The static build's configure step, sourced by the scripts that build it:
#
#   configure_static BUILD PREFIX [CMAKE-ARGUMENT...]
#
# configures the folder BUILD (from the current folder's source, with
# Ninja) as a static build against PREFIX (printed by scripts/static_deps.sh;
# a cross build adds -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake). A
# folder configured against another prefix is configured anew (cmake
# --fresh): its compiler flags name the other prefix's sysroot, and CMake
# takes a toolchain's flags only when it first configures a folder. Its
# objects stay, and are rebuilt as their flags changed.
configure_static() {
  local build=$1 prefix=$2 was="" fresh=()
  shift 2
  if [[ -f $build/CMakeCache.txt ]]; then
    was=$(sed -n 's/^ORVEK_STATIC_PREFIX:PATH=//p' "$build/CMakeCache.txt")
    if [[ $was != "$prefix" ]]; then
      echo "configure_static: $build was configured against ${was:-no prefix}: configuring it anew for $prefix" >&2
      fresh=(--fresh)
    fi
  fi
  cmake "${fresh[@]}" -S . -B "$build" -G Ninja -DORVEK_STATIC=ON -DORVEK_STATIC_PREFIX="$prefix" "$@"
}
