// Replays every example request of the API reference against a running agent
// and checks each reply against the reference: status code, content type,
// body schema and headers. Usage:
//   node replay.mjs openapi.yaml [--base http://127.0.0.1:9100] [--origin https://…]
// Run it only where the agent's printers are test printers (see
// tests/system/test_api_reference.py): the examples really print.
import { readFileSync } from "node:fs";
import net from "node:net";
import { pathToFileURL } from "node:url";

import Ajv2020 from "ajv/dist/2020.js";
import YAML from "yaml";

export const METHODS = ["get", "put", "post", "delete", "options", "head", "patch", "trace"];

function parseArgs(argv) {
  const args = { file: "openapi.yaml", base: "http://127.0.0.1:9100" };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--base") args.base = argv[++i];
    else args.file = argv[i];
  }
  return args;
}

// resolve replaces every local $ref by the value it points at (the document
// has no cycles).
export function resolve(doc, node, depth = 0) {
  if (depth > 50) throw new Error("$ref nesting too deep");
  if (Array.isArray(node)) return node.map((n) => resolve(doc, n, depth + 1));
  if (!node || typeof node !== "object") return node;
  if (typeof node.$ref === "string") {
    if (!node.$ref.startsWith("#/")) throw new Error(`only local references are replayed: ${node.$ref}`);
    let target = doc;
    for (const part of node.$ref.slice(2).split("/")) {
      target = target?.[part.replaceAll("~1", "/").replaceAll("~0", "~")];
    }
    if (target === undefined) throw new Error(`dangling reference ${node.$ref}`);
    return resolve(doc, target, depth + 1);
  }
  const out = {};
  for (const [k, v] of Object.entries(node)) out[k] = resolve(doc, v, depth + 1);
  return out;
}

// defaultStatus is the answer to a request without an example's x-status: the
// success, or for an operation that has none (a method the route doesn't
// take) its error other than the refusal, which needs a refused origin.
function defaultStatus(op) {
  const codes = Object.keys(op.responses ?? {});
  return Number(codes.find((c) => c.startsWith("2")) ?? codes.find((c) => c !== "403") ?? codes[0]);
}

// cases lists the requests that an operation's examples describe: one per
// example of a parameter and one per example of the JSON body; an operation
// without examples is sent once, bare.
export function cases(op) {
  const out = [];
  for (const p of op.parameters ?? []) {
    for (const [name, ex] of Object.entries(p.examples ?? {})) {
      out.push({ name: `${p.in} ${p.name}: ${name}`, params: [{ ...p, value: ex.value }], status: ex["x-status"] });
    }
  }
  const media = op.requestBody?.content?.["application/json"];
  for (const [name, ex] of Object.entries(media?.examples ?? {})) {
    out.push({ name, body: ex.value, status: ex["x-status"], padTo: ex["x-pad-to-bytes"], schema: media.schema });
  }
  if (out.length === 0) out.push({ name: "bare" });
  for (const c of out) c.status ??= defaultStatus(op);
  return out;
}

// exampleCases walks every operation of the reference and yields each of
// its example requests with the operation they belong to.
export function* exampleCases(doc) {
  for (const [path, rawItem] of Object.entries(doc.paths)) {
    const item = resolve(doc, rawItem);
    for (const method of METHODS) {
      const op = item[method];
      if (!op) continue;
      op.parameters = [...(item.parameters ?? []), ...(op.parameters ?? [])];
      for (const c of cases(op)) yield { path, method, op, c };
    }
  }
}

export function buildRequest(base, path, method, c) {
  const url = new URL(base + path);
  const headers = {};
  for (const p of c.params ?? []) {
    if (p.in === "query") url.searchParams.set(p.name, p.value);
    else if (p.in === "header") headers[p.name] = p.value;
  }
  let body;
  if (c.body !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(c.body);
    if (c.padTo) {
      // Grow the first string value until the body has padTo bytes.
      const key = Object.keys(c.body).find((k) => typeof c.body[k] === "string" && k !== "printer");
      const grow = c.padTo - Buffer.byteLength(body);
      body = JSON.stringify({ ...c.body, [key]: c.body[key] + "A".repeat(Math.max(0, grow)) });
    }
  }
  return { url, init: { method: method.toUpperCase(), headers, body, signal: AbortSignal.timeout(60000) } };
}

