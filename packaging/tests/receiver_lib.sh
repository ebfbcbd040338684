# shellcheck shell=bash
# The heartbeat receiver as the package and system tests start it: with
# --port 0 it takes a port of the kernel's choice and names it on standard
# error as "listening PORT". Sourced, not run.

# receiver_port ERR PID: prints the port that the receiver of PID named in
# its standard error ERR, once it has. Fails when the receiver ends first,
# or after a minute, a bound that only ends a wait that would hang (an
# emulated receiver on a busy machine may take seconds to start).
receiver_port() {
  local err=$1 pid=$2 port i
  for ((i = 0; i < 1200; i++)); do
    # The receiver may not have opened its log yet: a failed read is not
    # the end of the wait.
    port=$(sed -n 's/^listening //p' "$err" 2>/dev/null || true)
    if [[ -n $port ]]; then
      echo "$port"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
