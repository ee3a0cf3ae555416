#!/usr/bin/env bash
# The whole update of an installed wavenest, from outside. Version 0.1.0
# (1), installed into a temporary prefix, checks a loopback feed without a
# window, downloads a signed 0.2.0 (2) archive made by
# scripts/make-update-archive, installs it and relaunches as 0.2.0; the old
# tree and the private download folder are gone. Then a table of refusals,
# each of which must leave the prefix exactly as it was (same bytes, same
# inodes) with the program still running. As root, in a private mount
# namespace: a full disk during staging (a small tmpfs), the install mode
# run directly as the administrator's authorisation would, and an
# unprivileged user whose prefix is root's, with a stand-in pkexec that
# records the argument vector it was given.
#   updater_install.sh <cmake> <build folder> <test-key wavenest> <source tree> <test key>
set -u
cmake_command=$1
build=$2
program=$3
source_tree=$4
key=$5

# As root, the rest runs in a mount namespace of its own, so its mounts
# (tmpfs, the pkexec stand-in) are seen by nobody else.
if [ "$(id -u)" -eq 0 ] && [ -z "${WN_UPDATE_TEST_NS:-}" ]; then
  if WN_UPDATE_TEST_NS=1 unshare -m --propagation private true 2>/dev/null; then
    WN_UPDATE_TEST_NS=1 exec unshare -m --propagation private "$0" "$@"
  fi
fi

T=$(mktemp -d)
chmod 755 "$T"
server=
apps=()
cleanup() {
  for pid in "${apps[@]}"; do kill -9 "$pid" 2>/dev/null; done
  [ -n "$server" ] && kill "$server" 2>/dev/null
  wait 2>/dev/null
  [ -n "${WN_UPDATE_TEST_NS:-}" ] && umount -R "$T/small" "$T/ovl" 2>/dev/null
  rm -rf "$T"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && [ -f "$log" ] && tail -40 "$log"; exit 1; }

