#!/usr/bin/env bash
# The Windows program as a user runs it, under wine: usage errors, an
# argument that is not ASCII, the fingerprint, and the install command into
# the per-user program folder of wine's prefix. Run by CTest in the Windows
# build, which gives the environment.
#
#   exe_test.sh WINE64 KESTROVA_EXE
set -euo pipefail
wine=$1
exe=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-exe-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# Runs the program with its output capped (an endless writer cannot fill the
# disk) and a deadline; sets status, out and err (CRLF made LF).
run() {
  local env_args=()
  while [ "$1" != "--" ]; do env_args+=("$1"); shift; done
  shift
  # Standard output goes through a pipe, so its capping process has ended
  # when the pipeline has; bash's wait covers only the last process
  # substitution, so a second one for it could still be writing below.
  set +e
  { env "${env_args[@]}" timeout 60 "$wine" "$@" </dev/null 2>&3 |
      head -c 1048576 >"$work/out"; } 3> >(head -c 1048576 >"$work/err")
  status=${PIPESTATUS[0]}
  set -e
  wait $!  # for the capping process of standard error
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}

# A first argument that is no command: the usage text, status 2.
run -- "$exe" nope
[ "$status" -eq 2 ] || fail "nope: status $status, want 2"
grep -q '^kestrova login --api ' <<<"$err" || fail "nope: no usage text on standard error: $err"
[ -z "$out" ] || fail "nope: standard output not empty: $out"

# A flag name outside ASCII comes through the wide command line as UTF-8.
run LC_ALL=C.UTF-8 -- "$exe" login -tökén x
[ "$status" -eq 2 ] || fail "login -tökén: status $status, want 2"
grep -qF 'flag provided but not defined: -tökén' <<<"$err" ||
  fail "login -tökén: the flag's name is not shown as given: $err"

# fingerprint measures this machine through the Windows facilities: the
# processor count, temporary files and loopback TCP.
run -- "$exe" fingerprint
[ "$status" -eq 0 ] || fail "fingerprint: status $status: $err"
python3 -c '
import json, sys
r = json.loads(sys.argv[1])
assert isinstance(r, dict), "not an object"
assert r["cpuCores"] >= 1, "cpuCores %r" % r["cpuCores"]
assert r["loopbackRps"] > 0, "loopbackRps %r" % r["loopbackRps"]
' "$out" || fail "fingerprint: not the record wanted: $out"

# install copies the program into %LOCALAPPDATA%\Kestrova and says how to go
# on. Wine sets LOCALAPPDATA itself, to a folder in its prefix, whatever the
# caller gave; the program's folder is found from that value.
run -- cmd.exe /c echo %LOCALAPPDATA%
local_win=$out
case "$local_win" in
  [Cc]:\\*) ;;
  *) echo "no LOCALAPPDATA on drive C: under wine: '$local_win'" >&2; exit 1 ;;
esac
local_dir=${WINEPREFIX:?}/drive_c/$(printf '%s' "${local_win:3}" | tr '\\' /)
rm -rf "$local_dir/Kestrova"
trap 'rm -rf "$work" "$local_dir/Kestrova"' EXIT
run -- "$exe" install
installed=$local_dir/Kestrova/kestrova.exe
[ "$status" -eq 0 ] || fail "install: status $status: $err"
want_first="Installed $local_win\\Kestrova\\kestrova.exe"
[ "$(head -n 1 <<<"$out")" = "$want_first" ] || fail "install: first line '$(head -n 1 <<<"$out")', want '$want_first'"
[ "$(wc -l <<<"$out")" -eq 3 ] || fail "install: want three lines, got: $out"
cmp -s "$exe" "$installed" || fail "install: the installed copy differs from the program"

# The installed copy installing itself changes nothing and says nothing.
before=$(stat -c '%Y %s' "$installed")
run -- "$installed" install
[ "$status" -eq 0 ] || fail "install from the installed copy: status $status: $err"
[ -z "$out$err" ] || fail "install from the installed copy printed: $out$err"
[ "$(stat -c '%Y %s' "$installed")" = "$before" ] || fail "install from the installed copy changed it"

[ "$failures" -eq 0 ] || exit 1
echo "all cases passed"
