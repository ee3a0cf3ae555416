#!/usr/bin/env bash
# Three hosts, each running the real window on a virtual display of its own:
# host 1 ("Host One") holds an album of three tones, host 2 ("Living Room")
# holds one other song and offers its speaker, its audio captured; host 3
# ("Host Three") shares its library but does not offer its speaker.
# Host 1's window is driven through its standard input (the window's test
# driver, WAVENEST_WINDOW_CONTROL=stdin), which works the widgets as the
# user's input does: choosing in the speaker pop-up, selecting in the view
# shown, clicking the play button.
#   - host 1's window leaves its start page for the column browser of the
#     merged library (its own album and host 2's song);
#   - its speaker menu lists its own library, selected, and host 2, never
#     host 3 (which host 1 has seen);
#   - choosing host 2 and playing the album from the window: host 2's
#     capture holds the 440 Hz tone, host 1's window shows the title,
#     "artist - album", a position that advances and the pause image.
# Screenshots of each host's display are kept in WN_SCREENSHOT_DIR (default:
# lan-screenshots/window-hosts beside the program).
set -u
. "$(dirname "$0")/harness.sh"
. "$(dirname "$0")/../support/window_test.sh"
wn_harness_init
exe=$1
shots=${WN_SCREENSHOT_DIR:-$(cd "$(dirname "$exe")" && pwd)/lan-screenshots/window-hosts}
command -v curl >/dev/null || wn_skip "curl is not installed"
command -v Xvfb >/dev/null || wn_skip "Xvfb is not installed"
command -v xwd >/dev/null && command -v xwdtopnm >/dev/null || wn_skip "xwd or netpbm is not installed"

fixtures=$(wn_file fixtures)
wn_play_fixtures "$fixtures" 30
capture=$(wn_file capture.raw)
: >"$capture"

wn_make_hosts 3
declare -A LOG ID DB NAME OFFERED
NAME=([1]="Host One" [2]="Living Room" [3]="Host Three")
OFFERED=([1]=true [2]=true [3]=false)
for i in 1 2 3; do
  home=$(wn_host_home "$i")
  mkdir -p "$home/Music" "$home/.config/wavenest"
  # The column browser is the view shown; the updater asks nothing.
  printf '{"logLevel": 1, "isAvailableAsSpeaker": %s, "libraryName": "%s", "mainWindowViewMode": 1, "shouldCheckForUpdates": false}\n' \
    "${OFFERED[$i]}" "${NAME[$i]}" >"$home/.config/wavenest/preferences.json"
done
cp "$fixtures/tone-440.mp3" "$fixtures/tone-660.m4a" "$fixtures/tone-880.mp3" \
  "$(wn_host_home 1)/Music/"
cp "$fixtures/two-tone.mp3" "$(wn_host_home 2)/Music/"

# Host 1's window reads its commands from a FIFO held open by this script.
fifo=$(wn_file window1.in)
mkfifo "$fifo"
exec 7<>"$fifo"
for i in 1 2 3; do
  LOG[$i]=$(wn_file "wavenest$i.log")
  out=$(wn_file "capture$i.raw")
  ((i == 2)) && out=$capture
  if ((i == 1)); then
    # (A background command's input is /dev/null unless it redirects it.)
    WAVENEST_WINDOW_CONTROL=stdin wn_spawn_window 1 "$(wn_host_home 1)" "${LOG[1]}" "$out" \
      sh -c 'exec "$0" <&7' "$exe"
  else
    wn_spawn_window "$i" "$(wn_host_home "$i")" "${LOG[$i]}" "$out" "$exe"
  fi
done
for i in 1 2 3; do
  wn_wait_instance "$i" "${LOG[$i]}"
  ID[$i]=$WN_SERVICE_ID DB[$i]=$WN_DB_PORT
  grep -q "started with a window" "${LOG[$i]}" || wn_fail "host $i runs without a window"
done

mkdir -p "$shots"
# shoot NAME: every host's display as NAME-hostN.png.
shoot() {
  local i
  for i in 1 2 3; do
    wn_screenshot "$i" "$shots/$1-host$i.png" || wn_fail "no screenshot of host $i"
  done
}

