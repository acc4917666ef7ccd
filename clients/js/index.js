// Client for the Tovrin Print Agent's local HTTP API, for web pages and for
// Node 20+ scripts. No dependencies, no global state: every client keeps its
// settings in its own closure.

export const DEFAULT_BASE_URL = "http://127.0.0.1:9100";
export const DEFAULT_TIMEOUT_MS = 30000;

/** The agent answered with an error status; `message` is the agent's own text. */
export class AgentError extends Error {
  constructor(status, message, path) {
    super(message);
    this.name = "AgentError";
    this.status = status;
    this.path = path;
  }
}

// The agent's 503 texts for a network printer that reported a state that
// stops it: before the job (nothing was sent) or after it (the print may be
// incomplete).
const PRINTER_REPORT =
  /^printer "(.*)" (?:is out of paper|has its cover open|is offline|is out of ribbon|(?:ran out of paper|had its cover opened|went offline|ran out of ribbon) during the print; (it may be incomplete))$/s;

/**
 * A network printer said it can't print: out of paper, cover open, offline.
 * The message is the agent's sentence for the cashier. `printer` is the
 * printer as the agent named it; `incomplete` is true when the printer
 * stopped during the job (part of it may have printed), false when the job
 * was refused and nothing was sent. Put the printer right, then print again.
 */
export class PrinterUnavailableError extends AgentError {
  constructor(message, path, printer, incomplete) {
    super(503, message, path);
    this.name = "PrinterUnavailableError";
    this.printer = printer;
    this.incomplete = incomplete;
  }
}

const UNREACHABLE_TEXT = {
  "not-running": (base) =>
    `The print agent is not reachable at ${base}. Make sure the Tovrin Print Agent is installed and ` +
    `running on this computer. If it is running, allow this site to access devices on the local network ` +
    `in the browser's site settings, then try again.`,
  permission: (base) =>
    `The browser blocked this site from reaching the print agent at ${base}. Allow local network access ` +
    `for this site in the browser's site settings (the icon left of the address), then reload the page.`,
  origin: (base, origin) =>
    `The print agent at ${base} refused this site${origin ? ` (${origin})` : ""}. An administrator ` +
    `can add the site to "allowed_origins" in the agent's settings.`,
};

/**
 * The agent could not be reached or would not talk to this page.
 * `reason`: "not-running" (nothing answered: the agent is stopped, or the
 * browser's local-network block looks the same), "permission" (the browser
 * reports the local-network permission as denied) or "origin" (the agent
 * refused this page's origin).
 */
export class AgentUnreachableError extends Error {
  constructor(reason, baseUrl, { origin, status, cause } = {}) {
    super(UNREACHABLE_TEXT[reason](baseUrl, origin), cause === undefined ? undefined : { cause });
    this.name = "AgentUnreachableError";
    this.reason = reason;
    this.baseUrl = baseUrl;
    if (status !== undefined) this.status = status;
  }
}

/** No complete answer within the time-out. */
export class AgentTimeoutError extends Error {
  constructor(timeoutMs, path) {
    super(`The print agent did not answer within ${formatSeconds(timeoutMs)} (${path}). Try again; if this ` +
      `keeps happening, check the printer and the agent's log.`);
    this.name = "AgentTimeoutError";
    this.timeoutMs = timeoutMs;
    this.path = path;
  }
}

function formatSeconds(ms) {
  const s = ms / 1000;
  return `${Number.isInteger(s) ? s : s.toFixed(1)} s`;
}

// ---- encoding ------------------------------------------------------------

// btoa takes a "binary string"; build it in pieces a whole number of 3-byte
// groups long, so that no padding lands in the middle of the text.
function base64(bytes) {
  let out = "";
  const chunk = 3 * 8192;
  for (let i = 0; i < bytes.length; i += chunk) {
    out += btoa(String.fromCharCode.apply(null, bytes.subarray(i, i + chunk)));
  }
  return out;
}

const HEX = "0123456789abcdef";

function hex(bytes) {
  let out = "";
  for (const b of bytes) out += HEX[b >> 4] + HEX[b & 15];
  return out;
}

function asBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  return null;
}

function isBlob(value) {
  return typeof Blob !== "undefined" && value instanceof Blob;
}

/**
 * Turns an image given in any supported form into the text the agent takes:
 * a data URL or base64 string unchanged, bytes / Blob as base64, a canvas as
 * a PNG data URL.
 */
export async function encodeImage(image) {
  if (typeof image === "string") return image;
  const bytes = asBytes(image);
  if (bytes) return base64(bytes);
  if (isBlob(image)) return base64(new Uint8Array(await image.arrayBuffer()));
  if (image && typeof image.convertToBlob === "function") {
    // OffscreenCanvas
    const blob = await image.convertToBlob({ type: "image/png" });
    return base64(new Uint8Array(await blob.arrayBuffer()));
  }
  if (image && typeof image.toDataURL === "function") return image.toDataURL("image/png"); // <canvas>
  throw new TypeError("image must be a data URL or base64 string, a Blob or File, an ArrayBuffer or " +
    "typed array, or a canvas (HTMLCanvasElement or OffscreenCanvas)");
}

