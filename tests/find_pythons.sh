#!/usr/bin/env bash
# The interpreters `make test` runs the Python suite on, one per line as
# "<major.minor> <path>": CPython 3.9, the newest CPython found (pyenv
# versions or python3.X on PATH) and the default python3, each version once.
# With --all: every CPython 3.9 or newer found, each version once.
set -u

version_of() {  # prints "major.minor" of a working CPython, nothing otherwise
    "$1" -c 'import sys, platform
if platform.python_implementation() == "CPython": print("%d.%d" % sys.version_info[:2])' 2>/dev/null
}

candidates() {
    local root
    root=$(pyenv root 2>/dev/null) && ls -d "$root"/versions/3.*/bin/python3.* 2>/dev/null
    local dir
    IFS=: read -ra dirs <<< "${PATH:-}"
    for dir in "${dirs[@]}"; do ls -d "$dir"/python3.* 2>/dev/null; done
}

found=$(candidates | grep -E '/python3\.[0-9]+$' | while read -r p; do
    v=$(version_of "$p") && [ -n "$v" ] && echo "$v $p"
done | sort -t. -k2,2n -u)

if [ "${1:-}" = "--all" ]; then
    echo "$found" | awk 'NF { split($1, v, "."); if (v[1] > 3 || v[2] >= 9) print }'
    exit 0
fi

py39=$(echo "$found" | awk '$1 == "3.9" {print; exit}')
newest=$(echo "$found" | tail -n 1)
default=""
if command -v python3 > /dev/null; then
    p=$(command -v python3)
    v=$(version_of "$p") && [ -n "$v" ] && default="$v $p"
fi

printf '%s\n' "$py39" "$newest" "$default" | awk 'NF && !seen[$1]++'
