#!/usr/bin/env bash
# How long a hostile but signed update holds the program: an installed
# wavenest (no window, automatic updates) is offered a genuine signed
# release with N extra files of 1 GiB that are a hole but for their last
# byte (a small archive).
# Measured from the log line "downloaded" on:
#   refusal  - until the update is refused (any "ERROR" line of the updater)
#   sigterm  - SIGTERM sent D seconds after "downloaded" (a second run),
#              until the process has ended
# Run it against two builds (e.g. main's and a branch's) to compare.
#   bench/updater_sparse_archive.sh <build folder> <test-key wavenest> <test key PEM> [N] [D]
# The build folder gives `cmake --install`; the program must trust the key.
set -u
key=$3
count=${4:-40}
delay=${5:-3}
source "$(dirname "$0")/updater_bench.sh"
bench_setup "$1" "$2"

# The release: build 2 of the same tree, signed, then N sparse files added.
cp -R -- "$P" "$T/work/v2"
python3 - "$T/work/v2/share/wavenest/resources/Info.plist" <<'PLIST' || fail "Info.plist"
import plistlib, sys
with open(sys.argv[1], "rb") as f:
    info = plistlib.load(f)
info["CFBundleShortVersionString"], info["CFBundleVersion"] = "0.2.0", "2"
with open(sys.argv[1], "wb") as f:
    plistlib.dump(info, f)
PLIST
"$source_tree/scripts/make-update-archive" "$T/work/v2" "$key" "$T/work/signed.tar.gz" \
  http://127.0.0.1:9/ >/dev/null || fail "packing"
mkdir -p "$T/work/x" && tar -C "$T/work/x" -xzf "$T/work/signed.tar.gz" || fail "unpacking"
# A hole and one last byte each, so that an extraction that skips the hole
# still makes the file 1 GiB long.
for i in $(seq "$count"); do
  f=$T/work/x/Wavenest/bin/sparse-$i
  truncate -s $(((1 << 30) - 1)) "$f" && printf x >>"$f"
done
"$source_tree/tests/tools/pack_bundle.sh" "$T/work/x" "$T/www/sparse.tar.gz" Wavenest || fail "tar"

bench_serve
bench_offer sparse.tar.gz

bench_start refusal
bench_wait_refusal
echo "refusal: $(echo "$t1 - $t0" | bc) s  ($(grep -m1 -oE 'ERROR .*' "$log"))"
bench_stop

bench_start sigterm
sleep "$delay"
t1=$(now)
kill -TERM "$app"
wait "$app"
t2=$(now)
app=
echo "sigterm: ended $(echo "$t2 - $t1" | bc) s after SIGTERM sent ${delay} s after the download"
echo "archive: $(stat -c %s "$T/www/sparse.tar.gz") bytes, $count sparse files of 1 GiB"