/** Raw printer data as the agent's hex text. */
export function encodeRaw(data) {
  if (typeof data === "string") return data;
  const bytes = asBytes(data);
  if (bytes) return hex(bytes);
  throw new TypeError("raw data must be hex text, an ArrayBuffer or a typed array");
}

function labelSize(body, { widthMm, heightMm }) {
  for (const [key, value] of [["width_mm", widthMm], ["height_mm", heightMm]]) {
    if (value === undefined || value === null) continue;
    if (typeof value !== "number" || !Number.isFinite(value)) {
      throw new TypeError(`${key === "width_mm" ? "widthMm" : "heightMm"} must be a finite number of millimetres`);
    }
    body[key] = value;
  }
  return body;
}

const DITHERS = ["threshold", "floyd-steinberg", "atkinson", "bayer"];

// withDither adds the dither mode when one was given.
function withDither(body, dither) {
  if (dither === undefined || dither === null) return body;
  if (!DITHERS.includes(dither)) throw new TypeError(`dither must be one of ${DITHERS.join(", ")}`);
  body.dither = dither;
  return body;
}

const LANGUAGES = ["escpos", "zpl", "epl", "tspl", "cpcl"];

// withPrinterKeys adds what a printer named by its address speaks, when given.
function withPrinterKeys(body, { language, dpi }) {
  if (language !== undefined && language !== null) {
    if (typeof language !== "string" || !LANGUAGES.includes(language.toLowerCase())) {
      throw new TypeError(`language must be one of ${LANGUAGES.join(", ")}`);
    }
    body.language = language;
  }
  if (dpi !== undefined && dpi !== null) {
    if (!Number.isInteger(dpi)) throw new TypeError("dpi must be a whole number of dots per inch");
    body.dpi = dpi;
  }
  return body;
}

function printerText(printer) {
  if (printer === undefined || printer === null) return undefined;
  if (typeof printer !== "string") throw new TypeError("printer must be a string");
  return printer;
}

// ---- transport -------------------------------------------------------------

// The agent listens on loopback. Chromium 146+ has a permission of its own
// for loopback ("loopback-network", apart from "local-network" for the LAN);
// Chromium 141-145 had one for both ("local-network-access"). The first name
// the browser knows is the one that decides.
const PERMISSION_NAMES = ["loopback-network", "local-network-access"];

async function permissionDenied() {
  const permissions = globalThis.navigator?.permissions;
  if (typeof permissions?.query !== "function") return false;
  for (const name of PERMISSION_NAMES) {
    let status;
    try {
      status = await permissions.query({ name });
    } catch {
      continue; // This browser doesn't know the name.
    }
    return status.state === "denied";
  }
  return false;
}

// answersAtAll tells whether something answers HTTP at the base address when
// the page may not read the answer: a no-cors request ends in an opaque
// response when a server replied, and fails when nothing did.
async function answersAtAll(fetchImpl, baseUrl) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), 3000);
  try {
    await fetchImpl(`${baseUrl}/ping`, { mode: "no-cors", cache: "no-store", credentials: "omit", signal: controller.signal });
    return true;
  } catch {
    return false;
  } finally {
    clearTimeout(timer);
  }
}

function connectionRefusedInNode(error) {
  // Node's fetch names the socket error; a browser hides it.
  let cause = error?.cause;
  for (let depth = 0; cause && depth < 4; depth++, cause = cause.cause) {
    if (typeof cause.code === "string") return true;
  }
  return false;
}

async function diagnose(error, fetchImpl, baseUrl) {
  const origin = globalThis.location?.origin;
  if (connectionRefusedInNode(error) || typeof document === "undefined") {
    return new AgentUnreachableError("not-running", baseUrl, { cause: error });
  }
  if (await permissionDenied()) return new AgentUnreachableError("permission", baseUrl, { origin, cause: error });
  if (await answersAtAll(fetchImpl, baseUrl)) {
    // The agent is there, but the browser kept its answer from us: it
    // refused this origin (its refusal carries no CORS headers).
    return new AgentUnreachableError("origin", baseUrl, { origin, cause: error });
  }
  return new AgentUnreachableError("not-running", baseUrl, { origin, cause: error });
}

function trimBase(url) {
  return String(url).replace(/\/+$/, "");
}

/**
 * createClient({ baseUrl, timeoutMs, fetch }) returns one method per route.
 * Every method takes an optional last argument { timeoutMs, signal }.
 */
