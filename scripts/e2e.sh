#!/usr/bin/env bash
# Page tests: starts the real program in a temporary install root with no
# window, then drives the page with headless Chromium.
set -euo pipefail
bin=$(realpath "$1")
cd "$(dirname "$0")/.."
root=$(mktemp -d /tmp/quorvel-e2e.XXXXXX)
cp "$bin" "$root/quorvel.editor"
port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
(cd "$root" && PORT=$port QUORVEL_NO_WINDOW=1 QUORVEL_NO_DIALOGS=1 ./quorvel.editor >"$root/stdout.log" 2>&1) &
pid=$!
trap 'kill $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$root"' EXIT
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$port/api/app/version" >/dev/null 2>&1 && break
  sleep 0.1
done
cd frontend
# Screenshots stay with the build's outputs, next to the tested binary.
artifacts="$(dirname "$bin")/e2e-artifacts"
QUORVEL_E2E_URL="http://127.0.0.1:$port" QUORVEL_E2E_ROOT="$root" QUORVEL_E2E_ARTIFACTS="$artifacts" \
  node e2e/run.mjs "${@:2}"
