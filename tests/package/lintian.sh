#!/usr/bin/env bash
# Debian's own check of the package that make package left in BUILD: no
# error and no warning, and no info tag but those PACKAGING.md
# names with the reason each stays, so that a new one (a lost
# hardening flag, say) fails here instead of scrolling by.
#   tests/package/lintian.sh [BUILD]
set -euo pipefail
build=${1:-build}
debs=("$build"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "lintian.sh: expected the one package of make package in $build/" >&2
  exit 1
fi
known_info='^I: zt-tools: (spelling-error-in-binary occured occurred|typo-in-manual-page occured occurred|hardening-no-fortify-functions) '

status=0
report=$(lintian --fail-on error,warning --display-info "${debs[0]}" 2>&1) || status=$?
echo "lintian ${debs[0]}:"
echo "$report"
if [ $status -ne 0 ]; then
  echo "lintian.sh: lintian reports an error or a warning (status $status)" >&2
  exit 1
fi
unknown=$(grep -E '^[A-Z]: ' <<<"$report" | grep -v -E "$known_info" | grep -v '^N: ' || true)
# A "misspelling" that no text of the sources holds is a piece the compiler
# cut out of a longer text, to copy it into place as a constant of 8 or 16
# bytes (" of this databas", " mor"): lintian reads that piece alone.
pieces=""
while IFS= read -r line; do
  [ -n "$line" ] || continue
  if [[ $line =~ ^I:\ zt-tools:\ spelling-error-in-binary\ ([^ ]+)\  ]] &&
     ! grep -rqiw --include='*.cc' --include='*.h' --exclude-dir='build*' \
         -e "${BASH_REMATCH[1]}" "$(dirname "$0")/../.."; then
    continue
  fi
  pieces+="$line"$'\n'
done <<<"$unknown"
unknown=${pieces%$'\n'}
if [ -n "$unknown" ]; then
  echo "lintian.sh: tags PACKAGING.md does not name:" >&2
  echo "$unknown" >&2
  exit 1
fi
echo "lintian.sh: no error or warning, no tag beyond those of PACKAGING.md"
