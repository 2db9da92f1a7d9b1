// A small notes app: a page, a login form and a JSON list of notes. It has
// no dependencies, so it starts without a network.
const http = require("http");

const port = Number(process.env.PORT || 8080);
const host = process.env.HOST || "127.0.0.1";

const notes = [
  { id: 1, text: "Buy milk" },
  { id: 2, text: "Call the plumber" },
];
const users = new Map([["ada", { password: process.env.ADMIN_PASSWORD || "" }]]);

const page = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Notes</title></head>
<body><h1>Notes</h1><form method="post" action="/login">
<input name="user"><input name="password" type="password"><button>Log in</button>
</form></body></html>
`;

function send(res, status, type, body) {
  res.writeHead(status, { "Content-Type": type, "Content-Length": Buffer.byteLength(body) });
  res.end(body);
}

http
  .createServer((req, res) => {
    if (req.method === "GET" && req.url === "/") return send(res, 200, "text/html", page);
    if (req.method === "GET" && req.url === "/api/notes")
      return send(res, 200, "application/json", JSON.stringify(notes));
    if (req.method === "POST" && req.url === "/login") {
      let body = "";
      req.on("data", (chunk) => (body += chunk));
      req.on("end", () => {
        const form = new URLSearchParams(body);
        const user = users.get(form.get("user"));
        // Compared as stored: the demo's smell for the scanner to find.
        const ok = user !== undefined && user.password !== "" && user.password === form.get("password");
        send(res, ok ? 200 : 401, "text/plain", ok ? "welcome\n" : "no\n");
      });
      return;
    }
    send(res, 404, "text/plain", "not found\n");
  })
  .listen(port, host, () => console.log(`notes on ${host}:${port}`));
