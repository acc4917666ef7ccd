// Test helpers: a tiny PNG writer, a fake raw printer, a recording proxy in
// front of the agent, and a server that never answers.
import http from "node:http";
import net from "node:net";
import zlib from "node:zlib";

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "latin1");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

/** A greyscale PNG of width × height where black(x, y) says which pixels are black. */
export function greyPNG(width, height, black) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 0; // greyscale
  const rows = Buffer.alloc((width + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) rows[y * (width + 1) + 1 + x] = black(x, y) ? 0 : 255;
  }
  return new Uint8Array(Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", zlib.deflateSync(rows)),
    chunk("IEND", Buffer.alloc(0)),
  ]));
}

/** The ESC/POS stream the agent should send for an image no wider than the receipt. */
export function expectedRaster(width, height, black) {
  const perRow = Math.ceil(width / 8);
  const raster = Buffer.alloc(perRow * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) if (black(x, y)) raster[y * perRow + (x >> 3)] |= 0x80 >> (x & 7);
  }
  return Buffer.concat([
    Buffer.from([0x1b, 0x40, 0x1d, 0x76, 0x30, 0x00, perRow & 0xff, perRow >> 8, height & 0xff, height >> 8]),
    raster,
    Buffer.from([0x1b, 0x64, 0x03, 0x1d, 0x56, 0x00]),
  ]);
}

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => resolve(server.address().port));
  });
}

// The replies to the status queries DLE EOT 1, 2 and 4 of a printer that is out of paper.
const PAPER_OUT = { 1: 0x1a, 2: 0x32, 4: 0x72 };
// How the label languages' status queries open: ZPL ~HS, TSPL ESC ! ?, CPCL ESC h.
const LABEL_QUERIES = ["~HS", "\x1b!?", "\x1bh"].map((q) => Buffer.from(q, "latin1"));

/**
 * A raw TCP printer on 127.0.0.1: every connection that carries bytes is one job, except
 * one that opens with a status query (DLE EOT n), which is answered as a printer out of
 * paper when `paperOut` is set and left unanswered otherwise, and one that opens with a
 * label language's status query, which is never answered.
 */
export async function fakePrinter({ paperOut = false } = {}) {
  const jobs = [];
  const waiters = [];
  const server = net.createServer((socket) => {
    const parts = [];
    let query = false;
    let labelQuery = false;
    socket.on("data", (d) => {
      parts.push(d);
      const data = Buffer.concat(parts);
      if (!query && data.length >= 2 && data[0] === 0x10 && data[1] === 0x04) query = true;
      if (!query && LABEL_QUERIES.some((q) => data.subarray(0, q.length).equals(q))) query = labelQuery = true;
      if (!query || !paperOut || labelQuery) return;
      for (let i = 0; i + 3 <= data.length; i += 3) socket.write(Buffer.from([PAPER_OUT[data[i + 2]] ?? 0x12]));
      parts.length = 0;
    });
    socket.on("error", () => {});
    socket.on("close", () => {
      const data = Buffer.concat(parts);
      if (data.length === 0 || query) return;
      jobs.push(data);
      for (const w of waiters.splice(0)) w();
    });
  });
  const port = await listen(server);
  return {
    address: `127.0.0.1:${port}`,
    jobs,
    /** Resolves with the n-th job (1-based) once it has arrived. */
    async job(n, timeoutMs = 10000) {
      const deadline = Date.now() + timeoutMs;
      while (jobs.length < n) {
        if (Date.now() > deadline) throw new Error(`printer got ${jobs.length} job(s), wanted ${n}`);
        await new Promise((resolve) => {
          waiters.push(resolve);
          setTimeout(resolve, 100);
        });
      }
      return jobs[n - 1];
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/** Forwards every request to target and records it as it came over the wire. */
export async function recordingProxy(target) {
  const seen = [];
  const server = http.createServer(async (req, res) => {
    const parts = [];
    for await (const p of req) parts.push(p);
    const body = Buffer.concat(parts);
    seen.push({ method: req.method, path: req.url, headers: req.headers, body: body.toString("utf8") });
    const headers = {};
    for (const name of ["content-type", "origin"]) if (req.headers[name]) headers[name] = req.headers[name];
    const reply = await fetch(`${target}${req.url}`, {
      method: req.method,
      headers,
      body: req.method === "GET" || req.method === "HEAD" ? undefined : body,
    });
    const out = Buffer.from(await reply.arrayBuffer());
    const pass = {};
    for (const [name, value] of reply.headers) if (name !== "content-length" && name !== "connection") pass[name] = value;
    res.writeHead(reply.status, pass);
    res.end(out);
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}`,
    seen,
    last: () => seen[seen.length - 1],
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}

/** An HTTP server that reads requests and never answers them. */
export async function silentServer() {
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on("data", () => {});
    socket.on("close", () => sockets.delete(socket));
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(resolve);
    }),
  };
}

/** A port on 127.0.0.1 where nothing listens (taken and released at once). */
export async function closedPort() {
  const server = net.createServer();
  const port = await listen(server);
  await new Promise((resolve) => server.close(resolve));
  return port;
}
