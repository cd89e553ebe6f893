#!/usr/bin/env bash
# Runs a test binary against a private session bus, so that no test ever touches the user's keyring.
#   keyring    a bus with gnome-keyring's Secret Service, unlocked without a prompt
#   empty-bus  a bus on which no Secret Service runs
#   no-bus     no session bus at all
# Usage: with-secret-service.sh MODE BINARY [ARGS...]
set -euo pipefail
mode="$1"; shift

dir="$(mktemp -d "${TMPDIR:-/tmp}/lumeno-keyring-XXXXXX")"
chmod 700 "$dir"
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/home" "$dir/run"
chmod 700 "$dir/run"
export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run" XDG_DATA_HOME="$dir/home/.local/share"
# A display would let a locked keyring wait for a password prompt.
unset DISPLAY WAYLAND_DISPLAY

cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

# A test that skipped itself here did not get the environment it was run for.
run() {
  "$@" 2>&1 | tee "$dir/output"
  if grep -q '^\[  SKIPPED \]' "$dir/output"; then
    echo "with-secret-service.sh: tests skipped in mode $mode" >&2
    return 1
  fi
}

case "$mode" in
keyring)
  # gnome-keyring leaves with the bus, when dbus-run-session ends.
  LUMENO_TEST_SECRET_SERVICE=keyring run dbus-run-session --config-file="$dir/bus.conf" -- bash -c '
    set -euo pipefail
    printf "%s" "lumeno-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$@"' inner "$@"
  ;;
empty-bus)
  LUMENO_TEST_SECRET_SERVICE=none run dbus-run-session --config-file="$dir/bus.conf" -- "$@"
  ;;
no-bus)
  LUMENO_TEST_SECRET_SERVICE=none DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/no-such-bus" run "$@"
  ;;
*)
  echo "unknown mode: $mode" >&2
  exit 2
  ;;
esac