// oversized sends a request whose Content-Length announces the whole padded
// body but writes only its start: the agent refuses on the announced length,
// and a client that kept writing could lose the reply to a reset when the
// agent closes with unread bytes.
function oversized(url, init) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(Number(url.port || 80), url.hostname);
    const chunks = [];
    socket.setTimeout(30000, () => socket.destroy(new Error("no reply within 30 s")));
    socket.on("data", (d) => chunks.push(d));
    socket.on("error", reject);
    socket.on("end", () => {
      const raw = Buffer.concat(chunks).toString("utf8");
      const split = raw.indexOf("\r\n\r\n");
      if (split < 0) return reject(new Error(`no complete reply: ${JSON.stringify(raw.slice(0, 200))}`));
      const [statusLine, ...lines] = raw.slice(0, split).split("\r\n");
      const headers = new Headers();
      for (const line of lines) {
        const colon = line.indexOf(":");
        headers.append(line.slice(0, colon).trim(), line.slice(colon + 1).trim());
      }
      const body = raw.slice(split + 4);
      resolve({ status: Number(statusLine.split(" ")[1]), headers, text: async () => body });
    });
    const head = [`${init.method} ${url.pathname}${url.search} HTTP/1.1`, `Host: ${url.host}`,
      `Content-Length: ${Buffer.byteLength(init.body)}`, "Connection: close"];
    for (const [name, value] of Object.entries(init.headers)) head.push(`${name}: ${value}`);
    socket.write(`${head.join("\r\n")}\r\n\r\n${init.body.slice(0, 1024)}`);
  });
}

async function replayOne(ajv, base, path, method, op, c) {
  const problems = [];
  if (c.status < 300 && c.schema) {
    const validate = ajv.compile(c.schema);
    if (!validate(c.body)) problems.push(`example body doesn't fit its schema: ${ajv.errorsText(validate.errors)}`);
  }
  const { url, init } = buildRequest(base, path, method, c);
  const res = c.padTo ? await oversized(url, init) : await fetch(url, init);
  const text = await res.text();
  if (res.status !== c.status) problems.push(`status ${res.status}, the example says ${c.status}`);
  const doc = op.responses?.[String(res.status)];
  if (!doc) {
    problems.push(`status ${res.status} is not documented`);
    return { problems, res, text };
  }
  for (const [name, header] of Object.entries(doc.headers ?? {})) {
    const value = res.headers.get(name);
    if (value === null) {
      if (header.required) problems.push(`header ${name} is missing`);
      continue;
    }
    const validate = ajv.compile(header.schema ?? {});
    if (!validate(value)) problems.push(`header ${name}: ${JSON.stringify(value)} ${ajv.errorsText(validate.errors)}`);
  }
  const origin = (c.params ?? []).find((p) => p.in === "header" && p.name === "Origin")?.value;
  if (origin && res.status < 300 && res.headers.get("Access-Control-Allow-Origin") !== origin) {
    problems.push(`Access-Control-Allow-Origin is ${res.headers.get("Access-Control-Allow-Origin")}, not the origin`);
  }
  const content = doc.content ?? {};
  const types = Object.keys(content);
  if (types.length === 0) {
    if (text !== "") problems.push(`body should be empty: ${JSON.stringify(text.slice(0, 200))}`);
    return { problems, res, text };
  }
  const type = res.headers.get("Content-Type");
  if (!types.includes(type)) {
    problems.push(`Content-Type ${type}, documented: ${types.join(", ")}`);
    return { problems, res, text };
  }
  let value = text;
  if (type === "application/json") {
    if (!text.endsWith("\n")) problems.push("JSON reply without its final line feed");
    try {
      value = JSON.parse(text);
    } catch (err) {
      problems.push(`not JSON: ${err.message}`);
      return { problems, res, text };
    }
  }
  const validate = ajv.compile(content[type].schema ?? {});
  if (!validate(value)) {
    problems.push(`body ${JSON.stringify(text.slice(0, 300))} doesn't fit: ${ajv.errorsText(validate.errors)}`);
  }
  return { problems, res, text };
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const doc = YAML.parse(readFileSync(args.file, "utf8"));
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  let passed = 0;
  let failed = 0;
  for (const { path, method, op, c } of exampleCases(doc)) {
    const label = `${method.toUpperCase()} ${path} [${c.name}] → ${c.status}`;
    let outcome;
    try {
      outcome = await replayOne(ajv, args.base, path, method, op, c);
    } catch (err) {
      outcome = { problems: [`request failed: ${err.message}${err.cause ? ` (${err.cause.message})` : ""}`] };
    }
    if (outcome.problems.length === 0) {
      passed++;
      console.log(`ok   ${label}`);
    } else {
      failed++;
      console.log(`FAIL ${label}\n     ${outcome.problems.join("\n     ")}`);
      if (outcome.text !== undefined) console.log(`     reply: ${JSON.stringify(outcome.text.slice(0, 300))}`);
    }
  }
  console.log(`replay: ${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 && passed > 0 ? 0 : 1;
}

// Run only as a program: validate.mjs imports the helpers above.
if (import.meta.url === pathToFileURL(process.argv[1]).href) await main();
