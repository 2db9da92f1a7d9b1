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

# python3's stock http.server listens with a backlog of 5 and closes every
# connection, so a crowd of 25 already waits seconds. This one holds the
# largest crowd in its backlog, takes each connection on its own thread and
# keeps connections open (files are sent with Content-Length).
static_server='
import functools
import http.server


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 4096


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"


Server(("0.0.0.0", 8080), functools.partial(Handler, directory="/opt/app")).serve_forever()
'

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

echo "did not listen"
tail -c 240 /tmp/app.log /tmp/install.log 2>/dev/null
exit 1
