#!/usr/bin/env bash
# Builds the RPM package of an installed tree with rpmbuild.
#
#   packaging/rpm/make_rpm.sh STAGE VERSION TOPDIR
#
# STAGE holds the tree as installed under / (usr/bin/orvek-agent, etc/...,
# usr/lib/systemd/system/...); the package lands in TOPDIR/RPMS/ARCH/.
set -euo pipefail
stage=$(realpath "${1:?usage: make_rpm.sh STAGE VERSION TOPDIR}")
version=${2:?usage: make_rpm.sh STAGE VERSION TOPDIR}
top=$(realpath -m "${3:?usage: make_rpm.sh STAGE VERSION TOPDIR}")
recipe=$(dirname "$(realpath "$0")")/orvek-agent.spec
mkdir -p "$top"
# The owner and times of the files come from the package recipe and the
# tree, not from the user who builds.
rpmbuild -bb "$recipe" \
  --define "_topdir $top" --define "stage $stage" --define "version $version" \
  --define "_buildhost localhost" \
  --define "use_source_date_epoch_as_buildtime 1" \
  --define "_binary_payload w9.gzdio"
