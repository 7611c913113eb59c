#!/usr/bin/env bash
# The copy of the machine that installed_root.sh makes, under an installer's umask of 000 and of
# 077: every folder from / to the helper and to its polkit action is root's and 0755, the helper
# 0755 and the action 0644, and user nobody reaches the helper.
#
#   installed_modes_test.sh BUILD_DIR HELPER_PATH POLICY_PATH      (inside testing/sandbox, as root)
set -euo pipefail

here=$(dirname "$(readlink -f "$0")")
build=$1 helper=$2 policy=$3
status=0
for mask in 000 077; do
  listing=$(umask "$mask" && "$here/installed_root.sh" "$build" sh -c '
    for file in "$@"; do
      path=$file
      while :; do
        stat -c "%a %U %n" "$path"
        [ "$path" = / ] && break
        path=$(dirname "$path")
      done
    done
    setpriv --reuid=nobody --regid=nogroup --clear-groups test -x "$1" && echo "nobody reaches it"
  ' sh "$helper" "$policy" | sort -u) || true
  expected=$({
    for file in "$helper" "$policy"; do
      path=$(dirname "$file")
      while :; do
        echo "755 root $path"
        [ "$path" = / ] && break
        path=$(dirname "$path")
      done
    done
    echo "755 root $helper"
    echo "644 root $policy"
    echo "nobody reaches it"
  } | sort -u)
  if [ "$listing" != "$expected" ]; then
    echo "FAIL: under umask $mask:" >&2
    diff <(echo "$expected") <(echo "$listing") >&2 || true
    status=1
  else
    echo "ok: umask $mask"
  fi
done
exit $status
