#!/bin/bash
# Runs inside the local container (debian:bookworm-slim) with the project
# mounted at /opt/app: installs what the project needs, starts it on port 8080
# and waits until something answers there. Exit status 0 means it answers.

# A step that fails is passed over; the wait at the end is what decides.
set +e
export DEBIAN_FRONTEND=noninteractive

apt-get update -qq >/dev/null
apt-get install -y -qq ca-certificates curl >/dev/null

# Starts a server that must outlive this script: docker exec returns only when
# every holder of its output has let go, so the server gets no input, writes
# only to the log, and leaves our session.
start() {
  setsid nohup "$@" </dev/null >>/tmp/app.log 2>&1 &
}

# The static server. python3's stock http.server listens with a backlog of 5
# and closes every connection, and its threaded form spends a thread on each
# person, so a crowd of a few hundred already waits more than a second (see
# bench/static-server). This one serves the folder as the stock server does
# (the same paths, index.html or index.htm for a folder, a listing without
# one, the same content types, 404 for what is not there) on python3's own
# event loop, a few processes sharing one listening socket with the largest
# crowd in its backlog, and keeps connections open. Unlike the stock server
# it never follows a link out of the folder.
IFS= read -r -d '' static_server <<'PYTHON'
import asyncio
import email.utils
import html
import mimetypes
import os
import posixpath
import resource
import socket
import time
import urllib.parse

ROOT = os.path.realpath("/opt/app")
PORT = 8080
WORKERS = min(os.cpu_count() or 1, 4)

# Bounds on what one request may send: its head, its header count and a body,
# which a GET or HEAD does not need and which is read only to be dropped.
HEAD_LIMIT = 64 * 1024
HEADER_COUNT = 100
BODY_LIMIT = 1024 * 1024
# Files up to this size go out with their head in one write.
WHOLE = 256 * 1024

# The stock server's own additions to the system's types.
EXTRA_TYPES = {".gz": "application/gzip", ".Z": "application/octet-stream",
               ".bz2": "application/x-bzip2", ".xz": "application/x-xz"}


def content_type(path):
    ext = posixpath.splitext(path)[1]
    if ext in EXTRA_TYPES:
        return EXTRA_TYPES[ext]
    if ext.lower() in EXTRA_TYPES:
        return EXTRA_TYPES[ext.lower()]
    return mimetypes.guess_type(path)[0] or "application/octet-stream"


def local_path(path):
    """The file that a request path names in ROOT, or None when it names
    nothing there; "." and ".." go no higher than ROOT, and neither does a
    link. The name stays as asked: the type goes by it, as in the stock
    server."""
    try:
        path = urllib.parse.unquote(path, errors="strict")
    except UnicodeDecodeError:
        return None
    if "\0" in path:
        return None
    full = ROOT
    for word in posixpath.normpath(path).split("/"):
        if word and word not in (os.curdir, os.pardir):
            full = os.path.join(full, word)
    return full if inside(full) else None


def inside(full):
    real = os.path.realpath(full)
    return real == ROOT or real.startswith(ROOT + os.sep)


stamped = [0, ""]


def now():
    second = int(time.time())
    if stamped[0] != second:
        stamped[:] = [second, email.utils.formatdate(second, usegmt=True)]
    return stamped[1]


def listing(path, folder):
    try:
        names = sorted(os.listdir(folder), key=str.lower)
    except OSError:
        return None
    title = "Directory listing for " + html.escape(urllib.parse.unquote(path), quote=False)
    rows = []
    for name in names:
        full = os.path.join(folder, name)
        link = label = name + "/" if os.path.isdir(full) else name
        if os.path.islink(full):
            label = name + "@"
        rows.append('<li><a href="%s">%s</a></li>' % (
            urllib.parse.quote(link, errors="surrogatepass"), html.escape(label, quote=False)))
    page = ('<!DOCTYPE HTML>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            "<title>%s</title>\n</head>\n<body>\n<h1>%s</h1>\n<hr>\n<ul>\n%s\n</ul>\n<hr>\n"
            "</body>\n</html>\n") % (title, title, "\n".join(rows))
    return page.encode("utf-8", "surrogateescape")


class Answer:
    def __init__(self, status, reason, headers=(), body=b"", file=None, size=0):
        self.status, self.reason, self.headers = status, reason, list(headers)
        self.body, self.file = body, file
        self.size = size if file else len(body)


