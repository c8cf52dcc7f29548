#!/usr/bin/env bash
# Updates end to end against the local HTTPS update server, with the key the build made for these
# tests. The programs are the 0.0.1 and 0.0.2 builds made for them (see CMakeLists.txt):
# - a package whose signature does not match leaves the installed .deb and the portable folder
#   exactly as they were;
# - an installed 0.0.1 .deb finds 0.0.2 under its own platform key, verifies it and has apt-get
#   install it (as root, directly): dpkg-query then reports 0.0.2;
# - a portable folder 0.0.1 is replaced by 0.0.2, and a file beside the folder survives.
set -uo pipefail
package="$1" dir="$2" port="$3" identifier="$4" domain="$5" marker="$6" session="$7" python="$8"
server_script="$9" minisign="${10}"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
host=updates.vonu.localhost
base="https://$host:$port"
arch=$(uname -m)
tmp=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null
  purge_package
  rm -rf "$tmp"
}
trap cleanup EXIT
purge_package

# The certificate authority that the update programs trust (their build names this file).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/ca.key" -out "$dir/ca.pem" \
  -days 2 -subj "/CN=Vonu Packaging Test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$tmp/server.key" -out "$tmp/server.csr" \
  -subj "/CN=$host" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\n' "$host" >"$tmp/server.ext"
openssl x509 -req -in "$tmp/server.csr" -CA "$dir/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial -out "$tmp/server.pem" \
  -days 2 -extfile "$tmp/server.ext" 2>/dev/null || { echo "cannot make the test certificates" >&2; exit 1; }

echo '{}' >"$tmp/routes.json"
"$python" "$server_script" --cert "$tmp/server.pem" --key "$tmp/server.key" --routes "$tmp/routes.json" \
  --log "$tmp/requests.log" --port-file "$tmp/port" --port "$port" 2>"$tmp/server.err" &
server=$!
wait_for "the update server on port $port" 30 '[ -s "$tmp/port" ]' || { cat "$tmp/server.err" >&2; exit 1; }

for version in 0.0.1 0.0.2; do
  "$package" deb "$dir/deb-$version/vonu-desktop" "$version" "$tmp/out" "$identifier" "$domain" >/dev/null &&
    "$package" portable "$dir/app-$version/vonu-desktop" "$version" "$tmp/out" "$identifier" "$domain" "$marker" \
      >/dev/null || { echo "cannot make the $version packages" >&2; exit 1; }
done
deb1=$(ls "$tmp"/out/vonu-desktop_0.0.1_*.deb) deb2=$(ls "$tmp"/out/vonu-desktop_0.0.2_*.deb)
tar1=$(ls "$tmp"/out/vonu-desktop-0.0.1-*.tar.gz) tar2=$(ls "$tmp"/out/vonu-desktop-0.0.2-*.tar.gz)
signature() { # base64 of the minisign signature of a file, made with the test's key
  "$minisign" -S -s "$dir/keys/update.key" -m "$1" -x "$tmp/sig" >/dev/null 2>&1 && base64 -w0 "$tmp/sig"
}
good_deb=$(signature "$deb2") good_tar=$(signature "$tar2")
# Signed by the right key, but for other bytes.
bad_deb=$(signature "$deb1") bad_tar=$(signature "$tar1")
serve() { # serve <deb signature> <archive signature>: the manifest offers 0.0.2
  cat >"$tmp/routes.json.new" <<JSON
{"/desktop/manifest.json": {"body": "{\"version\": \"0.0.2\", \"platforms\": {\"linux-$arch-deb\": {\"url\": \"$base/pkg/vonu.deb\", \"signature\": \"$1\"}, \"linux-$arch-app\": {\"url\": \"$base/pkg/vonu.tar.gz\", \"signature\": \"$2\"}}}"},
 "/pkg/vonu.deb": {"file": "$deb2"}, "/pkg/vonu.tar.gz": {"file": "$tar2"}}
JSON
  mv "$tmp/routes.json.new" "$tmp/routes.json"
  : >"$tmp/requests.log"
}

DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb1" >"$tmp/apt" 2>&1 || { cat "$tmp/apt" >&2; exit 1; }
mkdir -p "$tmp/user"
tar -C "$tmp/user" -xzf "$tar1"
echo "mine" >"$tmp/user/beside.txt"
folder="$tmp/user/vonu-desktop"
snapshot() { (cd "$tmp/user" && find . -printf '%p %s %m\n' | sort && find . -type f -exec md5sum {} + | sort); }

# Runs a program under a real X server until its log shows `pattern` (the end of its update).
run_until() { # run_until <program> <log> <pattern>
  cat >"$tmp/run.sh" <<'INNER'
#!/usr/bin/env bash
. "$4/common.sh"
program="$1" log="$2" pattern="$3"
"$program" >"$log" 2>&1 &
pid=$!
wait_for "the program's log line \"$pattern\"" 240 'grep -q "$pattern" "$log"'
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit 0
INNER
  chmod +x "$tmp/run.sh"
  "$session" "$tmp/run.sh" "$1" "$2" "$3" "$here"
}

# 1. A signature that does not match the package: both stay as they were.
serve "$bad_deb" "$bad_tar"
before=$(snapshot)
run_until /usr/bin/vonu-desktop "$tmp/deb-bad.log" "was not installed"
check "bad signature: the .deb program fetched the .deb under linux-$arch-deb" 'grep -q "/pkg/vonu.deb" "$tmp/requests.log"'
check "bad signature: the .deb program says why nothing was installed" 'grep "was not installed" "$tmp/deb-bad.log"'
check "bad signature: dpkg-query still reports 0.0.1" '[ "$(dpkg-query -W -f="\${Version}" vonu-desktop)" = 0.0.1 ]'
run_until "$folder/vonu-desktop" "$tmp/app-bad.log" "was not installed"
check "bad signature: the portable program fetched the archive" 'grep -q "/pkg/vonu.tar.gz" "$tmp/requests.log"'
check "bad signature: the portable folder and its neighbour are untouched" '[ "$(snapshot)" = "$before" ]'

# 2. The installed .deb updates itself through the package manager.
serve "$good_deb" "$good_tar"
run_until /usr/bin/vonu-desktop "$tmp/deb.log" "installed; it runs from the next start\|was not installed"
cat "$tmp/deb.log" | grep -E "update|warning" >&2
check "the manifest was asked for with the running version 0.0.1" \
  'grep -q "/desktop/manifest.json?target=linux&arch=[^&]*&current_version=0.0.1" "$tmp/requests.log"'
check "dpkg-query reports 0.0.2 after the update" '[ "$(dpkg-query -W -f="\${Version}" vonu-desktop)" = 0.0.2 ]'
check "the installed program is the 0.0.2 package's" \
  'cmp -s /usr/lib/vonu-desktop/vonu-desktop <(dpkg-deb --fsys-tarfile "$deb2" | tar -xO ./usr/lib/vonu-desktop/vonu-desktop)'

# 3. The portable folder is replaced by 0.0.2; the file beside it survives.
run_until "$folder/vonu-desktop" "$tmp/app.log" "installed; it runs from the next start\|was not installed"
grep -E "update|warning" "$tmp/app.log" >&2
mkdir -p "$tmp/expected" && tar -C "$tmp/expected" -xzf "$tar2"
check "the portable folder now holds 0.0.2" 'diff -r -x "$marker" "$tmp/expected/vonu-desktop" "$folder" >&2 && [ -s "$folder/$marker" ]'
check "the file beside the folder survives" '[ "$(cat "$tmp/user/beside.txt")" = mine ]'
check "nothing else is left beside the folder" '[ "$(ls -A "$tmp/user" | tr "\n" " ")" = "beside.txt vonu-desktop " ]'

exit $((failures > 0))
