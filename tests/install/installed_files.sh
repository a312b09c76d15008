#!/usr/bin/env bash
# `cmake --install` of the build folder given puts exactly the program, its manual
# page, its bash completion and its documents under the prefix: no test binaries,
# sample generators or stand-in SDK.
set -euo pipefail
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$1" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -type f -o -type l | sort)
expected="./bin/mox-cli
./share/bash-completion/completions/mox-cli
./share/doc/mox-cli/README.md
./share/doc/mox-cli/changelog.gz
./share/doc/mox-cli/copyright
./share/man/man1/mox-cli.1.gz"
if [ "$installed" != "$expected" ]; then
  diff <(echo "$expected") <(echo "$installed") || true
  exit 1
fi
# The installed program runs, and its manual page is the compressed roff page.
"$prefix/bin/mox-cli" --version
gzip -dc "$prefix/share/man/man1/mox-cli.1.gz" | grep -q '^\.TH "mox-cli" "1"'
