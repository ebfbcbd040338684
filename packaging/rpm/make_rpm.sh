#!/usr/bin/env bash
# Builds the RPM package of an installed tree with rpmbuild.
#
#   packaging/rpm/make_rpm.sh STAGE VERSION TOPDIR [ARCH]
#
# STAGE holds the tree as installed under / (usr/bin/orvek-agent, etc/...,
# usr/lib/systemd/system/...); the package lands in TOPDIR/RPMS/ARCH/.
# ARCH is the RPM architecture of the programs in STAGE (x86_64, aarch64);
# the build machine's when left out.
set -euo pipefail
usage="usage: make_rpm.sh STAGE VERSION TOPDIR [ARCH]"
stage=$(realpath "${1:?$usage}")
version=${2:?$usage}
top=$(realpath -m "${3:?$usage}")
target=${4:-$(rpm --eval '%{_arch}')}
recipe=$(dirname "$(realpath "$0")")/orvek-agent.recipe
mkdir -p "$top"
# The owner and times of the files come from the package recipe and the
# tree, not from the user who builds.
rpmbuild -bb --target "$target" "$recipe" \
  --define "_topdir $top" --define "stage $stage" --define "version $version" \
  --define "_buildhost localhost" \
  --define "use_source_date_epoch_as_buildtime 1" \
  --define "_binary_payload w9.gzdio"
