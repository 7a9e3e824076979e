# Sourced by scripts that run Windows programs under Wine: wine_session
# <prefix> exports WINEPREFIX (and quiet Wine settings), starts an Xvfb of its
# own for windows the programs make (it picks a free display number itself,
# so two runs on one machine do not clash), exports DISPLAY, creates the
# prefix once (so parallel programs do not race to make it), and sets
# wine_cleanup (ends wineserver and the Xvfb) as the EXIT trap.
wine_session() {
  export WINEPREFIX="$1" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  local dpipe dnum
  dpipe=$(mktemp -u); mkfifo "$dpipe"
  Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$dpipe" >/dev/null 2>&1 &
  wine_xvfb=$!
  read -r dnum <"$dpipe"; rm -f "$dpipe"
  export DISPLAY=:$dnum
  trap wine_cleanup EXIT
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
}
wine_cleanup() { wineserver -k >/dev/null 2>&1 || true; kill "$wine_xvfb" >/dev/null 2>&1 || true; }
