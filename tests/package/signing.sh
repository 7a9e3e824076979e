#!/usr/bin/env bash
# Signing with a certificate given (a throwaway self-signed one here): the
# program and the installer come out signed with it; without one, sign.sh
# leaves the file as it was.
# Usage: signing.sh DIST
set -euo pipefail
dist=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
version=$(bash "$(dirname "$0")/../../packaging/version.sh")
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fail() { echo "signing: $*" >&2; exit 1; }

mkdir "$t/src"
python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read("Brovik/brovik.exe"))' \
  "$dist/brovik-$version-win64.zip" >"$t/src/brovik.exe"
wrestool -x -t 14 "$t/src/brovik.exe" >"$t/src/brovik.ico"
cp "$t/src/brovik.exe" "$t/unsigned.exe"

bash "$root/packaging/windows/sign.sh" "$t/src/brovik.exe"
cmp -s "$t/src/brovik.exe" "$t/unsigned.exe" || fail "sign.sh changed the file without a certificate"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Brovik test signing" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$t/key.pem" -out "$t/cert.pem" 2>/dev/null
printf 'test-password' >"$t/pass"
openssl pkcs12 -export -inkey "$t/key.pem" -in "$t/cert.pem" -passout file:"$t/pass" -out "$t/cert.p12"
export BROVIK_SIGN_PKCS12=$t/cert.p12 BROVIK_SIGN_PASSWORD_FILE=$t/pass

bash "$root/packaging/windows/sign.sh" "$t/src/brovik.exe"
makensis -V1 -DVERSION="$version" -DSRCDIR="$t/src" -DOUTFILE="$t/setup.exe" \
  -DSIGN="bash $root/packaging/windows/sign.sh" "$root/packaging/windows/installer.nsi" >/dev/null
for f in "$t/src/brovik.exe" "$t/setup.exe"; do
  out=$(osslsigncode verify -CAfile "$t/cert.pem" -in "$f" 2>&1) || fail "$(basename "$f") is not signed: $out"
  grep -q "Brovik test signing" <<<"$out" || fail "$(basename "$f") is signed by someone else: $out"
done
if osslsigncode verify -CAfile "$t/cert.pem" -in "$t/unsigned.exe" >/dev/null 2>&1; then
  fail "the check passes an unsigned file"
fi
echo "signing: ok"
