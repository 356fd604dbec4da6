# Sourced by the scripts that drive the real program with a browser (the page
# tests, the typing benchmark). It installs the program in a fresh temporary
# root, starts it there with no window, and at exit ends it and checks that
# nothing those scripts started is left running.
#
#   source scripts/program-under-test.sh
#   start_program /path/to/built/quorvel.editor   # sets root, port, pid, url
#   TMPDIR="$root/tmp" node ...                    # browsers keep their profile in the root
#
# Everything started for the run can be recognised by the root: the program
# runs from it and the browser's profile lives under it, so a process whose
# executable, working folder or command line names the root is a leftover.

# Prints the pids of processes that belong to the run (other than this shell).
processes_of_root() {
  local dir p exe cwd
  for dir in /proc/[0-9]*; do
    p=${dir#/proc/}
    [ "$p" = "$$" ] && continue
    exe=$(readlink "$dir/exe" 2>/dev/null || true)
    cwd=$(readlink "$dir/cwd" 2>/dev/null || true)
    if [[ "$exe" == "$root"/* || "$cwd" == "$root" || "$cwd" == "$root"/* ]] ||
       { tr '\0' ' ' <"$dir/cmdline"; } 2>/dev/null | grep -qF -- "$root/"; then
      echo "$p"
    fi
  done
}

stop_program() {
  local status=$? left
  if [ -n "${pid:-}" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  left=$(processes_of_root)
  if [ -n "$left" ]; then
    echo "left running after the run, now killed:" >&2
    for p in $left; do
      echo "  $p: $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | cut -c1-200)" >&2
      kill -9 "$p" 2>/dev/null || true
    done
    status=1
  fi
  rm -rf "$root"
  exit "$status"
}

# Whether process $1 itself listens on port $2: another run's program that
# happens to have taken the port answers as well.
listens_on() {
  local hex inode fds
  hex=$(printf '%04X' "$2")
  fds=$(ls -l "/proc/$1/fd" 2>/dev/null) || return 1
  for inode in $(awk -v p=":$hex" '$2 ~ p"$" && $4 == "0A" {print $10}' /proc/net/tcp /proc/net/tcp6 2>/dev/null); do
    [[ "$fds" == *"socket:[$inode]"* ]] && return 0
  done
  return 1
}

start_program() {
  local bin
  bin=$(realpath "$1")
  root=$(mktemp -d /tmp/quorvel-e2e.XXXXXX)
  mkdir -p "$root/tmp"
  cp "$bin" "$root/quorvel.editor"
  port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
  url="http://127.0.0.1:$port"
  trap stop_program EXIT
  # exec: the background job's pid is the program's own, so stop_program ends
  # the program and not a shell that was waiting for it.
  (cd "$root" && PORT=$port QUORVEL_NO_WINDOW=1 QUORVEL_NO_DIALOGS=1 exec ./quorvel.editor >"$root/stdout.log" 2>&1) &
  pid=$!
  for _ in $(seq 100); do
    curl -sf "$url/api/app/version" >/dev/null 2>&1 && listens_on "$pid" "$port" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the program did not start; its output:" >&2
  cat "$root/stdout.log" >&2 || true
  return 1
}
