#!/usr/bin/env bash
# Signs a Windows program in place with osslsigncode when a certificate is
# given, and does nothing otherwise (an unsigned build):
#   BROVIK_SIGN_PKCS12     the certificate with its key, a .p12/.pfx file
#   BROVIK_SIGN_PASSWORD_FILE  a file holding its password (optional; not on
#                          the command line, where other users could read it)
#   BROVIK_SIGN_TIMESTAMP  a timestamping service's URL (optional)
# Usage: sign.sh FILE.exe
set -euo pipefail
file=$1
[ -n "${BROVIK_SIGN_PKCS12:-}" ] || exit 0
args=(sign -pkcs12 "$BROVIK_SIGN_PKCS12" -n Brovik -h sha256)
[ -n "${BROVIK_SIGN_PASSWORD_FILE:-}" ] && args+=(-readpass "$BROVIK_SIGN_PASSWORD_FILE")
[ -n "${BROVIK_SIGN_TIMESTAMP:-}" ] && args+=(-ts "$BROVIK_SIGN_TIMESTAMP")
osslsigncode "${args[@]}" -in "$file" -out "$file.signed" >/dev/null
mv -f "$file.signed" "$file"
