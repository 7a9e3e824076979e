#!/usr/bin/env bash
# The Windows installer under Wine, silently, as a user would run it:
#   - installs per user into the Programs folder, with the Start-menu
#     shortcut and the installed-programs entry (icon, version, size), and no
#     sign-in shortcut unless asked
#   - the installed brovik.exe starts and serves
#   - installing again over a running Brovik stops it in order (its exit
#     status is 0: it was asked through its tray window, not killed), keeps
#     its records and starts the new one
#   - the uninstaller removes the program, shortcuts and entry, stops the
#     running one first, and keeps the records folder unless /REMOVEDATA
# Usage: windows_install.sh DIST   (WINEPREFIX and DISPLAY set, the prefix made)
set -euo pipefail
dist=$(cd "$1" && pwd)
version=$(bash "$(dirname "$0")/../../packaging/version.sh")
setup=$dist/Brovik-$version-setup.exe
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Brovik'
t=$(mktemp -d)
started=()
cleanup() {
  for p in "${started[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$t"
}
trap cleanup EXIT
fail() { echo "windows_install: $*" >&2; exit 1; }

winpath() { winepath -u "$(wine cmd /c echo "$1" 2>/dev/null | tr -d '\r')"; }
local=$(winpath '%LOCALAPPDATA%')
roaming=$(winpath '%APPDATA%')
inst=$local/Programs/Brovik
menu=$roaming/Microsoft/Windows/Start\ Menu/Programs
data=$roaming/Brovik
[ -d "$local" ] && [ -d "$roaming" ] || fail "no AppData folders in the prefix ($local, $roaming)"
# The Startup folder (Wine spells it "StartUp").
startup=$(find "$menu" -maxdepth 1 -type d -iname startup | head -n 1)
[ -n "$startup" ] || fail "no Startup folder in $menu"

# A clean slate, and no browser for a Brovik started with its window.
rm -rf "$inst" "$data" "$menu/Brovik.lnk" "$startup/Brovik.lnk"
wine reg delete "$key" /f >/dev/null 2>&1 || true
wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d brovik-no-browser /f >/dev/null 2>&1

# The port of the Brovik serving $data once its record names process $1's
# successor (any pid but $1), waiting up to 60 s.
port_of() {
  local not=$1
  for _ in $(seq 300); do
    if [ -f "$data/instance.json" ]; then
      local rec
      rec=$(cat "$data/instance.json" 2>/dev/null || true)
      if [[ $rec =~ \"port\":([0-9]+),\"pid\":([0-9]+) ]] && [ "${BASH_REMATCH[2]}" != "$not" ]; then
        echo "${BASH_REMATCH[1]} ${BASH_REMATCH[2]}"
        return 0
      fi
    fi
    sleep 0.2
  done
  return 1
}
api() {  # METHOD PORT PATH [BODY] -> status code; the body in $t/body
  # The program's access key, from its owner-only record.
  local k=""
  [[ $(cat "$data/instance.json" 2>/dev/null) =~ \"key\":\"([0-9a-f]{64})\" ]] && k=${BASH_REMATCH[1]}
  curl -s -o "$t/body" -w '%{http_code}' -X "$1" -H "X-Brovik: $k" ${4:+--data-binary "$4"} \
    "http://127.0.0.1:$2$3"
}
wait_uninstalled() {  # the uninstaller re-runs itself from a temporary copy
  for _ in $(seq 300); do
    if [ ! -e "$inst" ] && ! wine reg query "$key" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  fail "the uninstaller did not finish in 60 s"
}

echo "-- silent install"
wine "$setup" /S || fail "the installer failed: $?"
[ -f "$inst/brovik.exe" ] && [ -f "$inst/uninstall.exe" ] || fail "nothing in $inst"
python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read("Brovik/brovik.exe"))' \
  "$dist/brovik-$version-win64.zip" >"$t/zip.exe"
cmp -s "$t/zip.exe" "$inst/brovik.exe" || fail "the installed brovik.exe is not the released one"
[ -f "$menu/Brovik.lnk" ] || fail "no Start-menu shortcut"
# A shortcut's text ($1 holds $2: the target or arguments, in either encoding).
lnk_has() { python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); w = sys.argv[2]
sys.exit(0 if w.encode() in d or w.encode("utf-16-le") in d else 1)' "$1" "$2"; }
lnk_has "$menu/Brovik.lnk" brovik.exe || fail "the Start-menu shortcut does not start brovik.exe"
[ ! -e "$startup/Brovik.lnk" ] || fail "a sign-in shortcut although none was asked for"
reg=$(wine reg query "$key" 2>/dev/null | tr -d '\r')
for want in "DisplayName	REG_SZ	Brovik" "DisplayVersion	REG_SZ	$version" \
            'DisplayIcon	REG_SZ	.*\\brovik\.exe,0' 'UninstallString	REG_SZ	".*\\uninstall\.exe"' \
            'EstimatedSize	REG_DWORD	0x0*[1-9a-f][0-9a-f]*'; do
  grep -qE "^ *${want//	/[[:space:]]+}\$" <<<"$reg" || fail "the installed-programs entry lacks /$want/: $reg"
done

echo "-- the installed program serves"
wine "$inst/brovik.exe" -no-window &
old=$!
started+=("$old")
read -r port oldpid < <(port_of none) || fail "the installed brovik.exe wrote no instance record"
[ "$(api GET "$port" /api/ping)" = 204 ] || fail "no ping answer"
doc='{"settings":{"limit":400}}'
[ "$(api PUT "$port" /api/data "$doc")" = 204 ] || fail "PUT /api/data: $(cat "$t/body")"
[ "$(cat "$data/data.json")" = "$doc" ] || fail "data.json is not what was put"

echo "-- installing again over the running one (with the sign-in shortcut)"
wine "$setup" /S /STARTUP || fail "the second install failed: $?"
rc=0
wait "$old" || rc=$?
[ "$rc" = 0 ] || fail "the running Brovik did not stop in order (exit status $rc)"
read -r port newpid < <(port_of "$oldpid") || fail "the new Brovik was not started"
[ "$(api GET "$port" /api/ping)" = 204 ] || fail "the new Brovik does not answer"
[ "$(api GET "$port" /api/data)" = 200 ] && [ "$(cat "$t/body")" = "$doc" ] || fail "the records did not survive"
[ -f "$startup/Brovik.lnk" ] || fail "no sign-in shortcut with /STARTUP"
lnk_has "$startup/Brovik.lnk" -no-window || fail "the sign-in shortcut opens a window"

echo "-- silent uninstall keeps the records"
wine "$inst/uninstall.exe" /S || fail "the uninstaller failed: $?"
wait_uninstalled
[ ! -e "$menu/Brovik.lnk" ] && [ ! -e "$startup/Brovik.lnk" ] || fail "shortcuts left behind"
[ "$(cat "$data/data.json" 2>/dev/null)" = "$doc" ] || fail "data.json was not kept"
[ ! -e "$data/instance.json" ] || fail "the running Brovik was not stopped in order"

echo "-- uninstall with /REMOVEDATA"
wine "$setup" /S || fail "the third install failed: $?"
wine "$inst/uninstall.exe" /S /REMOVEDATA || fail "the uninstaller failed: $?"
wait_uninstalled
[ ! -e "$data" ] || fail "the records folder stayed with /REMOVEDATA"
echo "windows_install: ok"
