#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks the installed directory
# with tools/check-install.sh, a session through the script runner included.
# Usage: check_install.sh <cmake> <build directory> <prorun>
set -euo pipefail
cmake=$1 build=$2 prorun=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
bash "$(dirname "$0")/../../tools/check-install.sh" "$prefix" "$prorun"
