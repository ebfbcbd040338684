# shellcheck shell=bash
# A podman storage of the test's own, and its removal. Sourced, not run.

# podman_storage_remove DIR: removes a storage folder that podman used.
# `podman rm` returns while the container's cleanup process may still
# write into the storage's libpod folder, so a single `rm -rf` can meet a
# folder that fills again ("Directory not empty"). Tries for up to 30 s;
# what is left then is only warned about, since the test's verdict is
# already given.
podman_storage_remove() {
  local dir=$1 i
  for ((i = 0; i < 60; i++)); do
    rm -rf "$dir" 2>/dev/null && return 0
    sleep 0.5
  done
  echo "warning: could not remove the podman storage $dir" >&2
  return 0
}
