// A misbehaving Prometheus for the metrics tests: the first path segment picks the answer.
//   /garbage/...  200 with text that is not JSON
//   /html/...     200 with an HTML page
//   /huge/...     200 with a JSON body of 40 MiB
//   /silent/...   never answers
//   /slow/...     answers a valid empty vector after 300 ms; /open reports the peak of open calls
// Prints {"port": N} once listening on 127.0.0.1.
'use strict';
const http = require('http');

let open = 0;
let peak = 0;
const server = http.createServer((req, res) => {
  const mode = req.url.split('/')[1];
  if (mode === 'open') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ peak }));
    return;
  }
  if (mode === 'garbage') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{"status":"success","data":{"resultType":');
  } else if (mode === 'html') {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<html><body><h1>Sign in</h1></body></html>');
  } else if (mode === 'huge') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    const chunk = 'x'.repeat(1 << 20);
    res.write('{"status":"success","data":{"pad":"');
    let sent = 0;
    const more = () => {
      while (sent < 40) {
        sent += 1;
        if (!res.write(chunk)) { res.once('drain', more); return; }
      }
      res.end('"}}');
    };
    more();
  } else if (mode === 'silent') {
    req.socket.on('close', () => {});
  } else {
    open += 1;
    peak = Math.max(peak, open);
    setTimeout(() => {
      open -= 1;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"status":"success","data":{"resultType":"matrix","result":[]}}');
    }, 300);
  }
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ port: server.address().port }) + '\n');
});