def failure(status, reason):
    page = ('<!DOCTYPE HTML>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
            "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
            "<p>Error code: %d</p>\n<p>Message: %s.</p>\n</body>\n</html>\n") % (
                status, html.escape(reason, quote=False))
    return Answer(status, reason, [("Content-Type", "text/html;charset=utf-8")], page.encode())


def answer(target, headers):
    if target.startswith(("http://", "https://")):
        target = urllib.parse.urlsplit(target).path or "/"
    path, _, query = target.partition("#")[0].partition("?")
    full = local_path(path)
    if full is None:
        return failure(404, "File not found")
    if os.path.isdir(full):
        if not path.endswith("/"):
            return Answer(301, "Moved Permanently",
                          [("Location", path + "/" + ("?" + query if query else ""))])
        index = next((os.path.join(full, name) for name in ("index.html", "index.htm")
                      if os.path.isfile(os.path.join(full, name))), None)
        if index is None:
            page = listing(path, full)
            if page is None:
                return failure(404, "No permission to list directory")
            return Answer(200, "OK", [("Content-Type", "text/html; charset=utf-8")], page)
        if not inside(index):
            return failure(404, "File not found")
        full = index
    elif path.endswith("/"):
        return failure(404, "File not found")
    try:
        f = open(full, "rb")
    except OSError:
        return failure(404, "File not found")
    st = os.fstat(f.fileno())
    since = headers.get("if-modified-since")
    if since and "if-none-match" not in headers:
        try:
            seen = email.utils.parsedate_to_datetime(since).timestamp()
        except (TypeError, ValueError, IndexError, OverflowError):
            seen = None
        if seen is not None and int(st.st_mtime) <= seen:
            f.close()
            return Answer(304, "Not Modified")
    return Answer(200, "OK", [("Content-Type", content_type(full)),
                              ("Last-Modified", email.utils.formatdate(st.st_mtime, usegmt=True))],
                  file=f, size=st.st_size)


async def read_request(reader):
    """(method, target, version, headers), None when the client has gone
    between requests; ValueError for what is not a request we take."""
    try:
        head = await reader.readuntil(b"\r\n\r\n")
    except asyncio.IncompleteReadError as cut:
        if cut.partial.strip():
            raise ValueError("cut short")
        return None
    except asyncio.LimitOverrunError:
        raise ValueError("head too large")
    lines = head.decode("iso-8859-1").split("\r\n")
    while lines and not lines[0]:
        lines.pop(0)  # blank lines before a request are allowed
    words = lines[0].split() if lines else []
    if len(words) != 3 or not words[2].startswith("HTTP/"):
        raise ValueError("bad request line")
    headers = {}
    for line in lines[1:]:
        if not line:
            continue
        name, colon, value = line.partition(":")
        if not colon or len(headers) >= HEADER_COUNT:
            raise ValueError("bad headers")
        name = name.strip().lower()
        value = value.strip()
        headers[name] = headers[name] + ", " + value if name in headers else value
    if "transfer-encoding" in headers:
        raise ValueError("a body of unknown length")
    length = headers.get("content-length", "0")
    if not length.isdigit() or int(length) > BODY_LIMIT:
        raise ValueError("bad body length")
    if int(length):
        await reader.readexactly(int(length))
    return words[0], words[1], words[2], headers


async def linger(reader, writer):
    """Reads what is left of a request that was refused before it was read,
    for a moment: closing on unread bytes resets the connection, and the
    client may then lose the answer."""
    writer.write_eof()
    left = BODY_LIMIT

    async def drop():
        nonlocal left
        while left > 0 and (chunk := await reader.read(min(left, 65536))):
            left -= len(chunk)

    try:
        await asyncio.wait_for(drop(), 2)
    except (asyncio.TimeoutError, OSError):
        pass


async def serve(reader, writer):
    try:
        while True:
            method, keep = "GET", False
            try:
                got = await read_request(reader)
            except (ValueError, asyncio.IncompleteReadError):
                got = failure(400, "Bad request")
            if got is None:
                return
            if isinstance(got, Answer):
                reply = got
            else:
                method, target, version, headers = got
                tokens = {t.strip().lower() for t in headers.get("connection", "").split(",")}
                keep = "close" not in tokens if version == "HTTP/1.1" else "keep-alive" in tokens
                if method not in ("GET", "HEAD"):
                    reply = failure(501, "Unsupported method (%r)" % method)
                elif not target.startswith(("/", "http://", "https://")):
                    reply, keep = failure(400, "Bad request"), False
                else:
                    reply = answer(target, headers)
            lines = ["HTTP/1.1 %d %s" % (reply.status, reply.reason), "Server: kestrova-static",
                     "Date: " + now()]
            lines += ["%s: %s" % pair for pair in reply.headers]
            if reply.status != 304:
                lines.append("Content-Length: %d" % reply.size)
            lines.append("Connection: keep-alive" if keep else "Connection: close")
            head = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1", "replace")
            if method == "HEAD" or reply.status == 304:
                writer.write(head)
                if reply.file:
                    reply.file.close()
            elif reply.file:
                with reply.file as f:
                    if reply.size <= WHOLE:
                        writer.write(head + f.read(reply.size))
                    else:
                        writer.write(head)
                        while chunk := f.read(WHOLE):
                            writer.write(chunk)
                            await writer.drain()
            else:
                writer.write(head + reply.body)
            await writer.drain()
            if not keep:
                if isinstance(got, Answer):
                    await linger(reader, writer)
                return
    except OSError:
        pass
    finally:
        writer.close()


