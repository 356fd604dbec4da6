#!/usr/bin/env bash
# Library search speed against grep (and ripgrep when installed) on the same
# data: 10,000 Russian HTML documents of about 10 KB each, a few of them in
# windows-1251, searched for one case-insensitive Cyrillic word.
#
# Usage: bench/search.sh [path of the built program]   (default build/quorvel.editor)
# Needs python3 and curl. Prints the times and the ratios; exits 0.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$here/build/quorvel.editor}
[ -x "$program" ] || { echo "program not found: $program (build first)" >&2; exit 1; }
docs=${DOCS:-10000}
query=${QUERY:-СВЕТЛЯЧОК}
runs=${RUNS:-3}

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

now() { date +%s.%N; }
# best of $runs wall-clock seconds of a command
best() {
  local b=
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(now); "$@" >/dev/null; t1=$(now)
    b=$(python3 -c "t=$t1-$t0; b='$b'; print(t if not b or t<float(b) else b)")
  done
  echo "$b"
}

api() {
  curl -sf -X POST -H 'Content-Type: application/json' \
    --data "{\"query\":\"$query\"}" "http://127.0.0.1:$port/api/search"
}

# warm the page cache once for everybody
find "$work/lib" -type f -print0 | xargs -0 cat >/dev/null

hits=$(api | python3 -c 'import json,sys; r=json.load(sys.stdin) or []; print(len(r), len({x["relativePath"] for x in r}))')
echo "query: $query; /api/search: $hits (occurrences, files)"
echo "grep -rilF: $(LC_ALL=C.UTF-8 grep -rilF "$query" "$work/lib" | wc -l) files (grep does not decode windows-1251)"

t_api=$(best api)
t_grep=$(best env LC_ALL=C.UTF-8 grep -rilF "$query" "$work/lib")
printf '%-28s %8.3f s\n' "/api/search" "$t_api" "grep -rilF (C.UTF-8)" "$t_grep"
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
echo "ratio /api/search : grep = $(ratio "$t_api" "$t_grep")  (below 1 is faster than grep)"
if command -v rg >/dev/null; then
  t_rg=$(best rg -il -F "$query" "$work/lib")
  printf '%-28s %8.3f s\n' "rg -il -F" "$t_rg"
  echo "ratio /api/search : rg = $(ratio "$t_api" "$t_rg")"
else
  echo "rg: not installed"
fi