# ask COMMAND...: one command to host 1's window; prints its answer (JSON).
ask() { wt_ask "${LOG[1]}" 7 "$@" || wn_fail "host 1's window did not answer '$*'"; }
# field JSON EXPR: a Python expression over the answer `s`.
field() { python3 -c 'import json, sys; s = json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
# speakers JSON: "title[*]" of every menu entry after the header, * selected.
speakers() { field "$1" '", ".join(e["title"] + ("*" if e["selected"] else "") for e in s["speakers"][1:])'; }
# wait_window EXPR [SECONDS]: host 1's window state satisfies EXPR.
wait_window() {
  local k state
  for ((k = 0; k < ${2:-30} * 5; k++)); do
    state=$(ask state)
    [[ "$(field "$state" "$1")" == True ]] && return 0
    sleep 0.2
  done
  wn_fail "host 1's window never showed $1: $state"
}

# The start page gives way to the browser once the own speaker is there;
# the status line counts host 2's song too.
wait_window 's["page"] == "browserPage" and s["status"] == "4 songs from one artist"' 60
wn_log "host 1's window shows the column browser of the merged library"

# Host 1 has seen host 3's control service, yet does not list it.
wn_wait_for_line "${LOG[1]}" "control service appeared: ${ID[3]}" 30 ||
  wn_fail "host 1 never saw host 3's control service"
wait_window 's["speakers"][0] == {"title": "Speakers:", "enabled": False, "selected": False}'
state=$(ask state)
[[ "$(speakers "$state")" == "Host One*, Living Room" ]] ||
  wn_fail "host 1's speaker menu is '$(speakers "$state")'"
wn_log "host 1's speaker menu: $(speakers "$state") (host 3 not offered)"
shoot start

# Host 2 must know host 1's songs before it can play them.
for ((k = 0; k < 120; k++)); do
  (($(wn_merge_revs 2 "${DB[2]}" | grep -c .) == 4)) && break
  sleep 0.5
done
(($(wn_merge_revs 2 "${DB[2]}" | grep -c .) == 4)) || wn_fail "host 2 never held host 1's songs"

answer=$(ask select-speaker "Living Room")
[[ "$(field "$answer" 's.get("ok")')" == True ]] || wn_fail "choosing host 2: $answer"
# Host 2's first record: idle, so the play button plays the selection.
wait_window '[e["title"] for e in s["speakers"] if e["selected"]] == ["Living Room"] and s["playPauseButton"] == {"image": "Play.png", "enabled": True}'
answer=$(ask select "Tone Artist" "Tone Album")
[[ "$(field "$answer" 's["selection"]["album"].lower()')" == "tone album" ]] ||
  wn_fail "selecting the album: $answer"
answer=$(ask click playPauseButton)
[[ "$(field "$answer" 's.get("ok")')" == True ]] || wn_fail "the play button: $answer"

wait_window 's["title"] == "A440" and s["artistAndAlbum"] == "Tone Artist - Tone Album" and s["playPauseButton"]["image"] == "Pause.png"'
shoot playing
read -r f rms <<<"$(wn_capture_level "$capture")"
((f > 430 && f < 450 && rms > 0)) || wn_fail "host 2 played $f Hz (level $rms) for A440"
wn_log "host 2 plays host 1's A440 ($f Hz captured) chosen in host 1's window"

# seconds TEXT: the position of "m:ss / m:ss".
seconds() { awk -F'[: /]+' '{print $1 * 60 + $2}' <<<"$1"; }
first=$(field "$(ask state)" 's["timeInfo"]')
[[ "$first" =~ ^0:[0-9]{2}\ /\ 0:30$ ]] || wn_fail "host 1's window shows the time '$first'"
wait_window "int(s['timeInfo'].split(':')[0]) * 60 + int(s['timeInfo'].split(':')[1].split(' ')[0]) >= $(($(seconds "$first") + 2))" 15
state=$(ask state)
wn_log "host 1's window: '$(field "$state" 's["title"]')', '$(field "$state" 's["artistAndAlbum"]')', '$first' then '$(field "$state" 's["timeInfo"]')', $(field "$state" 's["playPauseButton"]["image"]')"
wn_log "screenshots in $shots"
echo PASS
