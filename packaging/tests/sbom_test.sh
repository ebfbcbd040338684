#!/usr/bin/env bash
# scripts/sbom.sh on the lists of tests/fixtures/sbom: the agent's SBOM
# and the image's, and the lists it must refuse.
#
# Usage: sbom_test.sh SOURCE_DIR
set -euo pipefail
src=$(cd "${1:?usage: sbom_test.sh SOURCE_DIR}" && pwd)
# shellcheck source=../../scripts/lib/common.sh
source "$src/scripts/lib/common.sh"
log_as "sbom test"
sbom=$src/scripts/sbom.sh
fixture=$src/tests/fixtures/sbom
work=$(mktemp -d "${TMPDIR:-/tmp}/orvek-sbom-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

# expect FILE WHAT JQ_CONDITION
expect() {
  jq -e "$3" "$1" >/dev/null || die "$2 (in $(basename "$1")): $3"
}

# Both documents: unique identifiers, and every relationship between
# elements the document has.
well_formed() {
  expect "$1" "identifiers are not unique" '[.packages[].SPDXID] | length == (unique | length)'
  expect "$1" "a relationship names an element the document lacks" \
    '[.packages[].SPDXID, "SPDXRef-DOCUMENT"] as $ids | all(.relationships[]; (.spdxElementId | IN($ids[])) and (.relatedSpdxElement | IN($ids[])))'
}

"$sbom" package 1.0.0 linux-amd64 2027-01-01T00:00:00Z "$fixture/components.tsv" >"$work/package.json"
p=$work/package.json
well_formed "$p"
expect "$p" "the document describes something else" \
  '.relationships[] | select(.relationshipType == "DESCRIBES") | .relatedSpdxElement == "SPDXRef-orvek-agent"'
expect "$p" "not the release's name and time" \
  '.name == "orvek-agent-1.0.0-linux-amd64" and .creationInfo.created == "2027-01-01T00:00:00Z"'
# Each component of the list, at its version, with a purl whose version is
# escaped (epoch colon, plus) and a static link from the agent.
for row in \
  "openssl|3.0.22-1~deb12u2|pkg:deb/debian/openssl@3.0.22-1~deb12u2?arch=source" \
  "zlib|1:1.2.13.dfsg-1+deb12u1|pkg:deb/debian/zlib@1%3A1.2.13.dfsg-1%2Bdeb12u1?arch=source" \
  "curl|7.88.1-10+deb12u15|pkg:deb/debian/curl@7.88.1-10%2Bdeb12u15?arch=source&build=rebuilt" \
  "glibc|2.36-9+deb12u15|pkg:deb/debian/glibc@2.36-9%2Bdeb12u15?arch=source" \
  "gcc-12|12.2.0-14+deb12u1|pkg:deb/debian/gcc-12@12.2.0-14%2Bdeb12u1?arch=source"; do
  IFS='|' read -r name version purl <<<"$row"
  jq -e --arg n "$name" --arg v "$version" --arg u "$purl" '
    (.packages[] | select(.name == $n)) as $c
    | $c.versionInfo == $v and $c.externalRefs[0].referenceLocator == $u
      and any(.relationships[]; .relationshipType == "STATIC_LINK" and .relatedSpdxElement == $c.SPDXID)' \
    "$p" >/dev/null || die "$name is not listed at $version with the purl $purl and a static link: $(jq -c --arg n "$name" '.packages[] | select(.name == $n)' "$p")"
done
expect "$p" "the component count is not the list's" '.packages | length == 6'
# The rebuilt component says so, with its configure options; the others
# are Debian's static archives.
expect "$p" "curl does not say that it is a rebuild with its options" \
  '.packages[] | select(.name == "curl") | (.sourceInfo | startswith("configure ") and contains("'"'"'--disable-ftp'"'"'")) and (.comment | contains("rebuilt"))'
expect "$p" "a component that is not rebuilt says it is" \
  'all(.packages[] | select(.name != "curl" and .name != "orvek-agent"); (.sourceInfo == null) and (.externalRefs[0].referenceLocator | contains("build=") | not))'

# The same entries in another order give the same bytes.
{ grep '^#' "$fixture/components.tsv"; grep -v '^#' "$fixture/components.tsv" | tac; } >"$work/reordered.tsv"
"$sbom" package 1.0.0 linux-amd64 2027-01-01T00:00:00Z "$work/reordered.tsv" | cmp -s - "$p" ||
  die "the SBOM depends on the order of the list's lines"

# The image's: all of the package's, and what the image adds at the
# version fetched, each with what it holds.
"$sbom" image "$p" "$fixture/image-added.tsv" >"$work/image.json"
i=$work/image.json
well_formed "$i"
expect "$i" "the image document does not describe the image" \
  '[.relationships[] | select(.relationshipType == "DESCRIBES")] == [{spdxElementId: "SPDXRef-DOCUMENT", relationshipType: "DESCRIBES", relatedSpdxElement: "SPDXRef-image"}]'
jq -e --slurpfile pkg "$p" '($pkg[0].packages - .packages | length == 0)' "$i" >/dev/null ||
  die "the image SBOM lost or changed an entry of the package's"
expect "$i" "the image does not contain the agent" \
  'any(.relationships[]; . == {spdxElementId: "SPDXRef-image", relationshipType: "CONTAINS", relatedSpdxElement: "SPDXRef-orvek-agent"})'
for row in \
  "libc6|2.36-9+deb12u15|pkg:deb/debian/libc6@2.36-9%2Bdeb12u15?arch=amd64|ld-linux-x86-64.so.2" \
  "bsdutils|1:2.38.1-5+deb12u4|pkg:deb/debian/bsdutils@1%3A2.38.1-5%2Bdeb12u4?arch=amd64|cap_sys_nice=ep" \
  "ca-certificates|20230311|pkg:deb/debian/ca-certificates@20230311?arch=all|148 trusted roots"; do
  IFS='|' read -r name version purl says <<<"$row"
  jq -e --arg n "$name" --arg v "$version" --arg u "$purl" --arg s "$says" '
    (.packages[] | select(.name == $n)) as $c
    | $c.versionInfo == $v and $c.externalRefs[0].referenceLocator == $u and ($c.comment | contains($s))
      and any(.relationships[]; . == {spdxElementId: "SPDXRef-image", relationshipType: "CONTAINS", relatedSpdxElement: $c.SPDXID})' \
    "$i" >/dev/null || die "the image SBOM does not list $name at $version ($purl) with '$says': $(jq -c --arg n "$name" '.packages[] | select(.name == $n)' "$i")"
done
expect "$i" "renice's package does not load the listed C library" \
  'any(.relationships[]; . == {spdxElementId: "SPDXRef-image-deb-bsdutils", relationshipType: "DYNAMIC_LINK", relatedSpdxElement: "SPDXRef-image-deb-libc6"})'

# Lists it refuses, each with its reason.
T=$'\t'
refuse() { # WHAT MODE EXPECTED_MESSAGE LINE
  printf '%s\n' "$4" >"$work/bad.tsv"
  local out
  if [[ $2 == package ]]; then
    out=$("$sbom" package 1.0.0 linux-amd64 2027-01-01T00:00:00Z "$work/bad.tsv" 2>&1) && die "took $1"
  else
    out=$("$sbom" image "$p" "$work/bad.tsv" 2>&1) && die "took $1"
  fi
  [[ $out == *"$3"* ]] || die "refused $1 without saying '$3': $out"
}
refuse "an entry without a version" package "lacks one of" "source=zlib${T}package=zlib1g-dev${T}license=Zlib"
refuse "a cell that is not KEY=VALUE" package "not KEY=VALUE" "source=zlib${T}1.2${T}package=zlib1g-dev${T}license=Zlib"
refuse "an image entry without its note" image "lacks one of" \
  "package=libc6${T}source=glibc${T}version=2.36${T}arch=amd64${T}license=LGPL-2.1-or-later"
refuse "a link to a package the image does not list" image "does not list" \
  "package=bsdutils${T}source=util-linux${T}version=1${T}arch=amd64${T}license=NOASSERTION${T}note=renice${T}links=libc6"
echo "PASS"
