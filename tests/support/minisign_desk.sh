#!/usr/bin/env bash
# minisign_desk.sh start|stop|serve DESK: signs for the Windows test programs
# with this machine's minisign. Under Wine a test cannot run a host program
# and wait for it, so it leaves jobs in DESK and reads the answers back.
#
# A job is NAME.data (the bytes) and then NAME.job, whose first line is
# "keygen KEY" or "sign KEY LEGACY(0|1)" and whose rest is the trusted
# comment. The answer is NAME.out (the public key or signature text) or
# NAME.err (minisign's complaint), each whole when it appears.
set -u
cmd=$1 desk=$2

serve() {
  local owner=$1 job name head op key legacy comment
  # A read with a time-out on a pipe nobody writes waits without a process.
  local nap
  exec {nap}<> <(:)
  while [[ $owner == 0 ]] || kill -0 "$owner" 2>/dev/null; do
    local served=0
    for job in "$desk"/*.job; do
      [[ -e $job ]] || continue
      served=1
      name=${job%.job}
      IFS= read -r head <"$job"
      comment=$(tail -n +2 "$job")
      read -r op key legacy <<<"$head"
      case $op in
        keygen) minisign -G -W -f -p "$desk/$key.pub" -s "$desk/$key.sec" >"$name.log" 2>&1 &&
                  cp "$desk/$key.pub" "$name.tmp" ;;
        sign) rm -f "$name.data.minisig"
              minisign -S $([[ $legacy == 1 ]] && echo -l) -W -s "$desk/$key.sec" -m "$name.data" \
                -x "$name.data.minisig" -t "$comment" >"$name.log" 2>&1 &&
                mv "$name.data.minisig" "$name.tmp" ;;
        *) echo "unknown job: $head" >"$name.log"; false ;;
      esac
      if [[ $? == 0 ]]; then mv "$name.tmp" "$name.out"; else mv "$name.log" "$name.err"; fi
      rm -f "$job" "$name.data" "$name.log"
    done
    [[ $served == 1 ]] || read -r -t 0.01 -u "$nap" || true
  done
}

case $cmd in
  # The desk lives as long as the ctest that started it, even when its
  # clean-up never runs.
  start)
    rm -rf "$desk" && mkdir -p "$desk" || exit 1
    command -v minisign >/dev/null || { echo "minisign is not installed"; exit 1; }
    nohup "$0" serve "$desk" "$PPID" </dev/null >/dev/null 2>&1 &
    echo $! >"$desk/pid" ;;
  serve) serve "${3:-0}" ;;
  stop)
    [[ -f $desk/pid ]] && kill "$(cat "$desk/pid")" 2>/dev/null
    rm -rf "$desk" ;;
  *) echo "usage: $0 start|stop|serve DESK" >&2; exit 2 ;;
esac
