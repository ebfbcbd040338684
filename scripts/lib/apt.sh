# shellcheck shell=bash
# apt helpers, sourced by the scripts that fetch Debian packages:
#
#   machine_apt_sources          the apt source files in use (ORVEK_APT_SOURCES,
#                                files separated by blanks, else this machine's)
#   private_apt DIR ARCH...      writes DIR/apt.conf: an apt configuration of its
#                                own (lists, state, cache, an empty package status)
#                                that reads those sources as binary and source
#                                entries, for the architectures ARCH...; point
#                                APT_CONFIG at it. The system's files are only read.
#   apt_wait COMMAND...          runs an apt-get or dpkg command, waiting while
#                                another process holds the package manager's lock

# The apt source files that a fetch reads: ORVEK_APT_SOURCES (files
# separated by blanks) when set, else this machine's own, one a line.
machine_apt_sources() {
  local f files
  if [[ -n ${ORVEK_APT_SOURCES:-} ]]; then
    read -r -a files <<<"$ORVEK_APT_SOURCES"
    printf '%s\n' "${files[@]}"
    return
  fi
  if grep -Eqs '^[[:space:]]*deb' /etc/apt/sources.list; then echo /etc/apt/sources.list; fi
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] && echo "$f"
  done
  return 0
}

# private_apt DIR ARCH...: a private apt configuration in DIR (kept between
# calls, so that apt-get update fetches only what changed), whose sources
# are the machine's, each binary entry also as a source entry, read for the
# architectures ARCH... (the first is the native one). The package status is
# empty: nothing of the machine's installed packages is taken into account.
private_apt() {
  local dir=$1 first=$2
  shift
  local f n=0 base arches=""
  rm -rf "$dir/sources.list.d"
  mkdir -p "$dir/sources.list.d" "$dir/preferences.d" "$dir/state/lists/partial" "$dir/cache/archives/partial"
  : >"$dir/sources.list"
  while read -r f; do
    [[ -f $f ]] || {
      echo "apt: no apt source file $f" >&2
      return 1
    }
    # Each file keeps a name of its own: two files of the same name in
    # different folders must not overwrite each other.
    base=$((n += 1))-$(basename "$f")
    case $f in
      *.sources)
        # deb822 stanzas: every stanza whose Types hold "deb" is read for
        # binary and source packages alike.
        awk '
          tolower($1) == "types:" {
            deb = 0
            for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1
            if (deb) { print "Types: deb deb-src"; next }
          }
          { print }
        ' "$f" >"$dir/sources.list.d/$base"
        ;;
      *)
        # One-line entries: each "deb" line, and the same as "deb-src".
        sed -n -e 's/^[[:space:]]*deb[[:space:]]/deb /p' -e 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$f" \
          >"$dir/sources.list.d/${base%.*}.list"
        ;;
    esac
  done < <(machine_apt_sources)
  for f in "$@"; do arches+=" \"$f\";"; done
  : >"$dir/status"
  cat >"$dir/apt.conf" <<EOF
Dir::Etc::sourcelist "$dir/sources.list";
Dir::Etc::sourceparts "$dir/sources.list.d";
Dir::Etc::preferences "$dir/preferences";
Dir::Etc::preferencesparts "$dir/preferences.d";
Dir::State "$dir/state";
Dir::State::status "$dir/status";
Dir::Cache "$dir/cache";
APT::Architecture "$first";
APT::Architectures {$arches };
APT::Sandbox::User "root";
Acquire::Languages "none";
Acquire::Retries "2";
Acquire::http::Timeout "30";
EOF
}

# apt_wait COMMAND...: runs COMMAND (an apt-get or dpkg call). While another
# process holds the package manager's lock (a timer's upgrade, another
# install), it says so, tries again every 5 s for up to APT_LOCK_WAIT
# seconds (default 300) from the first refusal, then fails with apt's own
# error. A command that finds the lock taken has done nothing yet, so
# trying it again is safe.
apt_wait() {
  local limit=${APT_LOCK_WAIT:-300} start="" err rc holder said=""
  err=$(mktemp)
  while :; do
    rc=0
    "$@" 2>"$err" || rc=$?
    # The wait counts from the first refusal, so that a command slow to
    # reach the lock on a busy machine still gets its whole wait.
    if ((rc != 0)) && grep -Eq 'Could not get lock|Unable to acquire the dpkg frontend lock|dpkg frontend lock (is|was) locked|Unable to lock' "$err" &&
      { [[ -n $start ]] || start=$SECONDS; } && ((SECONDS - start < limit)); then
      holder=$(sed -nE 's/.*[Hh]eld by process ([0-9]+)( \(([^)]*)\))?.*/process \1 (\3)/p;T;q' "$err")
      holder=${holder:-another process}
      if [[ $holder != "$said" ]]; then
        echo "${APT_WAIT_NAME:-setup}: the package manager is busy (held by $holder); waiting for it, up to $limit s" >&2
        said=$holder
      fi
      sleep 5
      continue
    fi
    cat "$err" >&2
    rm -f "$err"
    return "$rc"
  done
}