async def main(sock):
    server = await asyncio.start_server(serve, sock=sock, limit=HEAD_LIMIT, backlog=4096)
    async with server:
        await server.serve_forever()


# A connection is a descriptor, and a crowd of 1,000 may all be on one
# process; a soft limit of 1024 would make it wait for accepts.
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if soft != hard:
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (ValueError, OSError):
        pass
sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
sock.bind(("0.0.0.0", PORT))
sock.listen(4096)
sock.setblocking(False)
for _ in range(WORKERS - 1):
    if os.fork() == 0:
        break
asyncio.run(main(sock))
PYTHON


# Dependencies shipped in node_modules can hold package.json files of their
# own; only the project's count.
package=$(find /opt/app -name node_modules -prune -o -name package.json -print -quit)

if [ -n "$package" ]; then
  apt-get install -y -qq nodejs npm >/dev/null
  cd "$(dirname "$package")" || exit 1
  if [ ! -d node_modules ]; then
    timeout 90 npm install --omit=dev --no-audit --no-fund >/tmp/install.log 2>&1
  fi
  start env PORT=8080 HOST=0.0.0.0 npm start
else
  if [ -f /opt/app/requirements.txt ] || [ -f /opt/app/app.py ]; then
    apt-get install -y -qq python3 python3-pip >/dev/null
    cd /opt/app || exit 1
    if [ -f /opt/app/requirements.txt ]; then
      timeout 70 python3 -m pip install --break-system-packages -q -r /opt/app/requirements.txt \
        >/tmp/install.log 2>&1
    fi
    if grep -qi fastapi /opt/app/requirements.txt 2>/dev/null; then
      start python3 -m uvicorn app:app --host 0.0.0.0 --port 8080
    elif [ -f /opt/app/app.py ]; then
      start env PORT=8080 python3 app.py
    else
      start python3 -c "$static_server"
    fi
  fi

  # Independent of the Python step: with both, the second server finds the
  # port taken and the first one answers.
  if [ -f /opt/app/index.php ]; then
    apt-get install -y -qq php-cli >/dev/null
    start php -S 0.0.0.0:8080 -t /opt/app
  fi

  # The stock image has no python3.
  if [ ! -f /opt/app/app.py ] && [ ! -f /opt/app/index.php ] && [ -f /opt/app/index.html ]; then
    apt-get install -y -qq python3 >/dev/null
    cd /opt/app || exit 1
    start python3 -c "$static_server"
  fi
fi

# Any status code means a server answers, a 404 or a 500 too; curl prints 000
# when nothing does.
for ((try = 1; try <= 30; try++)); do
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 http://127.0.0.1:8080/)
  if [ -n "$code" ] && [ "$code" != "000" ]; then
    echo "HTTP $code"
    exit 0
  fi
  sleep 1
done

# The last 240 bytes of each log that exists, under tail's own headers. A
# cut inside a line moves on to the first line break in those bytes, when
# there is one, so that each excerpt reads from a line's start.
log_tails() {
  local log gap=""
  for log in "$@"; do
    [ -f "$log" ] || continue
    printf '%s==> %s <==\n' "$gap" "$log"
    gap=$'\n'
    # The byte before the last 240 and all of them but the last: a line
    # break there starts a whole line within them.
    if [ "$(wc -c <"$log")" -gt 240 ] &&
      [ "$(tail -c 241 "$log" | head -c 240 | tr -cd '\n' | wc -c)" -gt 0 ]; then
      tail -c 241 "$log" | { IFS= read -r _; cat; }
    else
      tail -c 240 "$log"
    fi
  done
}

echo "did not listen"
log_tails /tmp/app.log /tmp/install.log
exit 1
