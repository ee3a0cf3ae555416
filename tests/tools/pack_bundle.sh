#!/usr/bin/env bash
# Packs the MEMBERs (names relative to FOLDER) into the gzip tar archive OUT
# in the order scripts/make-update-archive gives a release: each member's
# share/wavenest/MANIFEST and MANIFEST.sig first, then every entry sorted
# by name. Sparse files keep their holes. For the tests and benchmarks that
# change a signed tree after signing.
#   pack_bundle.sh FOLDER OUT MEMBER...
set -euo pipefail
export LC_ALL=C
[[ $# -ge 3 ]] || { echo "usage: $0 FOLDER OUT MEMBER..." >&2; exit 2; }
folder=$1 out=$(realpath -m -- "$2")
shift 2
cd -- "$folder"
{
  for member in "$@"; do
    for f in "$member/share/wavenest/MANIFEST" "$member/share/wavenest/MANIFEST.sig"; do
      if [[ -f $f ]]; then printf '%s\0' "$f"; fi
    done
  done
  find "$@" -print0 | sort -z | { grep -zvE '^[^/]+/share/wavenest/MANIFEST(\.sig)?$' || true; }
} | tar --sparse --format=pax --no-recursion --null -T - -czf "$out"
