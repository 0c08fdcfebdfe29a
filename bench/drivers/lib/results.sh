# The benchmarks' table of latest results, bench/RESULTS.md: one row per
# measure (measure, goal, figure, pass, date, commit, cores, load at the
# start). A run replaces its own rows and leaves the others; history is git's.
#
# Sourced by the shell drivers:
#   source "$(dirname "$0")/lib/results.sh"
#   bench_result MEASURE GOAL FIGURE PASS    one row (PASS: yes, no, or ? when the run does not judge it)
#   bench_capture NAME                       from here on, every line the driver prints that states a
#                                            goal is also recorded as a row, its measure prefixed NAME
#   bench_section PART                       the rows of the lines after it are NAME (PART): ...;
#                                            PART - records none (a summary of rows already made)
# Run as a program, for the Node drivers (lib/results.mjs):
#   bash lib/results.sh row MEASURE GOAL FIGURE PASS [LOAD]
#   bash lib/results.sh lines NAME [LOAD] <output
#
# VOSSIK_BENCH_RESULTS names another file (the tests use one of their own).
# Every write takes a lock, writes a temporary file beside the table and
# renames it over the table, so two drivers at once lose no row and a reader
# never sees half a table.

_bench_results_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
_bench_results_repo=$(cd "$_bench_results_lib/../../.." && pwd)
bench_results_file=${VOSSIK_BENCH_RESULTS:-$_bench_results_repo/bench/RESULTS.md}
# The one-minute load when the driver started, before its own work adds to it.
bench_load_at_start=${bench_load_at_start:-$(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo '?')}

# The commit measured: the tree's at the driver's start (a tree edited
# during the run is not what was measured).
# The table itself, which every run rewrites, leaves the tree clean.
_bench_commit() {
  local head
  head=$(git -C "$_bench_results_repo" rev-parse --short=10 HEAD 2>/dev/null) || { echo '?'; return; }
  if [ -n "$(git -C "$_bench_results_repo" status --porcelain --untracked-files=no -- . ':!bench/RESULTS.md' 2>/dev/null)" ]; then
    head="$head-dirty"
  fi
  echo "$head"
}
export VOSSIK_BENCH_COMMIT=${VOSSIK_BENCH_COMMIT:-$(_bench_commit)}

_bench_cell() {
  local text=${1//|/\\|}
  text=${text//$'\n'/ }
  printf '%s' "$text"
}

bench_result() {
  local measure=$1 goal=$2 figure=$3 pass=$4 load=${5:-$bench_load_at_start}
  case ${pass,,} in
    1 | yes | true | met | pass) pass=yes ;;
    0 | no | false | "not met" | fail) pass=no ;;
    *) pass='?' ;;
  esac
  local commit=${VOSSIK_BENCH_COMMIT:-$(_bench_commit)}
  local row
  row="| $(_bench_cell "$measure") | $(_bench_cell "$goal") | $(_bench_cell "$figure") | $pass | $(date -u '+%Y-%m-%d %H:%M') | $commit | $(nproc) | $load |"
  local dir tmp
  dir=$(dirname "$bench_results_file")
  mkdir -p "$dir"
  (
    flock 9
    tmp=$(mktemp "$dir/.RESULTS.XXXXXX") || exit 1
    {
      echo '# Benchmark results'
      echo
      echo 'The latest figure of every measure, written by the benchmarks themselves'
      echo '(`make bench`, or one driver of `bench/drivers/` run alone): a run replaces'
      echo 'its own rows. `?` in *pass*: the run prints the figure beside its goal without'
      echo 'judging it. What each benchmark measures: [README.md](README.md).'
      echo
      echo '| measure | goal | figure | pass | date (UTC) | commit | cores | load at start |'
      echo '|---|---|---|---|---|---|---|---|'
      {
        [ -f "$bench_results_file" ] && awk -v key="| $(_bench_cell "$measure") |" '
          /^\| / && !/^\| measure \|/ { if (index($0, key) != 1) print }' "$bench_results_file"
        printf '%s\n' "$row"
      } | LC_ALL=C sort
    } >"$tmp" && chmod 644 "$tmp" && mv -f "$tmp" "$bench_results_file" || { rm -f "$tmp"; exit 1; }
  ) 9>>"${TMPDIR:-/tmp}/vossik-bench-results.lock"
}

