#!/usr/bin/env bash
# The packages are reproducible: the commit checked out, cloned twice into
# different directories and packaged one after the other (so at different
# times), under a different umask, time zone and build directory name, gives
# the same bytes in the .deb and in the Windows .zip. SOURCE_DATE_EPOCH is
# left for the Makefile to take from the commit. Slow (two builds of each),
# so CI runs it rather than ctest.
#   tests/package/reproducible.sh [deb] [zip]     (both when none is named)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(deb zip)
commit=$(git -C "$root" rev-parse HEAD)
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "reproducible.sh: testing commit $commit; changes not committed are left out"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/zt-reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
unset SOURCE_DATE_EPOCH

# package CLONE UMASK TZ BUILD: the packages of the commit, copied to CLONE.out/
package() {
  local clone=$1 mask=$2 zone=$3 build=$4 targets=()
  git clone -q --no-checkout "$root" "$clone"
  git -C "$clone" checkout -q --detach "$commit"
  for kind in "${kinds[@]}"; do
    case $kind in
      deb) targets+=(package) ;;
      zip) targets+=(windows-package) ;;
      *) echo "reproducible.sh: unknown package kind '$kind' (deb or zip)" >&2; exit 2 ;;
    esac
  done
  echo "packaging $commit in $clone (umask $mask, TZ=$zone, $build/)"
  if ! (cd "$clone" && umask "$mask" && TZ=$zone make "${targets[@]}" BUILD="$build" \
          WINDOWS_BUILD="$build-windows" CMAKE_FLAGS="-DZT_TESTS=OFF -DZT_BENCH=OFF") \
       > "$clone.log" 2>&1; then
    tail -n 40 "$clone.log"
    echo "reproducible.sh: the build in $clone failed" >&2
    exit 1
  fi
  mkdir "$clone.out"
  cp "$clone/$build"/*.deb "$clone.out/" 2>/dev/null || true
  cp "$clone/$build-windows"/*.zip "$clone.out/" 2>/dev/null || true
}

# Names what differs between two archives, member by member.
explain() {
  python3 - "$1" "$2" <<'PY'
import io, sys, tarfile, zipfile

def deb_members(data):
    # ar: an 8-byte magic, then 60-byte headers, each member padded to even.
    members, at = {}, 8
    while at < len(data):
        header = data[at:at + 60]
        name, size = header[:16].decode().strip().rstrip("/"), int(header[48:58])
        members[name] = (header[16:48].decode().split(), data[at + 60:at + 60 + size])
        at += 60 + size + size % 2
    for name, (_, body) in list(members.items()):
        if ".tar" in name:
            with tarfile.open(fileobj=io.BytesIO(body)) as tar:
                for info in tar.getmembers():
                    content = tar.extractfile(info).read() if info.isfile() else b""
                    members[name + ":" + info.name] = (
                        [info.mtime, oct(info.mode), info.uid, info.gid, info.uname, info.gname],
                        content)
    return members

def zip_members(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {i.filename: ([i.date_time, oct(i.external_attr >> 16), i.create_system,
                              i.extra.hex()], z.read(i)) for i in z.infolist()}

first, second = (open(p, "rb").read() for p in sys.argv[1:3])
read = zip_members if sys.argv[1].endswith(".zip") else deb_members
a, b = read(first), read(second)
if list(a) != list(b):
    print("  members or their order differ:\n    %s\n    %s" % (list(a), list(b)))
for name in a:
    if name in b and a[name] != b[name]:
        what = "contents" if a[name][1] != b[name][1] else "attributes %s / %s" % (a[name][0], b[name][0])
        print("  %s: %s differ" % (name, what))
PY
}

package "$work/one/zt-tools" 022 UTC build
package "$work/another-place/checkout" 077 Pacific/Chatham out

status=0
for kind in "${kinds[@]}"; do
  first=("$work/one/zt-tools.out"/*."$kind")
  name=$(basename "${first[0]}")
  if [ ! -f "${first[0]}" ] || [ ! -f "$work/another-place/checkout.out/$name" ]; then
    echo "reproducible.sh: no .$kind was made" >&2
    status=1
  elif cmp -s "${first[0]}" "$work/another-place/checkout.out/$name"; then
    echo "$name: the same bytes ($(sha256sum < "${first[0]}" | cut -c1-16)...)"
  else
    echo "$name: the two builds differ"
    explain "${first[0]}" "$work/another-place/checkout.out/$name" || true
    status=1
  fi
done
exit $status
