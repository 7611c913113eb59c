# Shared by the stand-in tools: where their settings live and how they are read and written.
# shellcheck shell=bash

MACOS_TOOLS_STATE=${ZANVO_MACOS_TOOLS_STATE:-/etc/zanvo-test/macos-tools.cfg}
ABSENT=@absent

# setting KEY DEFAULT: the value of the last "KEY=" line of the settings file, else DEFAULT.
setting() {
  local value
  if [ -r "$MACOS_TOOLS_STATE" ] &&
    value=$(awk -v k="$1" 'index($0, k "=") == 1 { v = substr($0, length(k) + 2); f = 1 }
                             END { if (!f) exit 1; print v }' "$MACOS_TOOLS_STATE"); then
    printf '%s' "$value"
  else
    printf '%s' "$2"
  fi
}

# store KEY VALUE: replaces every "KEY=" line of the settings file by one new line.
store() {
  local dir tmp
  dir=$(dirname "$MACOS_TOOLS_STATE")
  mkdir -p "$dir"
  tmp=$(mktemp "$dir/.macos-tools.XXXXXX")
  if [ -e "$MACOS_TOOLS_STATE" ]; then
    awk -v k="$1" 'index($0, k "=") != 1' "$MACOS_TOOLS_STATE" > "$tmp"
  fi
  printf '%s=%s\n' "$1" "$2" >> "$tmp"
  chmod 0644 "$tmp"
  mv -f "$tmp" "$MACOS_TOOLS_STATE"
}

# forced_exit TOOL: when "TOOL.exit=N" is set, the tool prints nothing and ends with N.
forced_exit() {
  local status
  status=$(setting "$1.exit" "")
  if [ -n "$status" ]; then
    exit "$status"
  fi
}

xml_escape() {
  local s=$1
  s=${s//&/&amp;}
  s=${s//</&lt;}
  s=${s//>/&gt;}
  printf '%s' "$s"
}
