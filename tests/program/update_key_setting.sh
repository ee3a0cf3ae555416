#!/usr/bin/env bash
# The build setting WAVENEST_UPDATE_PUBLIC_KEY as the build reads it: a tiny
# program made with the same CMake code is configured and built without the
# setting (no key), with a key (the key, in lower case), with the setting
# taken away again (no key), and configured with keys that are refused (not
# 64 hex digits, the tests' published key, every degenerate key listed in
# refused-update-keys.txt: points of small order, non-canonical encodings).
#   update_key_setting.sh <cmake> <source tree> <C++ compiler>
set -u
cmake_command=$1
source_tree=$2
compiler=$3
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

probe() {  # expected [cmake arguments...]
  local expected=$1
  shift
  "$cmake_command" -S "$source_tree/tests/program/update_key_probe" -B "$T/build" \
    -DCMAKE_CXX_COMPILER="$compiler" -DWN_SOURCE_TREE="$source_tree" "$@" >"$T/log" 2>&1 ||
    { cat "$T/log"; fail "configure $*"; }
  "$cmake_command" --build "$T/build" >>"$T/log" 2>&1 || { cat "$T/log"; fail "build $*"; }
  local got
  got=$("$T/build/update_key_probe")
  [ "$got" = "$expected" ] || fail "with \"$*\" the program has the key \"$got\", not \"$expected\""
  echo "ok: ${*:-no setting} -> $got"
}
refused() {  # expected message, key
  if "$cmake_command" -S "$source_tree/tests/program/update_key_probe" -B "$T/refused" \
    -DCMAKE_CXX_COMPILER="$compiler" -DWN_SOURCE_TREE="$source_tree" \
    -DWAVENEST_UPDATE_PUBLIC_KEY="$2" >"$T/log" 2>&1; then
    fail "the key \"$2\" was accepted"
  fi
  # CMake wraps its messages at spaces.
  tr -s ' \n' '  ' <"$T/log" | grep -qF -- "$1" || { cat "$T/log"; fail "no message \"$1\" for \"$2\""; }
  echo "ok: refused \"$2\""
}

key=$(printf 'AB%.0s' $(seq 32))
probe none
probe "$(printf 'ab%.0s' $(seq 32))" -DWAVENEST_UPDATE_PUBLIC_KEY="$key"
probe none -DWAVENEST_UPDATE_PUBLIC_KEY=
refused "must be 64 hex digits" "${key}00"
refused "must be 64 hex digits" "${key:2}zz"
refused "the tests' published key" "$(cat "$source_tree/tests/program/update-test-key.pub")"
count=0
while read -r refusedKey kind _; do
  case $kind in
    small-order) refused "$refusedKey is refused: it is a point of small order" "$refusedKey" ;;
    non-canonical) refused "$refusedKey is refused: it is not a canonical point encoding" "$refusedKey" ;;
    *) fail "unknown kind \"$kind\" in refused-update-keys.txt" ;;
  esac
  count=$((count + 1))
done < <(grep -v '^#' "$source_tree/tests/program/refused-update-keys.txt")
[ "$count" -gt 0 ] || fail "no keys read from refused-update-keys.txt"
# Beside them: y = p - 2, below p and of no small order, is a key.
near=ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f
probe "$near" -DWAVENEST_UPDATE_PUBLIC_KEY="$(echo "$near" | tr a-f A-F)"
