# The program as the benchmarks drive it: started from its install root
# without a window on a free port, asked over plain HTTP/1.1 sockets (no
# client library that pools or buffers on its own), ended by its pid.
# The shell scripts put this folder on PYTHONPATH.
import json, os, signal, socket, subprocess, time

BASE_ENV = {"QUORVEL_NO_WINDOW": "1", "QUORVEL_NO_DIALOGS": "1", "UPDATE_CHECK": "false"}


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def read_answer(c):
    """One answer with a Content-Length from a kept-alive connection: (status, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = c.recv(65536)
        if not got: raise OSError("closed")
        data += got
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.split(b"\r\n")
    length = next((int(l.split(b":")[1]) for l in lines if l.lower().startswith(b"content-length:")), 0)
    while len(body) < length:
        got = c.recv(65536)
        if not got: raise OSError("closed")
        body += got
    return int(lines[0].split()[1]), body


class Program:
    """./quorvel.editor in `root`; `env` is added to this process's environment, `drop` names taken out."""

    def __init__(self, root, env=None, drop=()):
        self.port = free_port()
        full = dict(os.environ, PORT=str(self.port), **BASE_ENV, **(env or {}))
        for k in drop: full.pop(k, None)
        self.process = subprocess.Popen(["./quorvel.editor"], cwd=root, env=full, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.epoch = ""

    @property
    def pid(self):
        return self.process.pid

    def head(self, method, target, length, headers=""):
        epoch = "X-Quorvel-Library-Epoch: %s\r\n" % self.epoch if self.epoch else ""
        return ("%s %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n%sContent-Length: %d\r\n%s\r\n"
                % (method, target, self.port, epoch, length, headers)).encode()

    def send(self, c, method, target, body=b"", headers=""):
        """One request on the kept-alive connection c: (status, body)."""
        c.sendall(self.head(method, target, len(body), headers) + body)
        return read_answer(c)

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port))

    def request(self, method, target, body=b"", headers=""):
        """One request on a connection of its own, closed after the answer: (status, body)."""
        c = self.connect()
        try:
            c.sendall(self.head(method, target, len(body), "Connection: close\r\n" + headers) + body)
            data = b""
            while True:
                got = c.recv(65536)
                if not got: break
                data += got
        finally:
            c.close()
        head, _, rest = data.partition(b"\r\n\r\n")
        return int(head.split()[1]), rest

    def post_json(self, target, value):
        return self.request("POST", target, json.dumps(value, ensure_ascii=False).encode(),
                            "Content-Type: application/json\r\n")

    def ready(self, tries=800):
        """Waits until the program answers; keeps the library's epoch for the requests that follow."""
        for _ in range(tries):
            if self.process.poll() is not None: raise SystemExit("the program ended with %d" % self.process.returncode)
            try:
                self.epoch = json.loads(self.request("GET", "/api/config")[1])["libraryEpoch"]
                return self.epoch
            except OSError:
                time.sleep(0.025)
        raise SystemExit("the program did not start")

    def rss_mb(self):
        with open("/proc/%d/status" % self.pid) as f:
            return next(int(l.split()[1]) for l in f if l.startswith("VmRSS")) / 1024

    def stop(self, timeout=120):
        """SIGTERM, as a closed window or a session end ends it; a non-zero end is a failure."""
        self.process.send_signal(signal.SIGTERM)
        if self.process.wait(timeout=timeout) != 0:
            raise SystemExit("the program ended with %d" % self.process.returncode)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