# One line a benchmark printed, split into measure, figure, goal and verdict,
# for the lines that state a goal ("... 12.3 ms   goal <= 50 ms   ratio 0.25",
# "label: p50 1.2 ms (goal <= 2 ms, ratio 0.60)", "x: 4.33 (goal <= 4.40, met)").
# Prints MEASURE<TAB>GOAL<TAB>FIGURE<TAB>PASS, or nothing for another line.
_bench_split_goal_line() {
  awk -v name="$1" '
    # The number of the last match of pat in s ("" when none).
    function lastnum(s, pat,    v) {
      v = ""
      while (match(s, pat)) { v = substr(s, RSTART, RLENGTH); s = substr(s, RSTART + RLENGTH) }
      gsub(/[^0-9.]/, "", v)
      return v
    }
    function holds(v, op, num) {
      v += 0
      return ((op == "<=") ? v <= num : (op == "<") ? v < num : (op == ">=") ? v >= num : v > num) ? "yes" : "no"
    }
    # The first ": " outside parentheses, 0 when there is none.
    function colon(s,    i, d, ch) {
      d = 0
      for (i = 1; i < length(s); i++) {
        ch = substr(s, i, 1)
        if (ch == "(") d++
        else if (ch == ")") d--
        else if (d == 0 && substr(s, i, 2) == ": ") return i
      }
      return 0
    }
    function trim(s) { gsub(/[ \t]+/, " ", s); gsub(/^ | *[,;:(=]+ *$|  *$/, "", s); return s }
    {
      line = $0
      g = match(line, /[( ;,]goal[: ]/)
      if (!g) next
      head = substr(line, 1, g - 1); tail = substr(line, g + 1)
      sub(/^[ \t]+/, "", head)
      # The label: before the first colon or run of two spaces (a padded
      # column), whichever comes first, else before the first figure.
      c = colon(head)
      if (match(head, /  +/) && (c == 0 || RSTART < c)) { label = substr(head, 1, RSTART - 1); figure = substr(head, RSTART) }
      else if (c > 0) { label = substr(head, 1, c - 1); figure = substr(head, c + 1) }
      else if (match(head, / (p[0-9]+ )?[-+]?[0-9][0-9.,]*/)) { label = substr(head, 1, RSTART - 1); figure = substr(head, RSTART) }
      else { label = head; figure = "" }
      # A percentile inside the label starts the figure.
      if (match(label, / p[0-9]+ [0-9]/)) { figure = substr(label, RSTART + 1) "  " figure; label = substr(label, 1, RSTART - 1) }
      # Of a long figure in clauses ("raw ...: adds 2 us at p50"), the last
      # is the one the goal judges.
      while (length(figure) > 60 && (c = colon(figure)) > 0) figure = substr(figure, c + 2)
      label = trim(label); figure = trim(figure)
      if (label == "") next
      goal = tail; sub(/^goal:? */, "", goal)
      if (substr(goal, 1, 40) !~ /[0-9]|yes/) next
      sub(/[,;:]? *ratio .*/, "", goal); sub(/[,:] *[0-9.]+x of the goal.*/, "", goal)
      sub(/[,;:] *(NOT met|not met|met|n\/a)\)?.*/, "", goal); sub(/\).*/, "", goal)
      goal = trim(goal)
      if (figure == "" && match(tail, /: [0-9.]+x of the goal/)) figure = substr(tail, RSTART + 2, RLENGTH - 2)
      # The verdict, from the first that applies: the words of the run (met,
      # NOT met); a bound in a unit ("< 1500 MB") against the last number of
      # the figure in that unit; the ratio to the goal the run printed; a
      # bare bound ("<= 1.20") against the last ratio ("1.15x") of the
      # figure, else its last number; a goal of yes against the figure ending
      # in yes or no; a goal of 0 (no errors) against its last number.
      verdict = "?"
      if (tail ~ /NOT met|not met/) verdict = "no"
      else if (tail ~ /[ (,;]met([),;]|$)/) verdict = "yes"
      op = ""
      if (match(goal, /^(<=|>=|<|>) *[0-9][0-9.,]*/)) {
        bound = substr(goal, RSTART, RLENGTH); op = bound; sub(/ *[0-9][0-9.,]*$/, "", op)
        num = bound; sub(/^[<>=]+ */, "", num); gsub(/,/, "", num); num += 0
        unit = substr(goal, RSTART + RLENGTH); sub(/^ */, "", unit); sub(/[ ,;].*/, "", unit)
      }
      if (verdict == "?" && op != "" && unit != "" && (v = lastnum(figure, "[0-9][0-9.,]* *" unit)) != "")
        verdict = holds(v, op, num)
      if (verdict == "?" && match(tail, /ratio [0-9.]+/)) {
        r = substr(tail, RSTART + 6, RLENGTH - 6) + 0
        verdict = (goal ~ /^>/) ? (r >= 1 ? "yes" : "no") : (r <= 1 ? "yes" : "no")
      }
      if (verdict == "?" && match(tail, /[0-9.]+x of the goal/)) {
        r = substr(tail, RSTART, RLENGTH) + 0
        verdict = (goal ~ /^>/) ? (r >= 1 ? "yes" : "no") : (r <= 1 ? "yes" : "no")
      }
      if (verdict == "?" && op != "" && unit == "") {
        v = lastnum(figure, "[0-9][0-9.]*x")
        if (v == "") v = lastnum(figure, "[0-9][0-9.,]*")
        if (v != "") verdict = holds(v, op, num)
      }
      if (verdict == "?" && goal ~ /^yes/ && match(figure, /(yes|no)$/)) verdict = substr(figure, RSTART)
      if (verdict == "?" && goal ~ /^0([^0-9.]|$)/ && (v = lastnum(figure, "[0-9][0-9.,]*")) != "")
        verdict = (v + 0 == 0) ? "yes" : "no"
      if (length(figure) > 80) figure = substr(figure, 1, 77) "..."
      if (length(goal) > 80) goal = substr(goal, 1, 77) "..."
      printf "%s: %s\t%s\t%s\t%s\n", name, label, goal, figure, verdict
    }'
}

