// Holds the agent to its API reference with an independent validator: a
// validating proxy (Prism, with --errors) in front of a running agent, fed
// the reference's own examples and a set of requests written from the guide
// and the README. A request fails the run when
//   - the proxy finds the reply outside the reference (any violation, also the
//     warnings of an undocumented error status), or
//   - the reference forbids the request (the proxy refuses to forward it) and
//     the agent, asked directly, accepts it (a status below 400).
// A HEAD of a route that answers JSON can't go through the proxy (it reads
// the empty body as JSON); it is checked against the reference here.
// Usage:
//   node validate.mjs openapi.yaml [--agent http://127.0.0.1:9100] [--port 4010]
//        [--requests guide-requests.yaml] [--tag print-server] [--no-examples]
// Run it only where the agent's printers are test printers: requests print.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import YAML from "yaml";

import { buildRequest, exampleCases, METHODS, resolve } from "./replay.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const args = { file: "openapi.yaml", agent: "http://127.0.0.1:9100", port: 4010, requests: [], tag: "print-server",
    examples: true };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--agent") args.agent = argv[++i];
    else if (a === "--port") args.port = Number(argv[++i]);
    else if (a === "--requests") args.requests.push(argv[++i]);
    else if (a === "--tag") args.tag = argv[++i];
    else if (a === "--no-examples") args.examples = false;
    else args.file = a;
  }
  return args;
}

// exampleRequests lists the reference's examples as requests. A body padded
// past the proxy's own size limit can't go through it; replay.mjs checks those.
function exampleRequests(doc) {
  const out = [];
  for (const { path: route, method, c } of exampleCases(doc)) {
    if (c.padTo) continue;
    const { url, init } = buildRequest("http://x", route, method, c);
    out.push({ name: `example ${method.toUpperCase()} ${route} [${c.name}]`, method: init.method,
      path: url.pathname + url.search, headers: init.headers, body: init.body, expect: c.status });
  }
  return out;
}

// guideRequests reads a request file: a list of {name, method, path,
// headers, json | body, expect, tags}, with ${NAME} replaced from `vars`
// and the environment (TOVRIN_<NAME>).
function guideRequests(file, tag) {
  const doc = YAML.parse(readFileSync(file, "utf8"));
  const vars = { ...doc.vars };
  for (const [k, v] of Object.entries(process.env)) if (k.startsWith("TOVRIN_")) vars[k.slice(7)] = v;
  const fill = (value) => {
    if (typeof value === "string") {
      return value.replace(/\$\{(\w+)\}/g, (_, name) => {
        if (!(name in vars)) throw new Error(`${file}: no value for \${${name}}`);
        return vars[name];
      });
    }
    if (Array.isArray(value)) return value.map(fill);
    if (value && typeof value === "object") return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, fill(v)]));
    return value;
  };
  return doc.requests
    .filter((r) => (r.tags ?? ["print-server"]).includes(tag))
    .map((r) => {
      const headers = fill(r.headers ?? {});
      let body = r.body !== undefined ? fill(r.body) : undefined;
      if (r.json !== undefined) {
        body = JSON.stringify(fill(r.json));
        if (!Object.keys(headers).some((h) => h.toLowerCase() === "content-type")) headers["Content-Type"] = "application/json";
      }
      return { name: r.name, method: r.method ?? "GET", path: fill(r.path), headers, body, expect: r.expect };
    });
}

async function send(base, req) {
  const res = await fetch(base + req.path, { method: req.method, headers: req.headers, body: req.body,
    signal: AbortSignal.timeout(60000) });
  return { status: res.status, headers: res.headers, text: await res.text() };
}

function violationsOf(reply) {
  const header = reply.headers.get("sl-violations");
  let list = [];
  if (header) {
    try {
      list = JSON.parse(header.replace(/^Too many violations! /, ""));
    } catch {
      list = [{ location: ["?"], message: header }];
    }
  }
  let problem;
  if ((reply.headers.get("content-type") ?? "").startsWith("application/problem+json")) {
    try {
      problem = JSON.parse(reply.text);
    } catch {
      problem = { type: "unreadable", title: reply.text.slice(0, 200) };
    }
  }
  return { list, problem };
}

const describe = (v) => `${v.severity ?? ""} ${(v.location ?? []).join(".")}: ${v.message}`.trim();

// routeOf is the reference's path item for a request, and its route.
function routeOf(doc, req) {
  const route = new URL(req.path, "http://x").pathname;
  return { route, item: doc.paths[route] && resolve(doc, doc.paths[route]) };
}

// needsDirectHead tells the HEAD requests the proxy can't forward: it reads a
// reply whose Content-Type is JSON as JSON, also a HEAD's empty body, and
// answers 500 for it. Those are held to the reference here instead.
function needsDirectHead(doc, req) {
  if (req.method !== "HEAD") return false;
  const { item } = routeOf(doc, req);
  if (!item?.head?.responses?.["200"]) return false;  // a 404 is text: the proxy forwards it
  return Object.keys(item?.get?.responses?.["200"]?.content ?? {}).some((type) => type.startsWith("application/json"));
}

