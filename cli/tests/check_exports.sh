#!/bin/sh
# Each program given must list the eight grammar entry points in its dynamic
# symbol table, so plug-in grammars built against them can be loaded.
status=0
for program in "$@"; do
  for sym in tree_sitter_c_sharp tree_sitter_javascript tree_sitter_php tree_sitter_python \
             tree_sitter_ruby tree_sitter_rust tree_sitter_typescript tree_sitter_tsx; do
    if ! nm -D --defined-only "$program" | awk '{print $3}' | grep -qx "$sym"; then
      echo "$program does not export $sym"
      status=1
    fi
  done
done
exit $status