wait_for_line() {  # file text seconds
  local i
  for i in $(seq $(($3 * 10))); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Every entry of a tree with kind, mode, owner, size and inode, and every
# file's SHA-256: equal fingerprints mean the very same tree.
fingerprint() {
  (cd "$1" && find . -printf '%P %y %m %U %s %i\n' | LC_ALL=C sort &&
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum)
}

# ---- Version 1, installed -------------------------------------------------
P=$T/opt/wavenest
"$cmake_command" --install "$build" --prefix "$P" >/dev/null || fail "cmake --install"
cp -- "$program" "$P/bin/wavenest" || fail "copy the test-key program"
info=$P/share/wavenest/resources/Info.plist
grep -q '<string>0.1.0</string>' "$info" || fail "the installed version is not 0.1.0"
grep -A1 CFBundleVersion "$info" | grep -q '<string>1</string>' || fail "the installed build is not 1"

# ---- Update archives --------------------------------------------------------
W=$T/www
mkdir -p "$W" "$T/work"
make_release() {  # version build folder [small]
  rm -rf "$3"
  cp -R -- "$P" "$3"
  # Archives that are refused never run their program: a small one keeps
  # them quick to pack.
  [ -n "${4:-}" ] && printf '#!/bin/sh\nexit 0\n' >"$3/bin/wavenest"
  python3 - "$3/share/wavenest/resources/Info.plist" "$1" "$2" <<'EOF' || fail "Info.plist of $1"
import plistlib, sys
path, version, build = sys.argv[1:]
with open(path, "rb") as f:
    info = plistlib.load(f)
info["CFBundleShortVersionString"], info["CFBundleVersion"] = version, build
with open(path, "wb") as f:
    plistlib.dump(info, f)
EOF
  echo "$1" >"$3/share/wavenest/resources/NEW_BUILD_MARKER"
}
pack() {  # prefix key out
  "$source_tree/scripts/make-update-archive" "$1" "$2" "$3" http://127.0.0.1:9/ >/dev/null ||
    fail "packing $3"
}
make_release 0.2.0 2 "$T/work/v2"
pack "$T/work/v2" "$key" "$W/Wavenest-0.2.0.tar.gz"
make_release 0.3.0 3 "$T/work/v3"
pack "$T/work/v3" "$key" "$W/Wavenest-0.3.0.tar.gz"
make_release 0.3.0 3 "$T/work/v3small" small
pack "$T/work/v3small" "$key" "$W/small-0.3.0.tar.gz"
# Variants of a signed tree, changed after signing and packed again.
mkdir -p "$T/work/signed"
tar -C "$T/work/signed" -xzf "$W/small-0.3.0.tar.gz" || fail "unpacking the release"
S=$T/work/signed/Wavenest
variant() {  # name command...
  local name=$1
  shift
  rm -rf "$T/work/variant" && mkdir -p "$T/work/variant" && cp -a "$S" "$T/work/variant/"
  (cd "$T/work/variant/Wavenest" && eval "$*") || fail "making $name"
  "$source_tree/tests/tools/pack_bundle.sh" "$T/work/variant" "$W/$name.tar.gz" Wavenest ||
    fail "packing $name"
}
variant changed 'printf x >>share/wavenest/resources/NEW_BUILD_MARKER'
variant added 'printf x >bin/helper'
variant missing 'rm share/wavenest/resources/NEW_BUILD_MARKER'
variant badsig 'python3 -c "import sys; p=sys.argv[1]; b=bytearray(open(p,\"rb\").read()); b[5]^=1; open(p,\"wb\").write(b)" share/wavenest/MANIFEST.sig'
# The signed release with 40 extra files of 1 GiB, a hole but for the last
# byte: a small archive whose entries must be refused unread.
rm -rf "$T/work/variant" && mkdir -p "$T/work/variant" && cp -a "$S" "$T/work/variant/"
for i in $(seq 40); do
  f=$T/work/variant/Wavenest/bin/sparse-$i
  truncate -s $(((1 << 30) - 1)) "$f" && printf x >>"$f"
done
"$source_tree/tests/tools/pack_bundle.sh" "$T/work/variant" "$W/sparse.tar.gz" Wavenest ||
  fail "making the sparse archive"
openssl genpkey -algorithm ed25519 -out "$T/work/other.pem" 2>/dev/null
pack "$T/work/v3small" "$T/work/other.pem" "$W/otherkey.tar.gz"
make_release 0.0.9 1 "$T/work/old" small
pack "$T/work/old" "$key" "$W/older.tar.gz"
# Hostile entries, written with python3's tarfile.
python3 - "$S" "$W" "$T/canary-abs" <<'EOF' || fail "making the hostile archives"
import io, os, sys, tarfile
signed, www, absolute = sys.argv[1], sys.argv[2], sys.argv[3]
manifest = ("share/wavenest/MANIFEST", "share/wavenest/MANIFEST.sig")
def make(name, extra):
    # The signed manifest first, as a release has it.
    with tarfile.open(os.path.join(www, name + ".tar.gz"), "w:gz") as tar:
        for path in manifest:
            tar.add(os.path.join(signed, path), arcname="Wavenest/" + path)
        tar.add(signed, arcname="Wavenest",
                filter=lambda info: None if info.name[len("Wavenest/"):] in manifest else info)
        extra(tar)
def data(tar, name, payload=b"x", mode=0o644):
    info = tarfile.TarInfo(name)
    info.size, info.mode = len(payload), mode
    tar.addfile(info, io.BytesIO(payload))
def special(tar, name, kind, target=""):
    info = tarfile.TarInfo(name)
    info.type, info.linkname = kind, target
    tar.addfile(info)
make("dotdot", lambda t: data(t, "../canary"))
make("absolute", lambda t: data(t, absolute))
make("symlink", lambda t: special(t, "Wavenest/share/etc", tarfile.SYMTYPE, "/etc"))
make("device", lambda t: special(t, "Wavenest/share/null", tarfile.CHRTYPE))
make("fifo", lambda t: special(t, "Wavenest/share/fifo", tarfile.FIFOTYPE))
make("setuid", lambda t: data(t, "Wavenest/bin/su", b"x", 0o4755))
EOF

server_log=$T/server.log
python3 -u "$source_tree/tests/program/update_server.py" "$W" >"$server_log" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$server_log" | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || fail "the update server did not start"
base=http://127.0.0.1:$port

feed() {  # name version build link
  cat >"$W/feed-$1.xml" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<feed><AppName>Wavenest</AppName><Releases><Release>
  <Version>$2</Version><BundleVersion>$3</BundleVersion>
  <Date>2026-11-01 12:00:00 +0000</Date><IsBeta>NO</IsBeta>
  <DownloadLink>$4</DownloadLink><Changes><![CDATA[<p>New build</p>]]></Changes>
</Release></Releases></feed>
EOF
}

# start <name> <prefix>: the installed program without a window, its own
# home and temporary folder, fetching updates in the background.
start() {
  local home=$T/home-$1
  mkdir -p "$home/.config/wavenest" "$home/tmp"
  printf '{"shouldCheckForUpdates": true, "updaterDownloadInBackground": true, "updateURL": "%s"}\n' \
    "$base/feed-$1.xml" >"$home/.config/wavenest/preferences.json"
  [ -n "${run_as:-}" ] && chown -R 65534:65534 "$home"
  log=$T/log-$1
  env -u WAVENEST_RESOURCES HOME="$home" XDG_CONFIG_HOME="$home/.config" \
    XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" TMPDIR="$home/tmp" \
    ${run_as:-} "$2/bin/wavenest" --no-window 2>"$log" &
  app=$!
  apps+=("$app")
}

gone() {  # pid: ended (a zombie that nobody reaps counts as ended)
  ! kill -0 "$1" 2>/dev/null || [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = Z ]
}
stop() {  # pid
  kill -TERM "$1" 2>/dev/null
  for _ in $(seq 100); do
    gone "$1" && return 0
    sleep 0.05
  done
  fail "pid $1 still runs 5 s after SIGTERM"
}

# ---- The update -------------------------------------------------------------
feed happy 0.2.0 2 "$base/Wavenest-0.2.0.tar.gz"
old_inode=$(stat -c %i "$P")
start happy "$P"
wait_for_line "$log" "Wavenest 0.1.0 (1) started without a window" 20 || fail "version 1 did not start"
wait_for_line "$log" "through helper " 60 || fail "no relaunch"
helper=$(sed -n 's/.*will relaunch .* through helper \([0-9]*\).*/\1/p' "$log" | head -1)
grep -qF "will relaunch $P/bin/wavenest through helper $helper" "$log" || fail "relaunch line"
apps+=("$helper")
wait "$app"
rc=$?
[ $rc -eq 0 ] || fail "version 1 ended with status $rc"
wait_for_line "$log" "Wavenest 0.2.0 (2) started without a window" 30 || fail "version 2 did not start"
[ "$(readlink "/proc/$helper/exe")" = "$P/bin/wavenest" ] || fail "pid $helper is not $P/bin/wavenest"
[ "$(stat -c %i "$P")" != "$old_inode" ] || fail "the prefix was not swapped"
[ -f "$P/share/wavenest/resources/NEW_BUILD_MARKER" ] || fail "no marker of version 2"
grep -q '<string>0.2.0</string>' "$info" || fail "Info.plist does not say 0.2.0"
[ -z "$(ls -A "$T/home-happy/tmp/HalvorixDownloads-$(id -u)")" ] || fail "the download folder is left"
ls -A "$T/opt" | grep -q '^\.wavenest\.update-' && fail "a staging folder is left"
[ "$(ls -A "$T/opt")" = wavenest ] || fail "the old tree is left: $(ls -A "$T/opt")"
[ "$(grep -c 'GET /Wavenest-0.2.0.tar.gz' "$server_log")" -eq 1 ] || fail "not one archive request"
stop "$helper"
echo "update: $(grep -F 'installed Wavenest' "$log" | sed 's/^.*\] //')"

# ---- Refusals -----------------------------------------------------------------
# Version 2 is installed now; the refusals offer build 3.
before=$(fingerprint "$P")
refusal() {  # name link expected
  feed "$1" 0.3.0 3 "$2"
  start "$1" "$P"
  wait_for_line "$log" "$3" 60 || fail "$1: no line \"$3\""
  sleep 0.3
  kill -0 "$app" 2>/dev/null || fail "$1: the program ended"
  grep -q "through helper" "$log" && fail "$1: a relaunch"
  [ "$(fingerprint "$P")" = "$before" ] || fail "$1: the prefix changed"
  ls -A "$T/opt" | grep -q '^\.wavenest\.update-' && fail "$1: a staging folder is left"
  [ -z "$(ls -A "$T/home-$1/tmp/HalvorixDownloads-$(id -u)")" ] || fail "$1: the download folder is left"
  [ -z "$(find "$T" -name 'canary*')" ] || fail "$1: a canary was written: $(find "$T" -name 'canary*')"
  stop "$app"
  echo "$1: $(grep -F -- "$3" "$log" | head -1 | sed 's/^.*\] //')"
}
refusal "signed-by-another-key" "$base/otherkey.tar.gz" "ERROR could not extract the update: the manifest is not signed with the update key"
refusal "bad-signature" "$base/badsig.tar.gz" "ERROR could not extract the update: the manifest is not signed with the update key"
refusal "file-changed" "$base/changed.tar.gz" "ERROR could not extract the update: \"share/wavenest/resources/NEW_BUILD_MARKER\" differs from the signed contents"
refusal "file-added" "$base/added.tar.gz" "ERROR could not extract the update: \"bin/helper\" is not signed"
refusal "sparse-files" "$base/sparse.tar.gz" "ERROR could not extract the update: \"bin/sparse-"
refusal "file-missing" "$base/missing.tar.gz" "ERROR the extracted update was refused: \"share/wavenest/resources/NEW_BUILD_MARKER\" is missing"
refusal "older-build" "$base/older.tar.gz" "ERROR the extracted update was refused: build 1 is not newer than the running build 2"
refusal "dotdot" "$base/dotdot.tar.gz" "ERROR could not extract the update: a name with an empty, \".\" or \"..\" component"
refusal "absolute" "$base/absolute.tar.gz" "ERROR could not extract the update: an absolute name"
refusal "symlink" "$base/symlink.tar.gz" "ERROR could not extract the update: a link \"Wavenest/share/etc\""
refusal "device" "$base/device.tar.gz" "ERROR could not extract the update: \"Wavenest/share/null\" is neither a file nor a folder"
refusal "fifo" "$base/fifo.tar.gz" "ERROR could not extract the update: \"Wavenest/share/fifo\" is neither a file nor a folder"
refusal "setuid" "$base/setuid.tar.gz" "ERROR could not extract the update: a setuid, setgid or sticky mode"
refusal "truncated" "$base/cut/Wavenest-0.2.0.tar.gz" "ERROR download:didFailWithError: "
refusal "not-found" "$base/gone.tar.gz" "ERROR download:didFailWithError: the server answered with status 404"

if [ -z "${WN_UPDATE_TEST_NS:-}" ]; then
  echo "SKIPPED (needs root): full disk, install mode, unprivileged user with pkexec"
  exit 0
fi

# ---- Full disk during staging ---------------------------------------------------
mkdir -p "$T/small"
size=$(du -sb "$P" | cut -f1)
mount -t tmpfs -o size=$((size + 2 * 1024 * 1024)) tmpfs "$T/small" || fail "cannot mount a tmpfs"
cp -a -- "$P" "$T/small/wavenest"
PS=$T/small/wavenest
small_before=$(fingerprint "$PS")
feed full 0.3.0 3 "$base/Wavenest-0.3.0.tar.gz"
start full "$PS"
wait_for_line "$log" "ERROR in installAndRestart: could not replace $PS: " 60 || fail "full disk: no refusal"
sleep 0.3
kill -0 "$app" 2>/dev/null || fail "full disk: the program ended"
[ "$(fingerprint "$PS")" = "$small_before" ] || fail "full disk: the prefix changed"
[ "$(ls -A "$T/small")" = wavenest ] || fail "full disk: left on the tmpfs: $(ls -A "$T/small")"
stop "$app"
echo "full-disk: $(grep -F 'could not replace' "$log" | sed 's/^.*\] //')"

# ---- The install mode, as the administrator's authorisation runs it ----------------
R=$T/root-opt/wavenest
mkdir -p "$T/root-opt"
cp -a -- "$P" "$R"
mkdir -p "$T/work/v3x" && tar -C "$T/work/v3x" -xzf "$W/Wavenest-0.3.0.tar.gz"
odd="$T/work/-odd dir;\$(touch canary-cmd)'\""
mkdir -p "$odd" && cp -a "$T/work/v3x/Wavenest" "$odd/"
printf x >>"$odd/Wavenest/bin/wavenest"
root_before=$(fingerprint "$R")
cd "$T/work" || fail "cd"
"$R/bin/wavenest" --install-update "$odd/Wavenest" 2>"$T/log-mode" && fail "install mode: a changed bundle was installed"
[ "$(fingerprint "$R")" = "$root_before" ] || fail "install mode: the prefix changed on refusal"
rm -rf "$odd/Wavenest" && cp -a "$T/work/v3x/Wavenest" "$odd/"
chown -R 65534:65534 "$odd"
"$R/bin/wavenest" --install-update "$odd/Wavenest" 2>>"$T/log-mode" || fail "install mode: $(cat "$T/log-mode")"
grep -q '<string>0.3.0</string>' "$R/share/wavenest/resources/Info.plist" || fail "install mode: not 0.3.0"
[ -z "$(find "$R" ! -user 0)" ] || fail "install mode: entries not owned by root"
[ ! -e "$T/work/canary-cmd" ] || fail "install mode: a path was run as a command"
echo "install-mode: a changed bundle refused, the signed one installed and owned by root"

# ---- An unprivileged user, a root-owned prefix, a stand-in pkexec ------------------
# An update in the background that this user may not install is dropped
# with a log line: no authorisation is asked for (pkexec is not started).
cp -a -- "$P" "$T/root-opt/wavenest2"
PR=$T/root-opt/wavenest2
pr_before=$(fingerprint "$PR")
mkdir -p "$T/ovl"
mount -t tmpfs tmpfs "$T/ovl" || fail "cannot mount a tmpfs for the overlay"
mkdir -p "$T/ovl/upper" "$T/ovl/work"
# A folder that the unprivileged user may write, so that a started stand-in
# always leaves its record.
mkdir -m 1777 "$T/record"
record=$T/record/pkexec
cat >"$T/ovl/upper/pkexec" <<EOF
#!/bin/sh
# Stand-in for pkexec: records what it was given and who started it, then
# answers as pkexec does when the user dismisses the dialog.
for a in "\$0" "\$@"; do printf '%s\n' "\$a"; done >"$record"
cat /proc/\$PPID/comm >"$record.parent"
exit 126
EOF
chmod 755 "$T/ovl/upper/pkexec"
mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$T/ovl/upper,workdir=$T/ovl/work" /usr/bin ||
  fail "cannot put the stand-in pkexec in place"
feed nobody 0.3.0 3 "$base/Wavenest-0.3.0.tar.gz"
mkdir -p "$T/home-nobody/tmp"
chown -R 65534:65534 "$T/home-nobody"
run_as="setpriv --reuid=65534 --regid=65534 --clear-groups --"
start nobody "$PR"
run_as=
wait_for_line "$log" "updater: $PR is not writable by this user; the update in the background is abandoned" 60 ||
  fail "unprivileged: the update in the background was not dropped"
sleep 0.3
kill -0 "$app" 2>/dev/null || fail "unprivileged: the program ended"
[ ! -e "$record" ] || fail "unprivileged: pkexec was started: $(cat "$record")"
[ "$(fingerprint "$PR")" = "$pr_before" ] || fail "unprivileged: the prefix changed"
[ -z "$(ls -A "$T/home-nobody/tmp/HalvorixDownloads-65534")" ] || fail "unprivileged: the download folder is left"
stop "$app"
echo "unprivileged: $(grep -F 'is not writable by this user' "$log" | sed 's/^.*\] //') (no pkexec)"