bench_record_lines() {
  local name=$1 load=${2:-$bench_load_at_start} measure goal figure pass
  while IFS=$'\t' read -r measure goal figure pass; do
    bench_result "$measure" "$goal" "$figure" "$pass" "$load"
  done < <(_bench_split_goal_line "$name")
}

# Passes the driver's standard output through, recording its goal lines as
# they come. The filter ends when the driver's output closes.
# Names the part of the run the next lines belong to (a corpus, a language),
# so that its rows stay apart from another part's: "NAME (PART): label".
bench_section() {
  [ -z "${VOSSIK_BENCH_CAPTURING:-}" ] || printf '@bench-section %s\n' "$1"
}

bench_capture() {
  local name=$1
  # A driver run by another (cold_and_full.sh by answer_quality.sh) leaves
  # its lines to the capture of the one that runs it.
  [ -z "${VOSSIK_BENCH_CAPTURING:-}" ] || return 0
  export VOSSIK_BENCH_CAPTURING=$name
  # Through the pipe a program's stdio would hold its lines until it ends:
  # line buffering, as `stdbuf -oL` gives it, keeps a long run's output coming.
  local stdbuf=/usr/libexec/coreutils/libstdbuf.so
  if [ -f "$stdbuf" ]; then
    export _STDBUF_O=L LD_PRELOAD=${LD_PRELOAD:+$LD_PRELOAD:}$stdbuf
  fi
  exec > >(
    part=$name head=''
    while IFS= read -r line || [ -n "$line" ]; do
      case $line in
        # `@bench-section -`: the lines after it restate rows already made.
        '@bench-section -') part=''; continue ;;
        '@bench-section '*) part="$name (${line#@bench-section })"; continue ;;
      esac
      printf '%s\n' "$line"
      case $line in
        ' '*) ;;
        *) head=${line%%  *}; head=${head%%: *} ;;
      esac
      [ -n "$part" ] || continue
      case $line in
        # An indented line goes on the one above it: its measure names that one's.
        ' '*goal*) printf '%s, %s\n' "$head" "${line#"${line%%[! ]*}"}" | bench_record_lines "$part" ;;
        *goal*) printf '%s\n' "$line" | bench_record_lines "$part" ;;
      esac
    done
  )
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case ${1:-} in
    row) shift; bench_result "$@" ;;
    lines) bench_record_lines "$2" "${3:-}" ;;
    commit) echo "$VOSSIK_BENCH_COMMIT" ;;
    *) echo "usage: $0 row MEASURE GOAL FIGURE PASS [LOAD] | lines NAME [LOAD] <output" >&2; exit 2 ;;
  esac
fi
