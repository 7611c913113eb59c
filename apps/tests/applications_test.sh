#!/usr/bin/env bash
# Removo and Hoistel as built, on a private X server, answered through the keyboard the way a
# user would. Every path must end with exit status 0; Hoistel's installer and Removo's uninstall
# script run for real through pkexec, with a system bus of this sandbox, a stand-in installer
# over /usr/sbin and a stand-in script in an overlay of / that Removo sees through chroot.
#
#   applications_test.sh BIN_DIR      (inside testing/sandbox, as root)
set -euo pipefail

bin=$(readlink -f "$1")
[ "${ZANVO_SANDBOX_INNER:-}" = 1 ] || { echo "applications_test: run inside the sandbox" >&2; exit 1; }
if [ -z "${DISPLAY:-}" ]; then
  # The X server writes its compiled keymap into /var/lib/xkb under its display's number, the
  # same in every sandbox: a folder of its own keeps servers in parallel runs apart.
  if [ -d /var/lib/xkb ]; then
    mount -t tmpfs -o mode=0755 zanvo-xkb /var/lib/xkb
  fi
  exec xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" "$0" "$@"
fi

work=$(mktemp -d)
bus_pid=""
cleanup() {
  [ -z "$bus_pid" ] || kill "$bus_pid" 2>/dev/null || true
  [ -z "$bus_pid" ] || wait "$bus_pid" 2>/dev/null || true
}
trap cleanup EXIT
export HOME=$work/home
mkdir -p "$HOME/.zanvo"
flag=$HOME/.zanvo/CocoaUpdateFlagFile

fail() { echo "FAIL: $*" >&2; exit 1; }
# Waits for the visible window whose title matches, gives it the keyboard, and types keys; the
# window's id stays in $pressed.
pressed=""
press() {
  local title=$1 wid
  shift
  wid=$(timeout 20 xdotool search --sync --onlyvisible --name "$title" | head -1) ||
    fail "no window '$title'"
  timeout 20 xdotool windowfocus --sync "$wid" || fail "window '$title' gets no focus"
  xdotool key --clearmodifiers "$@"
  pressed=$wid
}
# Waits until the window last pressed is no longer shown (an alert that was answered).
answered() {
  timeout 20 sh -c "while xdotool search --onlyvisible --name . | grep -qx '$pressed'; do
    sleep 0.05; done" || fail "window $pressed stays after its answer"
}
ended_with_0() {
  local pid=$1 what=$2 status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "$what ended with status $status"
  echo "ok: $what"
}
main_removo='^Uninstall ZANVO Antivirus$'
main_hoistel='^ZANVO Update$'

# Removo: Cancel (focus goes from the first check box to Cancel in two steps).
"$bin/Removo" & pid=$!
press "$main_removo" Tab Tab space
ended_with_0 $pid "Removo cancel"

# Removo: Return uninstalls; the product is not installed here, so the alert says so.
[ ! -e "/Applications/ZANVO Antivirus.app" ] || fail "a real installation is present"
"$bin/Removo" & pid=$!
press "$main_removo" Return
press '^Removo$' Return
ended_with_0 $pid "Removo uninstall without the product"

# Hoistel: Cancel (focus starts on Cancel) leaves the flag file.
"$bin/Hoistel" -pkg /tmp/x.pkg & pid=$!
press "$main_hoistel" space
ended_with_0 $pid "Hoistel cancel"
[ "$(cat "$flag")" = "UpdateStatus = -1" ] || fail "flag file after cancel: $(cat "$flag")"

# Hoistel: no installer on this machine, so the start fails; flag file and alert.
[ ! -e /usr/sbin/installer ] || fail "/usr/sbin/installer exists outside the sandbox's overlay"
rm -f "$flag"
"$bin/Hoistel" -pkg /tmp/x.pkg 2>"$work/log-missing" & pid=$!
press "$main_hoistel" Return
press '^Hoistel$' Return
ended_with_0 $pid "Hoistel update without installer"
[ -f "$flag" ] || fail "no flag file after a failed start"

