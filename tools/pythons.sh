#!/usr/bin/env bash
# Prints one interpreter path for each CPython version >= 3.12 on this machine:
# on PATH, then pyenv's installs, then Debian's; the first found of a version wins.
seen=" "
for p in python3.12 python3.13 python3.14 python3.15 python3 \
    "$HOME"/.pyenv/versions/3.1[2-9]*/bin/python3 /usr/bin/python3.1[2-9]; do
  version=$("$p" -c 'import sys; v = sys.version_info
print("%d.%d" % v[:2] if v >= (3, 12) and sys.implementation.name == "cpython" else "")' \
    2>/dev/null) || continue
  [ -n "$version" ] || continue
  case "$seen" in *" $version "*) continue ;; esac
  seen="$seen$version "
  "$p" -c 'import sys; print(sys.executable)'
done
