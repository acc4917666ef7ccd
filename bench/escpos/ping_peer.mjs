// The peer for /ping throughput: Node's own HTTP server answering "pong"
// on keep-alive connections, as a web developer's local helper would.
import { createServer } from 'node:http';

const port = Number(process.argv[2] || 9200);
createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': 4 });
  res.end('pong');
}).listen(port, '127.0.0.1', () => console.log('ready'));
