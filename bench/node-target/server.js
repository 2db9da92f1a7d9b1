// A one-thread Node target for the benchmark, the kind of app a user brings:
// "hi" answers 200 "hi" at once, "file" reads a small static file for every
// request first. It stamps every request from its side, so that a client's
// latency splits into what the server made it wait and what the client added:
//
//   accepted   the 'connection' event: when Node took the socket off the
//              listen queue (its wait there is accepted minus the first
//              accept, since every client here opens its crowd at once)
//   arrived    the 'request' event: the request's bytes read and parsed
//   written    the answer's 'finish': handed to the kernel
//
// Node reads a socket only when its loop comes round to it, so the time a
// request's bytes sat in the kernel while the loop was busy with others shows
// as the loop's delay (monitorEventLoopDelay) and inside the turnaround, not
// as "in the app". Prints its port on the first line; on SIGUSR2 forgets
// what it stamped so far (a warm-up); on SIGTERM prints one JSON line of
// what it measured and exits.
//
//   node server.js hi|file [BACKLOG]
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const { monitorEventLoopDelay } = require('perf_hooks');

const mode = process.argv[2] || 'hi';
const backlog = Number(process.argv[3] || 511); // Node's own default
const page = path.join(__dirname, 'page.html');
const now = () => Number(process.hrtime.bigint()) / 1e6;

const conns = []; // per connection: { accepted, reqs: [{ arrived, written }] }
const loop = monitorEventLoopDelay({ resolution: 1 });
loop.enable();

function answer(res, body) {
  res.writeHead(200, { 'Content-Type': 'text/html', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

const server = http.createServer((req, res) => {
  const c = req.socket.stamps;
  const r = { arrived: now(), written: 0 };
  c.reqs.push(r);
  res.on('finish', () => { r.written = now(); });
  if (mode === 'file') {
    fs.readFile(page, 'utf8', (err, body) => answer(res, err ? 'missing' : body));
  } else {
    answer(res, 'hi');
  }
});
server.on('connection', (socket) => {
  socket.stamps = { accepted: now(), reqs: [] };
  conns.push(socket.stamps);
});
// A step of a thousand users keeps every connection for its whole length.
server.keepAliveTimeout = 60000;
server.headersTimeout = 61000;
server.listen({ port: 0, host: '127.0.0.1', backlog }, () => {
  process.stdout.write(`${server.address().port}\n`);
});

function pct(values, p) {
  if (values.length === 0) return 0;
  const v = values.slice().sort((a, b) => a - b);
  return v[Math.floor(p * (v.length - 1))];
}
const round = (x) => Math.round(x * 100) / 100;

function report() {
  loop.disable();
  const used = conns.filter((c) => c.reqs.length > 0);
  if (used.length === 0) return { requests: 0 };
  const t0 = Math.min(...used.map((c) => c.accepted));
  const acceptWait = [];
  const firstWait = [];
  const turnaround = [];
  const inApp = [];
  const latency = []; // as the client would have seen it, from the target's stamps
  const rows = [];
  for (const c of used) {
    acceptWait.push(c.accepted - t0);
    let before = t0; // the first request's clock starts with the crowd
    c.reqs.forEach((r, i) => {
      if (r.written === 0) return;
      const app = r.written - r.arrived;
      inApp.push(app);
      let accept = 0;
      let wait;
      if (i === 0) {
        accept = c.accepted - t0;
        wait = r.arrived - c.accepted;
        firstWait.push(wait);
      } else {
        wait = r.arrived - c.reqs[i - 1].written;
        turnaround.push(wait);
      }
      latency.push(r.written - before);
      rows.push({ total: r.written - before, accept, wait, app, first: i === 0, end: r.written });
      before = r.written;
    });
  }
  // Where the slowest twentieth of the requests spent its time.
  rows.sort((a, b) => a.total - b.total);
  const tail = rows.slice(Math.floor(0.95 * (rows.length - 1)));
  const mean = (f) => tail.reduce((s, x) => s + f(x), 0) / Math.max(1, tail.length);
  return {
    requests: rows.length,
    connections: used.length,
    acceptSpreadMs: round(Math.max(...acceptWait)),
    acceptWaitP50Ms: round(pct(acceptWait, 0.5)),
    acceptWaitP95Ms: round(pct(acceptWait, 0.95)),
    lastWrittenMs: round(Math.max(...rows.map((x) => x.end)) - t0),
    firstWaitP50Ms: round(pct(firstWait, 0.5)),
    firstWaitP95Ms: round(pct(firstWait, 0.95)),
    turnaroundP50Ms: round(pct(turnaround, 0.5)),
    turnaroundP95Ms: round(pct(turnaround, 0.95)),
    inAppP50Ms: round(pct(inApp, 0.5)),
    inAppP95Ms: round(pct(inApp, 0.95)),
    latencyP50Ms: round(pct(latency, 0.5)),
    latencyP95Ms: round(pct(latency, 0.95)),
    loopDelayP50Ms: round(loop.percentile(50) / 1e6),
    loopDelayP99Ms: round(loop.percentile(99) / 1e6),
    tailFirstShare: round(mean((x) => (x.first ? 1 : 0))),
    tailAcceptMs: round(mean((x) => x.accept)),
    tailWaitMs: round(mean((x) => x.wait)),
    tailAppMs: round(mean((x) => x.app)),
    tailTotalMs: round(mean((x) => x.total)),
  };
}

// A warm-up's requests are not the measured crowd's: forget them.
process.on('SIGUSR2', () => {
  conns.length = 0;
  loop.reset();
});

process.on('SIGTERM', () => {
  process.stdout.write(`${JSON.stringify(report())}\n`, () => process.exit(0));
});
