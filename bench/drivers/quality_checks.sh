#!/usr/bin/env bash
# Index-wide checks of the resolver's answers that need no language server:
# SQL over an index opened read-only (bench/drivers/quality_checks/*.sql, each
# stating what it counts and its goal in its header), per language:
# PHP names written in full bound to another name, classes recorded as
# extending themselves, method calls on an unknown receiver bound by name
# alone, super calls and inherited calls on the own instance resolved into
# the project's bases, calls on a local made by a project class's
# constructor resolved. Each prints its figure beside its goal, then the
# rows that miss it.
#
#   bench/drivers/quality_checks.sh INDEX_DB [LANG...]
#
# LANG is a language of the index's files (python, typescript, javascript,
# php, ruby, rust, csharp); without one, every language of the index.
# VOSSIK_BENCH_EXAMPLES sets how many missing rows each check shows (3).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/lib/results.sh"
bench_capture quality_checks

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 INDEX_DB [LANG...]" >&2; exit 2; }
db=$1
shift
[ -f "$db" ] || { echo "no index at $db" >&2; exit 2; }
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed: make setup" >&2; exit 1; }
examples=${VOSSIK_BENCH_EXAMPLES:-3}
[[ $examples =~ ^[0-9]+$ ]] || { echo "VOSSIK_BENCH_EXAMPLES must be a count" >&2; exit 2; }

langs=("$@")
[ ${#langs[@]} -gt 0 ] ||
  mapfile -t langs < <(sqlite3 -readonly -batch -noheader "$db" "SELECT lang FROM files GROUP BY lang ORDER BY count(*) DESC")

# The rules' names as the index's readers show them, from the one table that declares them.
rules=$(sed -n 's/^inline constexpr Rule k[A-Za-z0-9]*{\([0-9]*\), "\([a-z0-9_]*\)"};$/(\1, '"'"'\2'"'"')/p' "$repo/indexer/src/resolve/pass/rules_internal.hpp" | paste -sd,)
[ -n "$rules" ] || { echo "the rule names were not found in indexer/src/resolve/pass/rules_internal.hpp" >&2; exit 1; }

for lang in "${langs[@]}"; do
  bench_section "$lang"
  [[ $lang =~ ^[a-z]+$ ]] || { echo "not a language: $lang" >&2; exit 2; }
  checks=()
  for f in "$here"/quality_checks/[0-9]*.sql; do
    grep -Eq "^-- languages:.* $lang( |$)" "$f" && checks+=("$f")
  done
  files=$(sqlite3 -readonly -batch -noheader "$db" "SELECT count(*) FROM files WHERE lang = '$lang'")
  echo "-- index-wide checks, $lang ($files files)"
  [ ${#checks[@]} -gt 0 ] || { echo "no check measures $lang"; continue; }
  started=$(date +%s.%N)
  {
    echo ".bail on"
    echo "CREATE TEMP TABLE q_lang AS SELECT '$lang' AS lang;"
    echo "CREATE TEMP TABLE q_params AS SELECT $examples AS examples;"
    echo "CREATE TEMP TABLE q_rules(code INTEGER PRIMARY KEY, name TEXT); INSERT INTO q_rules VALUES $rules;"
    cat "$here/quality_checks/common.sql" "${checks[@]}"
  } | sqlite3 -readonly -batch -noheader -list "$db"
  awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN {printf "  (checked in %.1f s)\n", b - a}'
done
