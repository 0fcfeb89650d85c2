#!/usr/bin/env bash
# Prints the path of a CPython 3.13 interpreter, or fails.
set -u
is313() { "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; }
candidates=(python3.13)
if command -v pyenv >/dev/null 2>&1; then
  root=$(pyenv root 2>/dev/null)
  candidates+=("$root"/versions/3.13*/bin/python3.13)
fi
candidates+=("$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13)
for c in "${candidates[@]}"; do
  if [ -x "$(command -v "$c" 2>/dev/null)" ] && is313 "$c"; then
    command -v "$c"
    exit 0
  fi
done
echo "no Python 3.13 interpreter found" >&2
exit 1
