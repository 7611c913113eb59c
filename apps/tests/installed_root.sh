#!/usr/bin/env bash
# Runs a command on this machine as if the project were installed: in a copy of / whose changes
# stay in this sandbox, with the privileged helper and its polkit action installed from the build
# by `cmake --install`, where the applications look for them. The sandbox's own /etc, /run, /tmp
# and /var/log, and the machine's /proc, /sys and /dev are shared with the copy.
#
#   installed_root.sh BUILD_DIR COMMAND [ARG...]      (inside testing/sandbox, as root)
set -euo pipefail

[ "${ZANVO_SANDBOX_INNER:-}" = 1 ] || { echo "installed_root: run inside the sandbox" >&2; exit 1; }
build=$(readlink -f "$1")
shift
layer=$(mktemp -d)
root=$layer/root
# The copy's / takes the upper folder's mode, which must not follow the caller's umask.
mkdir -m 0755 "$layer/upper"
mkdir "$layer/work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$root"
for m in proc sys dev run etc tmp var/log; do mount --rbind "/$m" "$root/$m"; done
DESTDIR=$root cmake --install "$build" --component privileged_exec >/dev/null
exec chroot "$root" env -C "$PWD" "$@"