# The machine with the product installed, for Removo: / as an overlay whose changes stay in this
# sandbox, entered through chroot with the sandbox's own /tmp, /run and /etc. The stand-in
# uninstall script records how it was started.
root=$work/root
mkdir -p "$work/root-upper" "$work/root-work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/root-upper,workdir=$work/root-work" "$root"
mount --rbind /tmp "$root/tmp"
for m in proc sys dev run etc; do mount --rbind "/$m" "$root/$m"; done
script="/Applications/ZANVO Antivirus.app/Contents/Backend/de.zanvo.av/sbin/zvavuninstall.sh"
mkdir -p "$(dirname "$root$script")"
cat > "$root$script" <<STANDIN
#!/bin/sh
{ pwd; id -u; for a in "\$0" "\$@"; do printf '[%s]\n' "\$a"; done; } > "$work/uninstall-record"
exit \$(cat "$work/uninstall-status")
STANDIN
echo 0 > "$work/uninstall-status"

# Removo: the product is installed, but there is no system bus yet, so no authorization service:
# the failure alert, and the script does not run.
chroot "$root" "$bin/Removo" & pid=$!
press "$main_removo" Return
press '^Removo$' Return
ended_with_0 $pid "Removo uninstall without an authorization service"
[ ! -e "$work/uninstall-record" ] || fail "the uninstall script ran without authorization"

# A stand-in installer over /usr/sbin, visible only in this sandbox, and a system bus.
mkdir -p "$work/sbin-upper" "$work/sbin-work"
mount -t overlay overlay \
  -o "lowerdir=/usr/sbin,upperdir=$work/sbin-upper,workdir=$work/sbin-work" /usr/sbin
cat > /usr/sbin/installer <<STANDIN
#!/bin/sh
{ pwd; id -u; for a in "\$@"; do printf '[%s]\n' "\$a"; done; } > "$work/installer-record"
exit \$(cat "$work/installer-status")
STANDIN
chmod 755 /usr/sbin/installer
mkdir -p /run/dbus
dbus-daemon --system --nofork --print-address=3 3>"$work/bus-address" & bus_pid=$!
timeout 10 sh -c "while [ ! -s '$work/bus-address' ]; do sleep 0.05; done" || fail "no system bus"

# Hoistel: the installer runs as root in /tmp with exactly Hoistel's own arguments.
echo 0 > "$work/installer-status"
rm -f "$flag"
"$bin/Hoistel" -pkg "/tmp/new version/Zanvo.pkg" -target / 2>"$work/log-ok" & pid=$!
press "$main_hoistel" Return
press '^Hoistel$' Return
ended_with_0 $pid "Hoistel update"
printf '/tmp\n0\n[-pkg]\n[/tmp/new version/Zanvo.pkg]\n[-target]\n[/]\n' > "$work/expected"
diff "$work/expected" "$work/installer-record" || fail "the installer got other arguments"
grep -q 'components: (' "$work/log-ok" || fail "no components line in the log"
[ -f "$flag" ] || fail "no flag file after the success alert"

# Hoistel: an installer that fails still ends with 0, after its alert, and leaves the flag file.
echo 1 > "$work/installer-status"
rm -f "$flag"
"$bin/Hoistel" -pkg /tmp/x.pkg & pid=$!
press "$main_hoistel" Return
press '^Hoistel$' Return
ended_with_0 $pid "Hoistel update with a failing installer"
[ -f "$flag" ] || fail "no flag file after a failing installer"

# Removo: the first check box chosen, Return uninstalls; the script runs as root in /tmp with
# its path and option, then the success alert comes twice.
chroot "$root" "$bin/Removo" & pid=$!
press "$main_removo" space Return
press '^Removo$' Return
answered
press '^Removo$' Return
ended_with_0 $pid "Removo uninstall"
printf '/tmp\n0\n[%s]\n[--ignore=quarantine]\n' "$script" > "$work/expected"
diff "$work/expected" "$work/uninstall-record" || fail "the uninstall script got other arguments"

# Removo: a script that fails still ends with 0, after its alert.
echo 3 > "$work/uninstall-status"
chroot "$root" "$bin/Removo" & pid=$!
press "$main_removo" Return
press '^Removo$' Return
ended_with_0 $pid "Removo uninstall with a failing script"
