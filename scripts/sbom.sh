#!/usr/bin/env bash
# Writes an SBOM (SPDX 2.3, JSON) on standard output.
#
#   scripts/sbom.sh package VERSION PLATFORM CREATED COMPONENTS
#       the agent's: the program orvek-agent VERSION for PLATFORM (linux-amd64)
#       and each component it links statically
#   scripts/sbom.sh image PACKAGE_SBOM ADDED
#       the image's: what PACKAGE_SBOM lists, and what the image adds
#
# CREATED is the creation time (2027-01-01T00:00:00Z). COMPONENTS and ADDED
# hold one entry a line, as tab-separated KEY=VALUE cells:
#
#   COMPONENTS  source, version, package (the binary package whose static
#               archive is linked), license; configure: the configure
#               options of a component rebuilt from its source package
#               rather than taken from Debian's binary package
#   ADDED       package, source, version, arch, license; note: what the
#               image holds of it; links: a package whose libraries it loads
#
# The entries are sorted, so the output depends on what the lines say, not
# on their order.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib/common.sh
source "$here/lib/common.sh"
log_as sbom

# entries FILE: the lines of FILE as a JSON array of objects, each checked
# for the keys given after FILE.
entries() {
  local file=$1
  shift
  jq -R -s --args '
    [split("\n")[] | select(length > 0 and (startswith("#") | not))
      | [split("\t")[] | capture("^(?<key>[a-z]+)=(?<value>.*)$") // error("not KEY=VALUE: \(.)")]
      | from_entries]
    | . as $all | $ARGS.positional as $need
    | $all | map(. as $e | if all($need[]; ($e[.] // "") != "") then . else
        error("an entry lacks one of \($need | join(", ")): \($e | tojson)") end)
    | sort_by(.source // .package, .package // "")' "$@" <"$file" ||
    die "$file is not a list of entries with ${*}"
}

# A name as SPDX identifiers may hold it.
jq_lib='def spdxid: gsub("[^A-Za-z0-9.-]"; "-");
  def purl($name; $version; $quals):
    "pkg:deb/debian/" + $name + "@" + ($version | @uri)
    + "?" + ($quals | to_entries | sort_by(.key) | map(.key + "=" + (.value | @uri)) | join("&"));'

package_sbom() {
  local version=$1 platform=$2 created=$3 components
  components=$(entries "$4" source version package license)
  jq -n --arg v "$version" --arg p "$platform" --arg c "$created" --argjson comps "$components" "$jq_lib"'
    [$comps[] | {
      SPDXID: ("SPDXRef-deb-" + (.source | spdxid)),
      name: .source, versionInfo: .version, supplier: "Organization: Debian",
      downloadLocation: "NOASSERTION", filesAnalyzed: false,
      licenseDeclared: .license, copyrightText: "NOASSERTION",
      comment: (if .configure then
          "Debian source package, rebuilt from it for this program (not Debian'"'"'s binary "
          + .package + "): only what the configure options in sourceInfo turn on is built"
        else "Debian source package, linked from the static archive of " + .package end),
      externalRefs: [{referenceCategory: "PACKAGE-MANAGER", referenceType: "purl",
        referenceLocator: purl(.source; .version;
          {arch: "source"} + (if .configure then {build: "rebuilt"} else {} end))}]
    } + (if .configure then {sourceInfo: ("configure " + .configure)} else {} end)] as $pkgs
    | {
      spdxVersion: "SPDX-2.3", dataLicense: "CC0-1.0", SPDXID: "SPDXRef-DOCUMENT",
      name: ("orvek-agent-" + $v + "-" + $p),
      documentNamespace: ("urn:orvek-agent:sbom:" + $v + ":" + $p),
      creationInfo: {created: $c, creators: ["Tool: orvek-agent scripts/sbom.sh"]},
      packages: ([{SPDXID: "SPDXRef-orvek-agent", name: "orvek-agent", versionInfo: $v,
        downloadLocation: "NOASSERTION", filesAnalyzed: false,
        licenseDeclared: "NOASSERTION", copyrightText: "NOASSERTION"}] + $pkgs),
      relationships: ([{spdxElementId: "SPDXRef-DOCUMENT", relationshipType: "DESCRIBES",
        relatedSpdxElement: "SPDXRef-orvek-agent"}]
        + [$pkgs[] | {spdxElementId: "SPDXRef-orvek-agent", relationshipType: "STATIC_LINK",
          relatedSpdxElement: .SPDXID}])
    }'
}

image_sbom() {
  local pkg=$1 added
  jq -e '.packages[0].name == "orvek-agent"' "$pkg" >/dev/null 2>&1 || die "$pkg is not the agent's SBOM"
  added=$(entries "$2" package source version arch license note)
  jq --argjson added "$added" "$jq_lib"'
    def ref: "SPDXRef-image-deb-" + (.package | spdxid);
    .packages[0].versionInfo as $v
    | ($added | map(.package)) as $names
    | (([$added[] | .links // empty] - $names) | if length > 0 then
        error("an image entry links \(join(", ")), which the image does not list") else . end) as $_
    | [$added[] | {
        SPDXID: ref, name: .package, versionInfo: .version, supplier: "Organization: Debian",
        downloadLocation: "NOASSERTION", filesAnalyzed: false,
        licenseDeclared: .license, copyrightText: "NOASSERTION",
        sourceInfo: ("Debian binary package " + .package + " of the source package " + .source
          + ", as the archive serves it for " + .arch),
        comment: .note,
        externalRefs: [{referenceCategory: "PACKAGE-MANAGER", referenceType: "purl",
          referenceLocator: purl(.package; .version; {arch: .arch})}]
      }] as $extra
    | .name |= sub("^orvek-agent-"; "orvek-agent-image-")
    | .documentNamespace |= sub(":sbom:"; ":sbom:image:")
    | .packages = ([{SPDXID: "SPDXRef-image", name: "orvek-agent image", versionInfo: $v,
        primaryPackagePurpose: "CONTAINER", downloadLocation: "NOASSERTION", filesAnalyzed: false,
        licenseDeclared: "NOASSERTION", copyrightText: "NOASSERTION"}] + .packages + $extra)
    | .relationships = ([{spdxElementId: "SPDXRef-DOCUMENT", relationshipType: "DESCRIBES",
        relatedSpdxElement: "SPDXRef-image"},
        {spdxElementId: "SPDXRef-image", relationshipType: "CONTAINS", relatedSpdxElement: "SPDXRef-orvek-agent"}]
        + [$added[] | {spdxElementId: "SPDXRef-image", relationshipType: "CONTAINS", relatedSpdxElement: ref}]
        + [.relationships[] | select(.relationshipType != "DESCRIBES")]
        + [$added[] | select(.links) | {spdxElementId: ref, relationshipType: "DYNAMIC_LINK",
            relatedSpdxElement: ({package: .links} | ref)}])' "$pkg"
}

usage="usage: sbom.sh package VERSION PLATFORM CREATED COMPONENTS | sbom.sh image PACKAGE_SBOM ADDED"
case ${1:-} in
  package)
    (($# == 5)) || die "$usage"
    package_sbom "$2" "$3" "$4" "$5"
    ;;
  image)
    (($# == 3)) || die "$usage"
    image_sbom "$2" "$3"
    ;;
  *) die "$usage" ;;
esac
