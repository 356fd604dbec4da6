#!/usr/bin/python3
"""A smart-HTTP git server for tests: `git http-backend` behind Basic auth,
with TLS when a certificate is given. Only the standard library.

usage: githttp.py ROOT PORT USER:PASS [CERT KEY]
Listens on 127.0.0.1:PORT and serves the bare repositories under ROOT."""
import base64, http.server, os, ssl, subprocess, sys, urllib.parse

ROOT, PORT = os.path.abspath(sys.argv[1]), int(sys.argv[2])
CRED = sys.argv[3]
EXPECT = 'Basic ' + base64.b64encode(CRED.encode()).decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, fmt, *args):
        pass

    def reply(self, code, headers, body):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        if 'chunked' in self.headers.get('Transfer-Encoding', '').lower():
            out = bytearray()
            while True:
                size = int(self.rfile.readline().split(b';')[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b'\r\n', b'\n', b''):
                        pass
                    return bytes(out)
                out += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get('Content-Length') or 0))

    def do_GET(self):
        self.git()

    def do_POST(self):
        self.git()

    def git(self):
        body = self.read_body()
        if self.headers.get('Authorization') != EXPECT:
            return self.reply(401, [('WWW-Authenticate', 'Basic realm="git"'), ('Content-Type', 'text/plain')],
                              b'auth required\n')
        path, _, query = self.path.partition('?')
        env = {'PATH': os.environ.get('PATH', '/usr/bin:/bin'), 'GIT_PROJECT_ROOT': ROOT, 'GIT_HTTP_EXPORT_ALL': '1',
               'REQUEST_METHOD': self.command, 'PATH_INFO': urllib.parse.unquote(path), 'QUERY_STRING': query,
               'CONTENT_TYPE': self.headers.get('Content-Type', ''), 'CONTENT_LENGTH': str(len(body)),
               'REMOTE_ADDR': self.client_address[0], 'REMOTE_USER': CRED.split(':')[0],
               'GIT_PROTOCOL': self.headers.get('Git-Protocol', ''),
               'HTTP_CONTENT_ENCODING': self.headers.get('Content-Encoding', '')}
        p = subprocess.run(['git', 'http-backend'], input=body, env=env, capture_output=True)
        raw = p.stdout
        sep, n = raw.find(b'\r\n\r\n'), 4
        if sep < 0:
            sep, n = raw.find(b'\n\n'), 2
        code, headers = 200, []
        for line in raw[:max(sep, 0)].decode('latin-1').splitlines():
            k, _, v = line.partition(':')
            v = v.strip()
            if k.lower() == 'status':
                code = int(v.split()[0])
            elif k:
                headers.append((k, v))
        if p.returncode and not raw:
            code = 500
        self.reply(code, headers, raw[sep + n:] if sep >= 0 else b'')


srv = http.server.ThreadingHTTPServer(('127.0.0.1', PORT), Handler)
srv.daemon_threads = True
if len(sys.argv) > 5:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[4], sys.argv[5])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
srv.serve_forever()