export function createClient({ baseUrl = DEFAULT_BASE_URL, timeoutMs = DEFAULT_TIMEOUT_MS, fetch: fetchImpl } = {}) {
  const base = trimBase(baseUrl);
  const doFetch = fetchImpl ?? ((...args) => globalThis.fetch(...args));
  if (!(timeoutMs > 0)) throw new TypeError("timeoutMs must be a positive number");

  async function request(path, { method = "GET", json, reply = "text" }, call = {}) {
    const limit = call.timeoutMs ?? timeoutMs;
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, limit);
    const outer = call.signal;
    const onAbort = () => controller.abort(outer.reason);
    if (outer) {
      if (outer.aborted) onAbort();
      else outer.addEventListener("abort", onAbort, { once: true });
    }
    const init = { method, signal: controller.signal, cache: "no-store", credentials: "omit", mode: "cors" };
    if (json !== undefined) {
      init.headers = { "Content-Type": "application/json" };
      init.body = JSON.stringify(json);
    }
    try {
      let res;
      try {
        res = await doFetch(`${base}${path}`, init);
      } catch (error) {
        if (timedOut) throw new AgentTimeoutError(limit, path);
        if (outer?.aborted) throw outer.reason ?? error;
        throw await diagnose(error, doFetch, base);
      }
      let text;
      try {
        text = await res.text();
      } catch (error) {
        if (timedOut) throw new AgentTimeoutError(limit, path);
        if (outer?.aborted) throw outer.reason ?? error;
        throw error;
      }
      if (!res.ok) {
        const message = text.endsWith("\n") ? text.slice(0, -1) : text;
        if (res.status === 403 && message === "origin not allowed") {
          throw new AgentUnreachableError("origin", base, { origin: globalThis.location?.origin, status: 403 });
        }
        const report = res.status === 503 ? PRINTER_REPORT.exec(message) : null;
        if (report) throw new PrinterUnavailableError(message, path, report[1], report[2] !== undefined);
        throw new AgentError(res.status, message, path);
      }
      return reply === "json" ? JSON.parse(text) : text;
    } finally {
      clearTimeout(timer);
      outer?.removeEventListener("abort", onAbort);
    }
  }

  async function print(path, body, call) {
    await request(path, { method: "POST", json: body }, call);
  }

  return Object.freeze({
    baseUrl: base,
    ping: (call) => request("/ping", {}, call),
    version: (call) => request("/version", {}, call),
    status: (call) => request("/status", { reply: "json" }, call),
    printers: ({ details = false } = {}, call) =>
      request(details ? "/printers/v2" : "/printers", { reply: "json" }, call),
    discover: (call) => request("/discover", { reply: "json" }, call),
    printerStatus(printer, call) {
      if (typeof printer !== "string" || printer.trim() === "") {
        throw new TypeError("printerStatus needs a printer's pinned name or address");
      }
      return request(`/printer-status?printer=${encodeURIComponent(printer)}`, { reply: "json" }, call);
    },
    async printImage({ printer, image, widthMm, heightMm, dither, language, dpi } = {}, call) {
      if (image === undefined || image === null) throw new TypeError("printImage needs an image");
      const body = { printer: printerText(printer), data: await encodeImage(image) };
      withPrinterKeys(body, { language, dpi });
      return print("/print-image", withDither(labelSize(body, { widthMm, heightMm }), dither), call);
    },
    async printImages({ printer, images, widthMm, heightMm, dither, language, dpi } = {}, call) {
      if (!images || typeof images === "string" || typeof images[Symbol.iterator] !== "function") {
        throw new TypeError("printImages needs a list of images");
      }
      const encoded = [];
      for (const image of images) encoded.push(await encodeImage(image));
      const body = withPrinterKeys({ printer: printerText(printer), images: encoded }, { language, dpi });
      return print("/print-images-batch", withDither(labelSize(body, { widthMm, heightMm }), dither), call);
    },
    async testPrint({ printer, widthMm, heightMm, dither, language, dpi } = {}, call) {
      const body = withDither(labelSize({ printer: printerText(printer) }, { widthMm, heightMm }), dither);
      withPrinterKeys(body, { language, dpi });
      return print("/test-print", body, call);
    },
    async printRaw({ printer, data } = {}, call) {
      if (data === undefined || data === null) throw new TypeError("printRaw needs data");
      return print("/", { printer: printerText(printer), data: encodeRaw(data) }, call);
    },
    getConfig: (call) => request("/config", { reply: "json" }, call),
    async setConfig(changes, call) {
      if (!changes || typeof changes !== "object" || Array.isArray(changes)) {
        throw new TypeError("setConfig needs an object of settings to change");
      }
      return request("/config", { method: "POST", json: changes, reply: "json" }, call);
    },
    log: (call) => request("/log", {}, call),
  });
}
