# Helpers of the tests that run the real program with its window; sourced.
#   wt_need TOOL...
#       ends the test as skipped (status 77) when a tool is not installed
#   wt_on_own_display MARK SCRIPT ARGS...
#       runs SCRIPT ARGS again on a virtual display of its own (xvfb-run,
#       1024x720, no TCP, no Wayland, Qt's own platform choice) unless the
#       variable named MARK is set, which marks that second run
#   wt_song FILE ARTIST ALBUM [PICTURE]
#       a silent one-second MP3 so tagged (title "Song", track 1), with the
#       image PICTURE embedded as its front cover when given
#   wt_ask LOG FD COMMAND...
#       one command (words joined by tabs) to the window driver
#       (WAVENEST_WINDOW_CONTROL=stdin) that reads file descriptor FD and
#       answers in LOG; prints the answer's JSON, status 1 when none came
#       within 10 s

wt_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || {
      echo "SKIPPED: $tool is not installed"
      exit 77
    }
  done
}

wt_on_own_display() {
  local mark=$1
  shift
  [[ -n "${!mark:-}" ]] && return 0
  exec env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY "$mark=1" \
    xvfb-run -a -s "-screen 0 1024x720x24 -nolisten tcp" "$@"
}

wt_song() {
  local picture=()
  [[ -n ${4:-} ]] && picture=(-i "$4" -map 0:a -map 1:v -c:v copy
    -metadata:s:v title="Album cover" -metadata:s:v comment="Cover (front)")
  ffmpeg -nostdin -loglevel error -f lavfi -t 1 -i anullsrc=r=22050:cl=mono "${picture[@]}" \
    -q:a 9 -metadata artist="$2" -metadata album="$3" -metadata title="Song" -metadata track=1 \
    -id3v2_version 3 "$1"
}

wt_ask() {
  local log=$1 fd=$2
  shift 2
  local IFS=$'\t' before k line
  before=$(grep -c '^window-control: ' "$log")
  echo "$*" >&"$fd"
  for ((k = 0; k < 100; k++)); do
    line=$(grep '^window-control: ' "$log" | sed -n "$((before + 1))p")
    [[ -n "$line" ]] && break
    sleep 0.1
  done
  [[ -n "$line" ]] || return 1
  echo "${line#window-control: }"
}
