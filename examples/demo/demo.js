// Demo shop page: draws a shelf label on a canvas and prints it
// through the local print agent, showing every failure the way a shop
// application should: what happened, and what the user can do about it.
import {
  AgentError,
  AgentTimeoutError,
  AgentUnreachableError,
  createClient,
} from "../../clients/js/index.js";

// 203 dpi, the usual resolution of label and receipt printers: a label
// printer at 203 dpi prints the canvas dot for dot.
const DPI = 203;
// The layout below is drawn for a 50 × 25 mm label and scaled to the size chosen.
const LAYOUT = { width: 400, height: 200 };

// ?agent=http://127.0.0.1:9100 points the page at another agent address.
const agent = createClient({ baseUrl: new URLSearchParams(location.search).get("agent") ?? undefined });

const $ = (id) => document.getElementById(id);
const canvas = $("label");

/** The label size chosen, in millimetres. */
function labelMm() {
  const [width, height] = $("size").value.split("x").map(Number);
  return { width, height };
}

const dots = (mm) => Math.round((mm * DPI) / 25.4);

// ---- the label -------------------------------------------------------------

// Code 39: nine elements per character (bar, space, bar, …), three of them wide.
const CODE39 = {
  "0": "000110100", "1": "100100001", "2": "001100001", "3": "101100000", "4": "000110001",
  "5": "100110000", "6": "001110000", "7": "000100101", "8": "100100100", "9": "001100100",
  A: "100001001", B: "001001001", C: "101001000", D: "000011001", E: "100011000", F: "001011000",
  G: "000001101", H: "100001100", I: "001001100", J: "000011100", K: "100000011", L: "001000011",
  M: "101000010", N: "000010011", O: "100010010", P: "001010010", Q: "000000111", R: "100000110",
  S: "001000110", T: "000010110", U: "110000001", V: "011000001", W: "111000000", X: "010010001",
  Y: "110010000", Z: "011010000", "-": "010000101", ".": "110000100", " ": "011000100", "*": "010010100",
};

/** Draws a Code 39 barcode with whole-dot bars, centred on x; returns its width. */
function drawCode39(ctx, text, centerX, top, height) {
  const symbols = `*${text.toUpperCase().replace(/[^0-9A-Z .-]/g, "")}*`;
  const narrow = 2;
  const wide = 5;
  const width = symbols.length * (6 * narrow + 3 * wide + narrow) - narrow;
  let x = Math.round(centerX - width / 2);
  for (const symbol of symbols) {
    [...CODE39[symbol]].forEach((bit, i) => {
      const w = bit === "1" ? wide : narrow;
      if (i % 2 === 0) ctx.fillRect(x, top, w, height);
      x += w;
    });
    x += narrow; // gap between characters
  }
  return width;
}

function drawLabel() {
  const mm = labelMm();
  canvas.width = dots(mm.width);
  canvas.height = dots(mm.height);
  const ctx = canvas.getContext("2d");
  ctx.fillStyle = "#fff";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  const scale = Math.min(canvas.width / LAYOUT.width, canvas.height / LAYOUT.height);
  ctx.setTransform(scale, 0, 0, scale, 0, 0);
  const { width } = LAYOUT;
  ctx.fillStyle = "#000";
  ctx.textBaseline = "top";
  ctx.font = "bold 30px sans-serif";
  ctx.fillText($("product").value, 12, 10, width - 24);
  ctx.font = "bold 40px sans-serif";
  ctx.textAlign = "right";
  ctx.fillText($("price").value, width - 12, 48, width - 24);
  ctx.textAlign = "left";
  const code = $("code").value;
  drawCode39(ctx, code, width / 2, 100, 70);
  ctx.font = "16px monospace";
  ctx.textAlign = "center";
  ctx.fillText(code, width / 2, 176);
  ctx.textAlign = "left";
}

// ---- talking to the agent ----------------------------------------------------

function show(kind, text, data = {}) {
  const box = $("status");
  box.dataset.kind = kind;
  for (const key of ["error", "reason", "status"]) delete box.dataset[key];
  Object.assign(box.dataset, data);
  box.textContent = text;
}

function explain(err) {
  if (err instanceof AgentError) {
    const hint = err.status === 400
      ? "Check the printer name and try again."
      : err.status >= 500
        ? "Check that the printer is switched on, has paper and is connected, then try again."
        : "";
    return [`The print agent could not print: ${err.message}`, hint].filter(Boolean).join("\n");
  }
  if (err instanceof AgentUnreachableError || err instanceof AgentTimeoutError) return err.message;
  return `Something went wrong: ${err?.message ?? err}`;
}

function showError(err) {
  show("error", explain(err), {
    error: err?.name ?? "Error",
    ...(err?.reason ? { reason: err.reason } : {}),
    ...(err?.status ? { status: String(err.status) } : {}),
  });
}

// busy runs one request at a time with the buttons disabled.
async function busy(label, work) {
  const buttons = document.querySelectorAll("button");
  buttons.forEach((b) => (b.disabled = true));
  show("busy", label);
  try {
    await work();
  } catch (err) {
    showError(err);
  } finally {
    buttons.forEach((b) => (b.disabled = false));
  }
}

function listPrinters(printers) {
  const list = $("printers");
  const options = $("printer-list");
  list.replaceChildren();
  options.replaceChildren();
  for (const p of printers) {
    const item = document.createElement("li");
    item.dataset.name = p.name;
    item.append(p.name, " ");
    const detail = document.createElement("span");
    detail.className = "status";
    const kind = p.kind === "network" ? `network printer ${p.address ?? p.port}` : "installed printer";
    detail.textContent = `(${kind}, ${p.status}${p.default ? ", default" : ""})`;
    item.append(detail);
    list.append(item);
    const option = document.createElement("option");
    option.value = p.name;
    options.append(option);
  }
  const input = $("printer");
  if (!input.value) input.value = (printers.find((p) => p.default) ?? printers[0])?.name ?? "";
}

const refresh = () => busy("Looking for printers…", async () => {
  const printers = await agent.printers({ details: true });
  listPrinters(printers);
  show(printers.length ? "ok" : "warning",
    printers.length ? `${printers.length} printer(s) found.` : "No printers found. Install or pin a printer, then refresh.");
});

const printer = () => $("printer").value.trim();
// What the request says of the printer and its label: the language only when
// one is chosen (an address alone is taken for a receipt printer).
function target() {
  const mm = labelMm();
  return { printer: printer(), language: $("language").value || undefined, widthMm: mm.width, heightMm: mm.height };
}

$("refresh").addEventListener("click", refresh);
$("print").addEventListener("click", () => busy("Printing the label…", async () => {
  drawLabel();
  await agent.printImage({ ...target(), image: canvas });
  show("ok", `Label sent to ${printer() || "the default printer"}.`);
}));
$("test-page").addEventListener("click", () => busy("Printing a test page…", async () => {
  await agent.testPrint(target());
  show("ok", `Test page sent to ${printer() || "the default printer"}.`);
}));
$("label-form").addEventListener("input", drawLabel);
$("size").addEventListener("change", drawLabel);

drawLabel();
refresh();
