// The app of the benchmark's container rows: the same small page the nginx
// rows serve, on kept connections, from one Node process as a user's app would.
const http = require('http');

const body = '<p>A static page for the load probe\'s benchmark.</p>\n'.repeat(12);
const server = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
});
// A step of a thousand users keeps every connection for its whole length.
server.keepAliveTimeout = 60000;
server.headersTimeout = 61000;
server.listen({ port: Number(process.env.PORT || 8080), host: '0.0.0.0', backlog: 4096 });
