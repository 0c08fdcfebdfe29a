#!/usr/bin/env bash
# Answer quality (bench/drivers/answer_quality.mjs): per corpus the index-wide
# checks that need no language server (bench/drivers/quality_checks.sh: names
# bound to another namespace's class, classes extending themselves, calls
# bound by name alone, super, inherited and typed-local calls resolved),
# then, where a type-aware language server answers the language, the
# precision of the index's resolved reference rows against the server's
# go-to-definition with its 95 % lower bound and its disagreements by rule,
# the recall of `find_references` at chosen targets against the server's
# find-references, and, on Python corpora, how many module-qualified calls
# after a from-import are found. Then, on the mixed corpus, the cold index
# and a full resolve pass, beside the figures of the build before
# (bench/drivers/cold_and_full.sh). Every figure is printed beside its goal.
#
#   bench/drivers/answer_quality.sh [BUILD_DIR] [CORPORA_DIR]
#
# The servers (pyright, typescript-language-server with tsserver 5.x,
# intelephense) are pinned by bench/drivers/oracles/package-lock.json and installed
# with `npm ci` into BUILD_DIR/bench-oracles, never into the build's own
# node_modules. VOSSIK_BENCH_ORACLES_OFFLINE=1 skips the install and uses
# what is there; VOSSIK_BENCH_QUALITY_ORACLES=0 runs the index-wide checks
# alone. VOSSIK_BENCH_QUALITY_CORPORA lists name=lang=dir entries to measure
# instead of the default nine (Django, Twisted, SymPy, rxjs, Symfony with
# their servers; the Ruby, Rust, C# and JavaScript corpora with the checks
# alone).
# VOSSIK_BENCH_QUALITY_SEED chooses the samples' seed (default 137);
# VOSSIK_BENCH_QUALITY_SPEED=0 leaves out the cold index and full pass.
set -euo pipefail

source "$(dirname "$0")/corpus_args.sh"
prepare_build vossik vossik-daemon vossik-mcp bench_index_run bench_resolve_corpus
command -v sqlite3 >/dev/null || { echo "sqlite3 is not installed: make setup" >&2; exit 1; }

oracles=$build/bench-oracles
if [ "${VOSSIK_BENCH_QUALITY_ORACLES:-1}" = 0 ]; then
  :
elif [ "${VOSSIK_BENCH_ORACLES_OFFLINE:-0}" != 1 ] && ! cmp -s "$here/oracles/package-lock.json" "$oracles/package-lock.json"; then
  echo "installing the language servers into $oracles (bench/drivers/oracles/package-lock.json)"
  rm -rf "$oracles" && mkdir -p "$oracles"
  cp "$here/oracles/package.json" "$here/oracles/package-lock.json" "$oracles/"
  (cd "$oracles" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) || {
    echo "the language servers could not be installed; answer quality skipped" >&2
    rm -rf "$oracles"
    exit 0
  }
fi
[ "${VOSSIK_BENCH_QUALITY_ORACLES:-1}" = 0 ] || [ -d "$oracles/node_modules/pyright" ] ||
  { echo "no language servers in $oracles; answer quality skipped" >&2; exit 0; }

work=$(mktemp -d /tmp/vossik-answer-quality-XXXXXX)
trap 'rm -rf "$work"' EXIT
read -r -a entries <<<"${VOSSIK_BENCH_QUALITY_CORPORA:-django=python=$corpora/py/django twisted=python=$corpora/py/twisted \
sympy=python=$corpora/py/sympy rxjs=typescript=$corpora/ts/npm/rxjs symfony=php=$corpora/php/share-php/Symfony \
rails=ruby=$corpora/rb crates=rust=$corpora/rs mono=csharp=$corpora/cs npm-js=javascript=$corpora/js}"
# A corpus is laid out as the project it came from: Django, Twisted and
# SymPy as packages of one directory (their absolute imports start with
# their name).
laid=()
for entry in "${entries[@]}"; do
  IFS="=" read -r cname clang cdir <<<"$entry"
  if [ "$clang" = python ] && [ -d "$cdir" ]; then
    mkdir -p "$work/layout/$cname"
    cp -al "$cdir" "$work/layout/$cname/$(basename "$cdir")"
    cdir=$work/layout/$cname
  fi
  laid+=("$cname=$clang=$cdir")
done
echo "== answer quality, seed ${VOSSIK_BENCH_QUALITY_SEED:-137}, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
started=$(date +%s)
status=0
[ "${VOSSIK_BENCH_QUALITY_SKIP:-0}" = 1 ] ||
  node "$here/answer_quality.mjs" "$oracles" "$build/bin" "$work/runs" "$repo/third_party/node_modules" "${laid[@]}" || status=1
echo "answer quality measured in $(($(date +%s) - started)) s"

# Speed of what the rules cost, on the mixed corpus: the cold index (with
# its first full resolve) and a full pass of its own, beside the figures of
# the build before (VOSSIK_BENCH_BASE_BUILD, or VOSSIK_BENCH_BASE_COLD and
# VOSSIK_BENCH_BASE_FULL).
[ "${VOSSIK_BENCH_QUALITY_SPEED:-1}" = 0 ] || {
  echo
  "$here/cold_and_full.sh" "$build" "$corpora" "$name" || status=1
}
exit $status
