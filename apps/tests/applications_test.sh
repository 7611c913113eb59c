#!/usr/bin/env bash
# Removo and Hoistel as built, on a private X server, answered through the keyboard the way a
# user would, on a copy of the machine with the privileged helper installed (installed_root.sh).
# Every path must end with exit status 0 and show its alert's title and text; Hoistel's installer
# and Removo's uninstall script run for real through pkexec, with a system bus of this sandbox
# and stand-ins at the product's paths.
#
#   applications_test.sh BIN_DIR PLUGIN_DIR      (inside testing/sandbox, as root)
set -euo pipefail

bin=$(readlink -f "$1")
plugins=$(readlink -f "$2")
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
# Every alert's title and text, as the applications show them, land in $alerts.
alerts=$work/alerts
export QT_PLUGIN_PATH=$plugins QT_QPA_GENERIC_PLUGINS="zanvoalertprobe:$alerts"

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
# Waits for the application's end, which must be status 0 after exactly these alerts (title,
# text, title, text, ...), in order.
ended_with_0() {
  local pid=$1 what=$2 status=0
  shift 2
  # An application still showing an alert that was not expected is ended, and fails.
  timeout 20 tail --pid="$pid" -s 0.05 -f /dev/null || kill -9 "$pid"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "$what ended with status $status"
  if [ $# -gt 0 ]; then printf '%s\n' "$@"; fi > "$work/expected-alerts"
  touch "$alerts"
  diff "$work/expected-alerts" "$alerts" || fail "$what showed other alerts"
  rm -f "$alerts"
  echo "ok: $what"
}

main_removo='^Uninstall ZANVO Antivirus$'
main_hoistel='^ZANVO Update$'
cannot_run="Error: -60031 - The specified program could not be executed."
# A display no X server serves here: Qt, given it, would end before any window.
no_display=:$((${DISPLAY#:} + 1))

# Removo: Cancel (focus goes from the first check box to Cancel in two steps).
"$bin/Removo" & pid=$!
press "$main_removo" Tab Tab space
ended_with_0 $pid "Removo cancel"

# Removo: Return uninstalls; the product is not installed here, so the alert says so.
[ ! -e "/Applications/ZANVO Antivirus.app" ] || fail "a real installation is present"
"$bin/Removo" & pid=$!
press "$main_removo" Return
press '^Removo$' Return
ended_with_0 $pid "Removo uninstall without the product" \
  "Uninstallation failed" "ZANVO Antivirus is not installed."

# Hoistel: Cancel (focus starts on Cancel) leaves the flag file.
"$bin/Hoistel" -pkg /tmp/x.pkg & pid=$!
press "$main_hoistel" space
ended_with_0 $pid "Hoistel cancel"
[ "$(cat "$flag")" = "UpdateStatus = -1" ] || fail "flag file after cancel: $(cat "$flag")"

# Hoistel: no installer on this machine, so the start fails; flag file and alert. Qt takes no
# option of the installer's.
[ ! -e /usr/sbin/installer ] || fail "/usr/sbin/installer exists in the copy of the machine"
rm -f "$flag"
"$bin/Hoistel" -pkg /tmp/x.pkg -display "$no_display" & pid=$!
press "$main_hoistel" Return
press '^Hoistel$' Return
ended_with_0 $pid "Hoistel update without installer" "Upgrade failed" "$cannot_run"
[ -f "$flag" ] || fail "no flag file after a failed start"

# The product installed: a stand-in uninstall script and installer that record how they were
# started.
script="/Applications/ZANVO Antivirus.app/Contents/Backend/de.zanvo.av/sbin/zvavuninstall.sh"
mkdir -p "$(dirname "$script")"
cat > "$script" <<STANDIN
#!/bin/sh
{ pwd; id -u; for a in "\$0" "\$@"; do printf '[%s]\n' "\$a"; done; } > "$work/uninstall-record"
exit \$(cat "$work/uninstall-status")
STANDIN
echo 0 > "$work/uninstall-status"
cat > /usr/sbin/installer <<STANDIN
#!/bin/sh
{ pwd; id -u; for a in "\$@"; do printf '[%s]\n' "\$a"; done; } > "$work/installer-record"
{ umask; grep '^SigIgn:' /proc/\$\$/status; } > "$work/installer-state"
exit \$(cat "$work/installer-status")
STANDIN
chmod 755 /usr/sbin/installer

# Removo: there is no system bus yet, so no authorization service: the failure alert, and the
# script does not run.
"$bin/Removo" & pid=$!
press "$main_removo" Return
press '^Removo$' Return
ended_with_0 $pid "Removo uninstall without an authorization service" \
  "Uninstallation Failed" "Error: -60002 - The authorization reference is invalid."
[ ! -e "$work/uninstall-record" ] || fail "the uninstall script ran without authorization"

mkdir -p /run/dbus
dbus-daemon --system --nofork --print-address=3 3>"$work/bus-address" & bus_pid=$!
timeout 10 sh -c "while [ ! -s '$work/bus-address' ]; do sleep 0.05; done" || fail "no system bus"

# Hoistel: the installer runs as root in /tmp with exactly Hoistel's own arguments, byte for
# byte, also those that look like Qt's options (which would rename, mirror or move the window)
# and one that is not UTF-8.
echo 0 > "$work/installer-status"
rm -f "$flag"
own=(-pkg "/tmp/new version/Zanvo.pkg" -target / -qwindowtitle Renamed -reverse
  -platform offscreen -display "$no_display" -style fusion $'bad\xff\xfe')
"$bin/Hoistel" "${own[@]}" 2>"$work/log-ok" & pid=$!
press "$main_hoistel" Return
press '^Hoistel$' Return
ended_with_0 $pid "Hoistel update" \
  "Upgrade completed successfully" "The ZANVO product has been successfully upgraded."
{ printf '/tmp\n0\n'; printf '[%s]\n' "${own[@]}"; } > "$work/expected"
cmp "$work/expected" "$work/installer-record" || fail "the installer got other arguments"
grep -q 'components: (' "$work/log-ok" || fail "no components line in the log"
grep -qF '"bad\Ufffd\Ufffd"' "$work/log-ok" || fail "the log shows the last argument otherwise"
[ -f "$flag" ] || fail "no flag file after the success alert"

# Hoistel: an installer that fails still ends with 0, after its alert, and leaves the flag file.
echo 1 > "$work/installer-status"
rm -f "$flag"
"$bin/Hoistel" -pkg /tmp/x.pkg & pid=$!
press "$main_hoistel" Return
press '^Hoistel$' Return
ended_with_0 $pid "Hoistel update with a failing installer" "Upgrade failed" "Error: 1"
[ -f "$flag" ] || fail "no flag file after a failing installer"

# Hoistel: an installer that the system cannot execute (no interpreter line) is not started.
mv /usr/sbin/installer "$work/installer"
echo 'echo no interpreter line' > /usr/sbin/installer
chmod 755 /usr/sbin/installer
"$bin/Hoistel" -pkg /tmp/x.pkg & pid=$!
press "$main_hoistel" Return
press '^Hoistel$' Return
ended_with_0 $pid "Hoistel update with an installer that cannot run" "Upgrade failed" "$cannot_run"
mv "$work/installer" /usr/sbin/installer

# Removo: the first check box chosen, Return uninstalls; the script runs as root in /tmp with
# its path and option, then the success alert comes twice.
"$bin/Removo" & pid=$!
press "$main_removo" space Return
press '^Removo$' Return
answered
press '^Removo$' Return
done_text="ZANVO Antivirus has been successfully uninstalled."
ended_with_0 $pid "Removo uninstall" \
  "Uninstallation done" "$done_text" "Uninstallation done" "$done_text"
printf '/tmp\n0\n[%s]\n[--ignore=quarantine]\n' "$script" > "$work/expected"
diff "$work/expected" "$work/uninstall-record" || fail "the uninstall script got other arguments"

# Removo: a script that fails still ends with 0, after its alert.
echo 3 > "$work/uninstall-status"
"$bin/Removo" & pid=$!
press "$main_removo" Return
press '^Removo$' Return
ended_with_0 $pid "Removo uninstall with a failing script" "Uninstallation Failed" "Error: 3"

# A careless or hostile caller: SIGCHLD (children reaped unasked), SIGTERM, SIGHUP and SIGINT
# ignored, umask 000. The tools' statuses still count, and the tool starts with umask 022 and
# nothing ignored.
careless() {
  (umask 000 && exec perl -e '$SIG{$_} = "IGNORE" for qw(CHLD TERM HUP INT); exec @ARGV or die' \
    -- "$@")
}
careless "$bin/Removo" & pid=$!
press "$main_removo" Return
press '^Removo$' Return
ended_with_0 $pid "Removo uninstall with a failing script, SIGCHLD ignored" \
  "Uninstallation Failed" "Error: 3"
rm -f "$work/installer-state"
careless "$bin/Hoistel" -pkg /tmp/x.pkg & pid=$!
press "$main_hoistel" Return
press '^Hoistel$' Return
ended_with_0 $pid "Hoistel update with a failing installer, SIGCHLD ignored" "Upgrade failed" "Error: 1"
printf '0022\nSigIgn:\t0000000000000000\n' > "$work/expected"
diff "$work/expected" "$work/installer-state" || fail "the installer inherited the caller's state"

# A dismissed request (pkexec's status 126) is still told apart under that caller.
mv /usr/bin/pkexec "$work/pkexec"
printf '#!/bin/sh\nexit 126\n' > /usr/bin/pkexec
chmod 755 /usr/bin/pkexec
careless "$bin/Hoistel" -pkg /tmp/x.pkg & pid=$!
press "$main_hoistel" Return
press '^Hoistel$' Return
ended_with_0 $pid "Hoistel update dismissed, SIGCHLD ignored" \
  "Upgrade failed" "Error: -60006 - The authorization was cancelled."
mv "$work/pkexec" /usr/bin/pkexec

# Removo: the uninstall script runs as root only where no one but root could replace it or any
# folder or link on its way.
sbin=$(dirname "$script")
cp -p "$script" "$work/standin"
echo 0 > "$work/uninstall-status"
for placement in "its folder nobody's" "the script nobody's" "its folder writable by root's group" \
  "its folder's ACL lets nobody write" "its folder a link into nobody's folder"; do
  rm -rf /Applications "$work/uninstall-record"
  mkdir -p "$sbin"
  cp -p "$work/standin" "$script"
  case $placement in
    "its folder nobody's") chown nobody "$sbin" ;;
    "the script nobody's") chown nobody "$script" ;;
    "its folder writable by root's group") chmod 775 "$sbin" ;;
    "its folder's ACL lets nobody write") setfacl -m u:nobody:rwx "$sbin" ;;
    "its folder a link into nobody's folder")
      mkdir /Applications/nobody
      chown nobody /Applications/nobody
      mv "$sbin" /Applications/nobody/sbin
      ln -s /Applications/nobody/sbin "$sbin"
      ;;
  esac
  "$bin/Removo" & pid=$!
  press "$main_removo" Return
  press '^Removo$' Return
  ended_with_0 $pid "Removo uninstall, $placement" "Uninstallation Failed" "$cannot_run"
  [ ! -e "$work/uninstall-record" ] || fail "the uninstall script ran where $placement"
done

# Hoistel started with arguments just within the system's limit, which pkexec's few more exceed:
# the start fails for want of room, not of authorization. The limit is found with a program
# started the same way (the same length of path, arguments and environment).
ln -s "$bin/Hoistel" "$work/H"
cp /usr/bin/true "$work/P"
chunk=$(head -c 100000 /dev/zero | tr '\0' a)
fill=()
while "$work/P" "${fill[@]}" "$chunk" 2>/dev/null; do fill+=("$chunk"); done
low=0 high=${#chunk}
while [ $((high - low)) -gt 1 ]; do
  mid=$(((low + high) / 2))
  if "$work/P" "${fill[@]}" "${chunk:0:mid}" 2>/dev/null; then low=$mid; else high=$mid; fi
done
fill+=("${chunk:0:low}")
"$work/H" "${fill[@]}" 2>/dev/null & pid=$!
press "$main_hoistel" Return
press '^Hoistel$' Return
ended_with_0 $pid "Hoistel update with arguments at the system's limit" "Upgrade failed" "$cannot_run"