// checkHeadDirectly asks the agent itself and checks the reply against the
// reference's HEAD operation: a documented status, its required headers
// with their constant values, and no body.
async function checkHeadDirectly(args, doc, req) {
  const problems = [];
  const { route, item } = routeOf(doc, req);
  const reply = await send(args.agent, req);
  const op = item?.head;
  const documented = op?.responses?.[String(reply.status)];
  if (!op) {
    if (reply.status < 400) problems.push(`the reference has no HEAD ${route} but the agent answered ${reply.status}`);
  } else if (!documented) {
    problems.push(`reply: status ${reply.status} is not documented for HEAD ${route}`);
  } else {
    for (const [name, header] of Object.entries(documented.headers ?? {})) {
      const value = reply.headers.get(name);
      if (value === null) {
        if (header.required) problems.push(`reply: header ${name} is missing`);
      } else if (header.schema?.const !== undefined && value !== header.schema.const) {
        problems.push(`reply: header ${name} is ${JSON.stringify(value)}, not ${JSON.stringify(header.schema.const)}`);
      }
    }
  }
  if (reply.text !== "") problems.push(`reply: a HEAD answer with a body: ${JSON.stringify(reply.text.slice(0, 120))}`);
  if (req.expect !== undefined && reply.status !== req.expect) problems.push(`status ${reply.status}, expected ${req.expect}`);
  return { problems, status: reply.status, direct: true, text: reply.text };
}

async function check(args, req) {
  const problems = [];
  const reply = await send(`http://127.0.0.1:${args.port}`, req);
  const { list, problem } = violationsOf(reply);
  const requestSide = list.filter((v) => v.location?.[0] === "request");
  // The proxy refuses a request outside the reference without forwarding it:
  // no route or method for it, or a request that breaks its schemas.
  const refusedByProxy =
    requestSide.length > 0 || /NO_PATH_MATCHED|NO_METHOD_MATCHED|UNPROCESSABLE_ENTITY/.test(problem?.type ?? "");
  let status = reply.status;
  if (refusedByProxy) {
    // The reference forbids this request: the agent must refuse it too.
    const direct = await send(args.agent, req);
    status = direct.status;
    if (direct.status < 400) {
      const why = [...requestSide, ...(problem?.validation ?? [])].map(describe).join("; ") || problem.type;
      problems.push(`the reference forbids this request (${why}) ` +
        `but the agent answered ${direct.status} ${JSON.stringify(direct.text.slice(0, 120))}`);
    }
  } else {
    for (const v of list) problems.push(`reply: ${describe(v)}`);
    if (problem) problems.push(`proxy: ${problem.title ?? problem.type}: ${JSON.stringify(problem.validation ?? problem.detail ?? "")}`);
  }
  if (req.expect !== undefined && status !== req.expect) problems.push(`status ${status}, expected ${req.expect}`);
  return { problems, status, refusedByProxy, text: reply.text };
}

// strictCopy writes the reference with every request body schema closed
// (additionalProperties: false) for the proxy: the agent ignores keys it
// doesn't read, so a key it does read but the reference left out would
// otherwise pass unseen.
function strictCopy(doc, dir) {
  const copy = structuredClone(doc);
  for (const item of Object.values(copy.paths)) {
    for (const method of METHODS) {
      for (const media of Object.values(item?.[method]?.requestBody?.content ?? {})) {
        for (const ref of [media.schema?.$ref, media.schema?.contentSchema?.$ref]) {
          const name = ref?.match(/^#\/components\/schemas\/(\w+)$/)?.[1];
          const schema = name && copy.components.schemas[name];
          if (schema && schema.additionalProperties === undefined) schema.additionalProperties = false;
        }
      }
    }
  }
  const file = path.join(dir, "openapi.strict.json");
  writeFileSync(file, JSON.stringify(copy));
  return file;
}

function waitForPort(port, child, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  return new Promise((resolvePromise, reject) => {
    const attempt = () => {
      if (child.exitCode !== null) return reject(new Error(`prism ended with ${child.exitCode}`));
      const socket = net.connect(port, "127.0.0.1");
      socket.on("connect", () => {
        socket.destroy();
        resolvePromise();
      });
      socket.on("error", () => {
        socket.destroy();
        if (Date.now() > deadline) reject(new Error("prism did not start listening"));
        else setTimeout(attempt, 250);
      });
    };
    attempt();
  });
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const doc = YAML.parse(readFileSync(args.file, "utf8"));
  const requests = [...(args.examples ? exampleRequests(doc) : []), ...args.requests.flatMap((f) => guideRequests(f, args.tag))];
  const tmp = mkdtempSync(path.join(os.tmpdir(), "validate-"));
  const prism = spawn(path.join(HERE, "node_modules", ".bin", "prism"),
    ["proxy", strictCopy(doc, tmp), args.agent, "--errors", "--cors=false", "--host", "127.0.0.1", "--port", String(args.port),
      "--verboseLevel", "error"], { stdio: ["ignore", "inherit", "inherit"] });
  let passed = 0;
  let failed = 0;
  let violations = 0;
  let direct = 0;
  try {
    await waitForPort(args.port, prism);
    for (const req of requests) {
      const label = `${req.method} ${req.path} ${req.name}`;
      let outcome;
      try {
        outcome = needsDirectHead(doc, req) ? await checkHeadDirectly(args, doc, req) : await check(args, req);
      } catch (err) {
        outcome = { problems: [`request failed: ${err.message}${err.cause ? ` (${err.cause.message})` : ""}`] };
      }
      if (outcome.direct) direct++;
      if (outcome.problems.length === 0) {
        passed++;
        const note = outcome.refusedByProxy ? " (forbidden by the reference; refused by the agent too)"
          : outcome.direct ? " (checked without the proxy, which can't forward a HEAD of a JSON reply)" : "";
        console.log(`ok   ${label} → ${outcome.status}${note}`);
      } else {
        failed++;
        violations += outcome.problems.length;
        console.log(`FAIL ${label}\n     ${outcome.problems.join("\n     ")}`);
      }
    }
  } finally {
    prism.kill("SIGTERM");
    rmSync(tmp, { recursive: true, force: true });
  }
  console.log(`validate: ${requests.length - direct} requests through the proxy, ${violations} violations`);
  if (direct > 0) console.log(`${direct} HEAD requests of JSON routes checked without the proxy`);
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 && passed > 0 ? 0 : 1;
}

await main();
