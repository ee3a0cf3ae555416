#!/usr/bin/env bash
# Covers between hosts on the real window: host 1 runs wavenest --no-window
# with two artists, "Alpha Covered" whose file holds a picture (left half
# red, right half green) and "Beta Plain" whose file holds none; host 2 runs
# the window on a display of its own, with no music and the cover grid as
# its view. Host 2's grid shows host 1's artists: Alpha's cell with the
# picture from host 1's file (red left of green), Beta's cell with the
# default cover once its lookup has found nothing. WN_SCREENSHOT_DIR, when
# set, receives the last screenshot as lan-cover-grid.png.
set -u
. "$(dirname "$0")/harness.sh"
. "$(dirname "$0")/../support/window_test.sh"
wn_harness_init
exe=$1
command -v ffmpeg >/dev/null || wn_skip "ffmpeg is not installed"
command -v python3 >/dev/null || wn_skip "python3 is not installed"
command -v pngtopnm >/dev/null || wn_skip "netpbm is not installed"

wn_make_hosts 2
music=$(wn_file music)
mkdir -p "$music"
ffmpeg -nostdin -loglevel error -f lavfi -i "color=c=0xDC1414:s=150x300" \
  -f lavfi -i "color=c=0x14A014:s=150x300" -filter_complex hstack -frames:v 1 "$music/cover.png" ||
  wn_fail "could not make the picture"
song() { wt_song "$@" || wn_fail "could not make $1"; }

# Host 1: the music. No product search answers (a closed port), so a file
# without a picture has no cover.
home1=$(wn_host_home 1)
mkdir -p "$home1/Music" "$home1/.config/wavenest"
song "$home1/Music/alpha.mp3" "Alpha Covered" "Red Green" "$music/cover.png"
song "$home1/Music/beta.mp3" "Beta Plain" "No Picture"
prefs='{"awsEndpoint": "http://127.0.0.1:9", "awsAccessKeyID": "AKIDEXAMPLE",
  "awsSecretAccessKey": "secret", "shouldCheckForUpdates": false'
echo "$prefs}" >"$home1/.config/wavenest/preferences.json"
log1=$(wn_file wavenest1.log)
HOME=$home1 XDG_CONFIG_HOME=$home1/.config XDG_CACHE_HOME=$home1/.cache \
  XDG_DATA_HOME=$home1/.local/share wn_host_spawn 1 "$log1" "$exe" --no-window
wn_wait_instance 1 "$log1" >/dev/null

# Host 2: the window, no music, the cover grid as its stored view.
home2=$(wn_host_home 2)
mkdir -p "$home2/Music" "$home2/.config/wavenest"
echo "$prefs, \"mainWindowViewMode\": 0, \"logLevel\": 1}" >"$home2/.config/wavenest/preferences.json"
log2=$(wn_file window2.log)
wn_spawn_window 2 "$home2" "$log2" /dev/null "$exe"
wn_wait_for_line "$log2" "started with a window" 30 || wn_fail "no window on host 2: $(tail -3 "$log2")"
wn_log "host 2's window runs on ${WN_DISPLAY[2]}"

# The picture's red and green boxes and the default cover's blue label
# pixels beside them in a screenshot.
check=$(dirname "$0")/../support/cover_colours.py

# Beta's lookup must have ended with nothing before its default cover counts.
wn_wait_for_line "$log2" "Caching nil image for storage key beta plain@" 60 ||
  wn_fail "host 2 never finished Beta Plain's lookup: $(grep -i -m5 'cover\|artwork' "$log2")"
shot=$(wn_file host2-grid.png)
result=""
for ((k = 0; k < 60; k++)); do
  if wn_screenshot 2 "$shot"; then
    result=$(pngtopnm "$shot" | python3 "$check")
    read -r rx0 ry0 rx1 ry1 gx0 gy0 gx1 gy1 blue <<<"$result"
    # A picture of at least 100 x 100 drawn, red left of green, and the
    # default cover beside it.
    if ((rx1 - rx0 > 40 && ry1 - ry0 > 80 && gx1 - gx0 > 40 && gx0 > rx1 - 3 && blue > 50)); then
      break
    fi
  fi
  result=""
  sleep 0.5
done
[[ -n "$result" ]] ||
  wn_fail "host 2's grid does not show the picture and the default cover: $(pngtopnm "$shot" | python3 "$check")"
read -r rx0 ry0 rx1 ry1 gx0 gy0 gx1 gy1 blue <<<"$result"
# Both halves are one cover: the same rows, and together about square.
((ry0 - gy0 < 4 && gy0 - ry0 < 4 && ry1 - gy1 < 4 && gy1 - ry1 < 4)) ||
  wn_fail "red and green are not the halves of one cover: $result"
width=$((gx1 - rx0)) height=$((ry1 - ry0))
((width > height - 8 && width < height + 8)) || wn_fail "the cover is not square: $result"
if [[ -n "${WN_SCREENSHOT_DIR:-}" ]]; then
  mkdir -p "$WN_SCREENSHOT_DIR" && cp "$shot" "$WN_SCREENSHOT_DIR/lan-cover-grid.png"
fi
wn_log "host 2's grid shows host 1's embedded picture ($result) and a default cover"
echo PASS
