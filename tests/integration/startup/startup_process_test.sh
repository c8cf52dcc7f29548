#!/usr/bin/env bash
# The program as a process: its window on a real X server, a start without a display, and a
# failure while the context is built.
set -uo pipefail
app="$1"
probe="$2"
session="$3"
failures=0
check() {
  if ! eval "$2"; then
    echo "FAIL: $1" >&2
    failures=$((failures + 1))
  else
    echo "ok: $1"
  fi
}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# 1. Without a display the build of the application fails: a panic message and a non-zero status.
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$tmp" timeout 60 "$app" >"$tmp/out" 2>"$tmp/err"
status=$?
cat "$tmp/err" >&2
check "no display: non-zero status (got $status)" '[ "$status" -ne 0 ] && [ "$status" -ne 124 ]'
check "no display: says building the application failed" 'grep -q "error while building the application" "$tmp/err"'

# 2. A panic while the context is built: the panic text, then the start-up's line, status 101.
timeout 60 "$probe" >"$tmp/out" 2>"$tmp/err"
status=$?
cat "$tmp/err" >&2
check "context panic: status 101 (got $status)" '[ "$status" -eq 101 ]'
check "context panic: panic text first, then the start-up line" \
  'grep -n "" "$tmp/err" | grep -q "^1:thread .create-generated-context. panicked: injected failure" && tail -n 1 "$tmp/err" | grep -q "creating the generated context panicked"'

# 3. On a real X server the main window is "Vonu (dev)", 800 x 600. Its geometry is read once the
# window is mapped (GTK sizes a window before it maps it); the wait gives up after 120 s or when the
# program ends first, and says which.
cat >"$tmp/window.sh" <<'INNER'
#!/usr/bin/env bash
set -u
HOME="$2" "$1" >"$2/app.log" 2>&1 &
pid=$!
id=""
deadline=$((SECONDS + 120))
while [ -z "$id" ] && [ "$SECONDS" -lt "$deadline" ] && kill -0 "$pid" 2>/dev/null; do
  id=$(xdotool search --onlyvisible --name '^Vonu \(dev\)$' 2>/dev/null | head -n 1)
  [ -n "$id" ] || sleep 0.1
done
if [ -z "$id" ]; then
  if kill -0 "$pid" 2>/dev/null; then
    echo "no mapped window titled Vonu (dev) after 120 s" >"$2/geometry"
    kill "$pid"
  else
    echo "the program ended before it mapped its window:" >"$2/geometry"
    cat "$2/app.log" >>"$2/geometry"
  fi
  wait "$pid" 2>/dev/null
  exit 1
fi
xdotool getwindowgeometry "$id" >"$2/geometry"
kill "$pid"
wait "$pid" 2>/dev/null
exit 0
INNER
chmod +x "$tmp/window.sh"
"$session" "$tmp/window.sh" "$app" "$tmp"
cat "$tmp/geometry" >&2
check "window: titled Vonu (dev), 800x600" 'grep -q "Geometry: 800x600" "$tmp/geometry"'

exit $((failures > 0))
