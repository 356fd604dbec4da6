#!/usr/bin/env bash
# Library search speed against grep (and ripgrep when installed) on the same
# data: 10,000 Russian HTML documents of about 10 KB each, a few of them in
# windows-1251, searched for one case-insensitive Cyrillic word.
#
# Usage: bench/search.sh [path of the built program]   (default build/quorvel.editor)
# Needs python3 and curl. Prints one line per case and peer:
#   case: ours X ms, rg Y ms, ratio R
# (medians of RUNS=5 runs, ours and the peer taking turns); exits 0.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$here/build/quorvel.editor}
[ -x "$program" ] || { echo "program not found: $program (build first)" >&2; exit 1; }
docs=${DOCS:-10000}
query=${QUERY:-СВЕТЛЯЧОК}
runs=${RUNS:-5}

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

echo "generating $docs documents in $work/lib ..."
python3 - "$work/lib" "$docs" <<'EOF'
import os, random, sys
root, count = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
words = ("книга глава слово тишина город дорога ветер окно свет тень море берег лес поле "
         "человек время жизнь дело сердце голос память утро вечер ночь зима весна лето осень "
         "старый новый тёмный светлый долгий короткий тихий громкий ясный мягкий").split()
for i in range(count):
    book = os.path.join(root, f"Книга {i // 500:02d}", f"Часть {i // 50 % 10}")
    os.makedirs(book, exist_ok=True)
    paras = []
    size = 0
    while size < 10000:
        sent = " ".join(rnd.choice(words) for _ in range(rnd.randint(8, 16)))
        if i % 100 in (0, 1) and rnd.random() < 0.05:
            sent += " Светлячок"
        para = "<p>" + sent.capitalize() + ". " + "<b>" + rnd.choice(words) + "</b> " + sent + ".</p>\n"
        paras.append(para)
        size += len(para.encode())
    html = "<html><body>\n" + "".join(paras) + "</body></html>\n"
    name = os.path.join(book, f"глава-{i:05d}.html")
    data = html.encode("cp1251") if i % 1000 == 1 else html.encode()
    with open(name, "wb") as f:
        f.write(data)
EOF
echo "library size: $(du -sh "$work/lib" | cut -f1), files: $(find "$work/lib" -type f | wc -l)"

# The real program in a temporary install root, without a window.
mkdir -p "$work/root"
cp "$program" "$work/root/quorvel.editor"
printf 'quorvel.editor install root\n' > "$work/root/.install-root"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'PORT=%s\nDOCUMENTS_DIR=%s\n' "$port" "$work/lib" > "$work/root/.env"
(cd "$work/root" && QUORVEL_NO_WINDOW=1 exec ./quorvel.editor >/dev/null 2>&1) &
server_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/api/config" && break
  sleep 0.1
done

# Wall-clock milliseconds of one run of a command.
ms() {
  local t0 t1
  t0=$(date +%s%N); "$@" >/dev/null 2>&1 || true; t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000 ))
}
median() { python3 -c 'import statistics,sys; print(f"{statistics.median(float(x) for x in sys.argv[1:])/1000:.1f}")' "$@"; }

api() {
  curl -sf -X POST -H 'Content-Type: application/json' \
    --data "{\"query\":\"$1\"}" "http://127.0.0.1:$port/api/search"
}

# Our search as the page meets it: one request to the running program, timed
# inside the client, so no process start is counted on our side (curl's own
# start costs about 20 ms here); rg and grep are timed as the processes they are.
api_us() {
  python3 - "$port" "$1" <<'PY'
import http.client, json, sys, time
port, word = int(sys.argv[1]), sys.argv[2]
body = json.dumps({"query": word})
c = http.client.HTTPConnection("127.0.0.1", port)
c.connect()
t0 = time.perf_counter()
c.request("POST", "/api/search", body, {"Content-Type": "application/json"})
c.getresponse().read()
print(int((time.perf_counter() - t0) * 1e6))
PY
}

# warm the page cache once for everybody
find "$work/lib" -type f -print0 | xargs -0 cat >/dev/null

have_rg=""
command -v rg >/dev/null && have_rg=1
[ -n "$have_rg" ] || echo "rg: not installed; only grep is compared"

# One line per case and peer: medians of $runs runs, ours and the peer
# taking turns on the same files. Our time includes the HTTP round trip and
# finds every occurrence; rg and grep only list the files.
compare() {
  local name=$1 word=$2
  local hits
  hits=$(api "$word" | python3 -c 'import json,sys; r=json.load(sys.stdin) or []; print(len({x["relativePath"] for x in r}))')
  echo "# $name: \"$word\" is in $hits files by our search"
  local ours=() rgs=() greps=()
  for _ in $(seq "$runs"); do
    ours+=("$(api_us "$word")")
    [ -n "$have_rg" ] && rgs+=("$(ms rg -il -F "$word" "$work/lib")")
    greps+=("$(ms env LC_ALL=C.UTF-8 grep -rilF "$word" "$work/lib")")
  done
  local o; o=$(median "${ours[@]}")
  if [ -n "$have_rg" ]; then
    local r; r=$(median "${rgs[@]}")
    echo "$name: ours $o ms, rg $r ms, ratio $(python3 -c "print(f'{$o/$r:.2f}')")"
  fi
  local g; g=$(median "${greps[@]}")
  echo "$name: ours $o ms, grep $g ms, ratio $(python3 -c "print(f'{$o/$g:.2f}')")"
}

echo "rg -il -F and grep -rilF (C.UTF-8) only list files and do not decode windows-1251; ours finds every occurrence"
compare "search rare word" "$query"
compare "search absent word" "${ABSENT:-ЗЛАТОГОРЬЕ}"
compare "search common word" "${COMMON:-дорога}"
