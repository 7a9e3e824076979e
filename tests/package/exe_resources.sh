#!/usr/bin/env bash
# brovik.exe carries its identity: the icon (every size from 16 to 256, the
# very pictures the build drew), version information and the manifest; and
# the shipped exe holds no debug information, which sits in dist/debug.
# Usage: exe_resources.sh DIST BUILD_WIN   (BUILD_WIN: the folder with brovik.ico)
set -euo pipefail
dist=$1 build=$2
version=$(bash "$(dirname "$0")/../../packaging/version.sh")
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fail() { echo "exe_resources: $*" >&2; exit 1; }

python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' \
  "$dist/brovik-$version-win64.zip" "$t"
exe=$t/Brovik/brovik.exe
[ -f "$t/Brovik/README.txt" ] || fail "the zip has no README.txt"

list=$(wrestool -l "$exe")
for type in 14 16 24; do
  grep -q -- "--type=$type " <<<"$list" || fail "no resource of type $type: $list"
done

# The icon group, extracted as an .ico, is the file the icon tool drew (which
# wrestool may follow with padding).
wrestool -x -t 14 "$exe" >"$t/group.ico"
head -c "$(stat -c %s "$build/brovik.ico")" "$t/group.ico" | cmp -s - "$build/brovik.ico" ||
  fail "the exe's icon is not the drawn brovik.ico"
sizes=$(icotool -l "$t/group.ico" | sed -n 's/.*--width=\([0-9]*\) .*--bit-depth=32.*/\1/p' | tr '\n' ' ')
[ "$sizes" = "16 20 24 32 40 48 64 256 " ] || fail "icon sizes: $sizes"

ver=$(wrestool -x --raw -t 16 "$exe" | python3 -c '
import re, sys
text = sys.stdin.buffer.read().decode("utf-16-le", "ignore")
print("\n".join(re.findall(r"[\x20-\x7e\u00b7\uac00-\ud7a3]+", text)))')
for want in ProductName FileDescription Brovik FileVersion "$version"; do
  grep -qx -- "$want" <<<"$ver" || fail "version information lacks \"$want\""
done

man=$(wrestool -x --raw -t 24 "$exe")
for want in 'PerMonitorV2' 'Microsoft.Windows.Common-Controls' 'version="6.0.0.0"' \
            'supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"' 'level="asInvoker"'; do
  grep -qF -- "$want" <<<"$man" || fail "the manifest lacks $want"
done
python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parseString(sys.stdin.buffer.read())' <<<"$man" ||
  fail "the manifest is not well-formed XML"

# Stripped, with the debug information beside it and named in it.
if x86_64-w64-mingw32-objdump -h "$exe" | grep -q '\.debug_info'; then fail "the shipped exe has debug information"; fi
x86_64-w64-mingw32-objdump -h "$dist/debug/brovik.exe.debug" | grep -q '\.debug_info' || fail "no debug information kept"
x86_64-w64-mingw32-objdump -s -j .gnu_debuglink "$exe" | grep -q 'brovik.exe.debu' || fail "no debug link in the exe"
echo "exe_resources: ok"
