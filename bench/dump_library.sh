#!/usr/bin/env bash
# Whole-program benchmark of "ferrun_cli dump-library": 500 small generated clips in 10
# folders, built with --jobs 1, 2 and 8; prints the wall time and files per second of each.
# A last run with /bin/true standing in for ffprobe shows what the program costs without
# ffprobe's own work (walk, MP4 planning, snapshot and JSON).
# Usage: bench/dump_library.sh [path of ferrun_cli]  (default: the Release build of tools/run)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="${1:-$root/build/release/ferrun_cli/ferrun_cli}"
[ -x "$program" ] || { echo "no program at $program (run tools/run first)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
clips=500
folders=10

# One tiny clip (1 s, 320x180, H.264 and AAC), copied under 500 names: ffprobe reads each.
ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=320x180:rate=30:duration=1 \
  -f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 \
  -c:v libx264 -preset ultrafast -c:a aac -shortest -movflags +faststart "$work/seed.mp4"
for ((i = 0; i < clips; i++)); do
  dir="$work/videos/folder $((i % folders))"
  mkdir -p "$dir"
  cp "$work/seed.mp4" "$dir/Bench clip $(printf %04d "$i").mp4"
done
mkdir -p "$work/data/config"
echo '{"schema":1,"library":{"hide_short_clips_under_sec":0}}' > "$work/data/config/settings.json"

echo "dump-library over $clips clips in $folders folders ($(nproc) processors)"
printf '%-6s %10s %12s %8s\n' jobs "wall s" "files/s" items
run() {
  local label=$1
  shift
  local start end items
  start=$(date +%s.%N)
  "$program" dump-library "$@" --data-dir "$work/data" "$work/videos" > "$work/out.json"
  end=$(date +%s.%N)
  items=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["items"]))' "$work/out.json")
  awk -v s="$start" -v e="$end" -v n="$clips" -v j="$label" -v k="$items" \
    'BEGIN { w = e - s; printf "%-6s %10.2f %12.1f %8d\n", j, w, n / w, k }'
}
for jobs in 1 2 8; do run "$jobs" --jobs "$jobs"; done
run "8 (no ffprobe)" --jobs 8 --ffprobe /bin/true

# ffprobe by itself, one file after another with the program's arguments: the floor of
# what --jobs 1 can reach.
sample=100
start=$(date +%s.%N)
for ((i = 0; i < sample; i++)); do
  clip="$work/videos/folder $((i % folders))/Bench clip $(printf %04d "$i").mp4"
  ffprobe -v error -hide_banner -print_format json -show_format -show_streams "$clip" >/dev/null
done
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v n="$sample" \
  'BEGIN { printf "ffprobe alone, one at a time: %.1f ms a file (%.1f files/s)\n", 1000 * (e - s) / n, n / (e - s) }'
