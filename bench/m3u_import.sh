#!/usr/bin/env bash
# M3U import of lists from 1,000 to 50,000 entries into a library of 50,000 tracks, through
# kestu-invoke: the command's own time (--time) as the window waits for it, and the process from
# start to exit. The export of the same playlist is the anchor in the same run: both are one pass
# over the list, so the import should stay within a small multiple of it at every size, and both
# should grow by about four times per step.
#
#     KESTU_INVOKE_BIN=build/release/bin/kestu-invoke bench/m3u_import.sh [SIZES...]
#
# KESTU_INVOKE_BEFORE (another build's kestu-invoke) is timed beside it on the same lists, up to
# KESTU_BEFORE_MAX entries (default 16000).
set -euo pipefail
invoke=${KESTU_INVOKE_BIN:?set KESTU_INVOKE_BIN to kestu-invoke}
before=${KESTU_INVOKE_BEFORE:-}
before_max=${KESTU_BEFORE_MAX:-16000}
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(1000 4000 16000 50000)
largest=0
for n in "${sizes[@]}"; do ((n > largest)) && largest=$n; done

work=$(mktemp -d /tmp/kestu-bench-m3u-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The library: the schema as Kestu makes it, then the tracks written in one statement.
make_library() {  # data-dir kestu-invoke
  mkdir -p "$1"
  "$2" --data-dir "$1" library_get_track_count >/dev/null 2>&1
  sqlite3 "$1/library.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $largest)
INSERT INTO tracks (path, title, artist, duration_ms, sample_rate, bit_depth, channels, codec,
                    file_size, library_id, modified_at)
SELECT printf('/music/Artist %04d/Album %d/%02d Track %d.flac', i / 50, i / 10, i % 10, i),
       'Track ' || i, 'Artist ' || (i / 50), 215000, 44100, 16, 2, 'FLAC', 30000000, 1,
       1600000000
FROM n;
SQL
}

run() {  # label kestu-invoke data-dir n
  local label=$1 bin=$2 data=$3 n=$4 out
  out=$("$bin" --data-dir "$data" --time playlist_import_m3u "{\"m3uPath\":\"$work/list-$n.m3u\"}" 2>&1)
  local import_time id
  import_time=$(sed -n 's/^time playlist_import_m3u //p' <<<"$out")
  id=$(grep -o '"playlist_id":[0-9]*' <<<"$out" | cut -d: -f2)
  grep -q "\"tracks_added\":$n," <<<"$out" || { echo "$label $n: not every entry was added: $out" >&2; exit 1; }
  out=$("$bin" --data-dir "$data" --time playlist_export_m3u \
    "{\"playlistId\":$id,\"outputPath\":\"$work/out.m3u\",\"relativePaths\":false}" 2>&1)
  local export_time
  export_time=$(sed -n 's/^time playlist_export_m3u //p' <<<"$out")
  printf '%-8s %6d entries  import %9.3f s  export (anchor) %7.3f s  ratio %6.1f\n' \
    "$label" "$n" "$import_time" "$export_time" "$(echo "$import_time / $export_time" | bc -l)"
}

make_library "$work/after" "$invoke"
[[ -n "$before" ]] && make_library "$work/before" "$before"
for n in "${sizes[@]}"; do
  {
    echo "#EXTM3U"
    sqlite3 "$work/after/library.db" \
      "SELECT '#EXTINF:215,' || artist || ' - ' || title || char(10) || path FROM tracks ORDER BY id LIMIT $n"
  } >"$work/list-$n.m3u"
done
for n in "${sizes[@]}"; do
  run now "$invoke" "$work/after" "$n"
  if [[ -n "$before" ]] && ((n <= before_max)); then
    run before "$before" "$work/before" "$n"
  fi
done
