#!/usr/bin/env bash
# bench/drivers/lib/results.sh: a rerun replaces only its own rows, writers
# at once lose none, and a driver's goal lines become rows with their verdict.
set -euo pipefail
lib=$(cd "$(dirname "$0")/../drivers/lib" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export VOSSIK_BENCH_RESULTS=$work/RESULTS.md TMPDIR=$work
fail() { echo "FAIL: $*"; cat "$VOSSIK_BENCH_RESULTS"; exit 1; }
row() { grep -F "| $1 |" "$VOSSIK_BENCH_RESULTS" || true; }
rows() { grep -c '^| [^m-]' "$VOSSIK_BENCH_RESULTS" || true; }

bash "$lib/results.sh" row "a: first" "<= 10 ms" "4 ms" yes
bash "$lib/results.sh" row "b: second" "<= 1 s" "2 s" no
bash "$lib/results.sh" row "a: first" "<= 10 ms" "12 ms" no
[ "$(rows)" = 2 ] || fail "two measures, $(rows) rows"
row "a: first" | grep -q '| 12 ms | no |' || fail "the rerun did not replace its row"
row "b: second" | grep -q '| 2 s | no |' || fail "another measure's row changed"
row "a: first" | grep -qE '\| [0-9]+ \| [0-9.?]+ \|$' || fail "no cores and load"

# Writers at once: every row lands, and the table is whole.
for i in $(seq 1 16); do bash "$lib/results.sh" row "c: writer $i" "x" "$i" yes & done
wait
[ "$(rows)" = 18 ] || fail "16 writers at once left $(rows) rows of 18"
[ "$(grep -c '^| measure |' "$VOSSIK_BENCH_RESULTS")" = 1 ] || fail "the header is not once"
ls "$work" | grep -q '^\.RESULTS' && fail "a temporary file was left"

# Goal lines as the drivers print them.
printf '%s\n' \
  'vossik doctor on the corpus                 1234.5 ms   goal <=   2000 ms   ratio 0.62' \
  'cold index x4 / x1: 4.50 (goal <= 4.40, NOT met)' \
  'pipelined ping lines: 80000 lines/s (goal >= 50000: 1.60x of the goal)' \
  'a | b: 3 ms (goal <= 5 ms, ratio 0.60)' \
  '16 MiB line: peak grew by 32 MiB (goal: the line plus one copy, 1.00x of the goal); resident 19 MiB' \
  'cold/floor ratio = 1.80 (goal <= 1.20)' \
  'peak RSS 993 MB (goal < 1500 MB); every file extracted' \
  'cold index twice: the same targets: yes (goal: yes)' \
  'refused by a grammar guard: 0 files, cancelled: 2 files (goal 0 each)' \
  'full pass 13.98 s = 1.15x the cold index (its write phase: 12.13 s) (goal <= 1.2)' \
  'list_files               x  2000 (reply    4314 B): raw p50     167.0 us, RpcIndex p50 169.1 us: adds     2.0 us at p50 (goal <= 1000 us, ratio 0.002), more' \
  'one client capabilities p50 0.044 ms  p99 0.077 ms  (goal p50 <= 0.2 ms, p99 <= 2 ms) errors 0' \
  'respawn: 211 ms over the start-up (goal <= 1000 ms), ratio 11.88; failures 0' \
  'slow clients: server RSS 118.7 MB -> 158.8 MB, +40.1 MB (goal < 100 MB)' \
  'budget 4000: largest tokens_used / token_budget 0.984 (goal <= 1)' \
  'classes recorded as extending themselves: 0 (of 12 references) goal 0: met' \
  'a line without one' | bash "$lib/results.sh" lines d
row "d: vossik doctor on the corpus" | grep -q '| <= 2000 ms | 1234.5 ms | yes |' || fail "padded line"
row "d: cold index x4 / x1" | grep -q '| <= 4.40 | 4.50 | no |' || fail "NOT met line"
row "d: pipelined ping lines" | grep -q '| >= 50000 | 80000 lines/s | yes |' || fail "a goal from above"
row 'd: a \| b' | grep -q '| yes |' || fail "a bar in a measure"
row "d: 16 MiB line" | grep -q '| the line plus one copy | peak grew by 32 MiB | yes |' || fail "a goal in words"
row "d: cold/floor ratio" | grep -q '| <= 1.20 | 1.80 | no |' || fail "a bound the figure passes"
row "d: peak RSS" | grep -q '| < 1500 MB | 993 MB | yes |' || fail "a bound in a unit"
row "d: cold index twice" | grep -q '| yes | the same targets: yes | yes |' || fail "a goal of yes"
row "d: refused by a grammar guard" | grep -q '| no |' || fail "a goal of none"
row "d: full pass" | grep -q '| <= 1.2 | 13.98 s = 1.15x the cold index (its write phase: 12.13 s) | yes |' || fail "a colon in parentheses, a ratio"
row "d: list_files" | grep -q '| <= 1000 us | adds 2.0 us at p50 | yes |' || fail "the last clause of a figure"
row "d: one client capabilities" | grep -q '| p50 0.044 ms p99 0.077 ms |' || fail "a percentile in the label"
row "d: respawn" | grep -q '| <= 1000 ms | 211 ms over the start-up | yes |' || fail "a bound in a unit before a ratio"
row "d: slow clients" | grep -q '| yes |' || fail "the last figure in the unit"
row "d: budget 4000" | grep -q '| <= 1 | largest tokens_used / token_budget 0.984 | yes |' || fail "a bare bound, the last number"
row "d: classes recorded as extending themselves" | grep -q '| 0 | 0 (of 12 references) | yes |' || fail "a verdict after a colon"
[ "$(rows)" = 34 ] || fail "a line without a goal made a row"

# A driver's capture: its output passes through whole, each part's rows apart.
cat >"$work/driver.sh" <<DRIVER
source "$lib/results.sh"
bench_capture e
echo "first line"
bench_section one
echo "lookup: 2 ms (goal <= 5 ms, ratio 0.40)"
bench_section two
echo "lookup: 9 ms (goal <= 5 ms, ratio 1.80)"
echo "find_callees           vossik-mcp p50   0.89 ms (goal <=  5.0, ratio 0.18)"
echo "                       asked again: vossik-mcp p50   1.45 ms; MCP layer at p50 +0.78 ms (goal <= 1.0, ratio 0.78)"
bench_section -
echo "summary of lookups: 9 ms (goal <= 5 ms, ratio 1.80)"
bench_section three
echo "lookup: 3 ms (goal <= 5 ms, ratio 0.60)"
DRIVER
out=$(env -u VOSSIK_BENCH_CAPTURING bash "$work/driver.sh")
[ "$(head -3 <<<"$out")" = $'first line\nlookup: 2 ms (goal <= 5 ms, ratio 0.40)\nlookup: 9 ms (goal <= 5 ms, ratio 1.80)' ] || fail "the output changed: $out"
[ "$(wc -l <<<"$out")" = 7 ] || fail "lines went missing: $out"
for _ in $(seq 50); do [ -n "$(row "e (three): lookup")" ] && break; sleep 0.1; done
row "e (one): lookup" | grep -q '| 2 ms | yes |' || fail "the first part's row"
row "e (two): lookup" | grep -q '| 9 ms | no |' || fail "the second part's row"
row "e (two): find_callees, asked again" | grep -q '| yes |' || fail "an indented line's row"
! grep -q 'summary of lookups' "$VOSSIK_BENCH_RESULTS" || fail "a line after the section - made a row"
echo ok
