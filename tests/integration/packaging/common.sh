# Shared by the packaging tests: checks, waiting on a condition, the program's window.
failures=0
check() {
  if eval "$2"; then
    echo "ok: $1"
  else
    echo "FAIL: $1" >&2
    failures=$((failures + 1))
    return 1
  fi
}
# wait_for <what> <seconds> <condition>: polls the condition; on giving up says what it waited for.
wait_for() {
  local what="$1" limit="$2" condition="$3" deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    if eval "$condition"; then return 0; fi
    sleep 0.2
  done
  echo "gave up after ${limit}s waiting for: $what" >&2
  return 1
}
# Removes the system package, whatever state an earlier run left it in.
purge_package() {
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -q vonu-desktop >/dev/null 2>&1 || true
}
