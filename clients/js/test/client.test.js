// The client against a real agent (TOVRIN_AGENT_URL, started by
// tests/system/test_js_client.py inside a network namespace of its own) with
// a fake raw printer, and against servers that fail in the ways a page meets.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  AgentError,
  AgentTimeoutError,
  AgentUnreachableError,
  PrinterUnavailableError,
  createClient,
  encodeImage,
  encodeRaw,
} from "../index.js";
import { closedPort, expectedRaster, fakePrinter, greyPNG, recordingProxy, silentServer } from "./helpers.js";

const AGENT = process.env.TOVRIN_AGENT_URL;
const needsAgent = AGENT ? {} : { skip: "TOVRIN_AGENT_URL is not set (run tests/system/test_js_client.py)" };

// An 12 × 3 label: a diagonal and a full last row, so rows and bit order show.
const W = 12;
const H = 3;
const black = (x, y) => y === 2 || x === y * 4;
const PNG = greyPNG(W, H, black);
const PNG_B64 = Buffer.from(PNG).toString("base64");
const STREAM = expectedRaster(W, H, black);

describe("encoding", () => {
  test("every image form becomes the same base64 PNG", async () => {
    const dataUrl = `data:image/png;base64,${PNG_B64}`;
    const forms = [
      ["base64 text", PNG_B64, PNG_B64],
      ["data URL", dataUrl, dataUrl],
      ["Uint8Array", PNG, PNG_B64],
      ["Uint8Array view into a larger buffer", new Uint8Array([9, 9, ...PNG, 9]).subarray(2, 2 + PNG.length), PNG_B64],
      ["ArrayBuffer", PNG.slice().buffer, PNG_B64],
      ["Blob", new Blob([PNG], { type: "image/png" }), PNG_B64],
      ["File", new File([PNG], "label.png", { type: "image/png" }), PNG_B64],
    ];
    for (const [name, input, want] of forms) assert.equal(await encodeImage(input), want, name);
  });

  test("canvases are encoded as PNG", async () => {
    const asked = [];
    const canvas = { toDataURL: (type) => (asked.push(type), `data:image/png;base64,${PNG_B64}`) };
    const offscreen = { convertToBlob: async (opts) => (asked.push(opts.type), new Blob([PNG])) };
    assert.equal(await encodeImage(canvas), `data:image/png;base64,${PNG_B64}`);
    assert.equal(await encodeImage(offscreen), PNG_B64);
    assert.deepEqual(asked, ["image/png", "image/png"]);
  });

  test("large images survive the chunked base64 encoder", async () => {
    const bytes = new Uint8Array(100003).map((_, i) => (i * 7919) & 0xff);
    assert.equal(await encodeImage(bytes), Buffer.from(bytes).toString("base64"));
  });

  test("raw data as hex", () => {
    assert.equal(encodeRaw(new Uint8Array([0x1b, 0x40, 0x0a, 0xff])), "1b400aff");
    assert.equal(encodeRaw(new Uint16Array([0x4142]).buffer), "4241");
    assert.equal(encodeRaw("1B40"), "1B40");
  });

  test("wrong inputs are refused before anything is sent", async () => {
    let sent = 0;
    const client = createClient({ fetch: async () => (sent++, new Response("OK")) });
    const cases = [
      () => client.printImage({ printer: "P", image: 42 }),
      () => client.printImage({ printer: "P" }),
      () => client.printImage({ printer: "P", image: PNG, widthMm: "50" }),
      () => client.printImage({ printer: "P", image: PNG, heightMm: NaN }),
      () => client.printImages({ printer: "P", images: PNG_B64 + 1 }),
      () => client.printImages({ printer: 7, images: [PNG] }),
      () => client.printImage({ printer: "P", image: PNG, language: "pdf" }),
      () => client.testPrint({ printer: "P", dpi: 2.5 }),
      () => client.printRaw({ printer: "P", data: { length: 2 } }),
      () => client.setConfig([]),
    ];
    for (const call of cases) await assert.rejects(call(), TypeError);
    assert.equal(sent, 0);
    assert.throws(() => createClient({ timeoutMs: 0 }), TypeError);
  });
});

describe("against the agent", needsAgent, () => {
  let proxy;
  let printer;
  let client;

  before(async () => {
    proxy = await recordingProxy(AGENT);
    printer = await fakePrinter();
    client = createClient({ baseUrl: `${proxy.url}/`, timeoutMs: 20000 });
  });
  after(async () => {
    await proxy?.close();
    await printer?.close();
  });

  const wire = () => {
    const { method, path, headers, body } = proxy.last();
    return { method, path, type: headers["content-type"], body: body ? JSON.parse(body) : undefined };
  };

  test("reading routes", async () => {
    assert.equal(await client.ping(), "pong");
    assert.deepEqual(wire(), { method: "GET", path: "/ping", type: undefined, body: undefined });
    assert.match(await client.version(), /^\d+\.\d+\.\d+/);

    const status = await client.status();
    assert.equal(status.discovery, false);
    assert.equal(status.version, await client.version());
    assert.equal(wire().path, "/version");

    assert.deepEqual(await client.printers(), ["Kitchen"]);
    assert.equal(wire().path, "/printers");
    assert.deepEqual(await client.printers({ details: true }), [
      { name: "Kitchen", kind: "network", port: "127.0.0.1:9", status: "pinned", default: false, address: "127.0.0.1:9",
        state: "unknown" },
    ]);
    assert.equal(wire().path, "/printers/v2");
    // A discovery in the test's own namespace: nothing there but loopback.
    assert.deepEqual(await client.discover(), []);
    assert.equal(wire().path, "/discover");
    assert.match(await client.log(), /console/);
  });

  test("one image in each form prints the same raster", async () => {
    const forms = [PNG_B64, `data:image/png;base64,${PNG_B64}`, PNG, PNG.slice().buffer, new Blob([PNG]),
      { toDataURL: () => `data:image/png;base64,${PNG_B64}` }];
    const before = printer.jobs.length;
    for (const [i, image] of forms.entries()) {
      assert.equal(await client.printImage({ printer: printer.address, image, widthMm: 40, heightMm: 20 }), undefined);
      assert.ok((await printer.job(before + i + 1)).equals(STREAM), `form ${i}`);
    }
    assert.deepEqual(wire(), {
      method: "POST", path: "/print-image", type: "application/json",
      body: { printer: printer.address, data: `data:image/png;base64,${PNG_B64}`, width_mm: 40, height_mm: 20 },
    });
  });

  test("a batch is one job with one stream per image", async () => {
    const before = printer.jobs.length;
    await client.printImages({ printer: printer.address, images: [PNG, new Blob([PNG])] });
    assert.deepEqual(wire().body, { printer: printer.address, images: [PNG_B64, PNG_B64] });
    assert.ok((await printer.job(before + 1)).equals(Buffer.concat([STREAM, STREAM])));
  });

  test("a printer named by its address is told its language and dpi", async () => {
    const before = printer.jobs.length;
    await client.printImages({ printer: printer.address, images: [PNG], language: "zpl", dpi: 300, widthMm: 40 });
    assert.deepEqual(wire().body, { printer: printer.address, images: [PNG_B64], language: "zpl", dpi: 300, width_mm: 40 });
    const job = (await printer.job(before + 1)).toString("latin1");
    assert.ok(job.startsWith("^XA\n^PW472\n^LL295\n"), job.slice(0, 40));
  });

  test("raw data from bytes and from hex text", async () => {
    const before = printer.jobs.length;
    await client.printRaw({ printer: printer.address, data: new Uint8Array([0x1b, 0x40, 0x41, 0x0a]) });
    assert.deepEqual(wire(), { method: "POST", path: "/", type: "application/json",
      body: { printer: printer.address, data: "1b40410a" } });
    await client.printRaw({ printer: printer.address, data: " 1B40 " });
    assert.deepEqual((await printer.job(before + 1)), Buffer.from([0x1b, 0x40, 0x41, 0x0a]));
    assert.deepEqual((await printer.job(before + 2)), Buffer.from([0x1b, 0x40]));
  });

  test("settings change, and the test page follows the default printer", async () => {
    const saved = await client.setConfig({ default_printer: printer.address, receipt_width_dots: 384 });
    assert.deepEqual(wire().body, { default_printer: printer.address, receipt_width_dots: 384 });
    assert.equal(saved.default_printer, printer.address);
    assert.deepEqual(await client.getConfig(), saved);

    const before = printer.jobs.length;
    await client.testPrint();
    assert.deepEqual(wire(), { method: "POST", path: "/test-print", type: "application/json", body: {} });
    const page = await printer.job(before + 1);
    // GS v 0 at the receipt width from the settings: 384 dots = 48 bytes a row.
    assert.deepEqual([...page.subarray(0, 8)], [0x1b, 0x40, 0x1d, 0x76, 0x30, 0x00, 48, 0]);

    await client.testPrint({ printer: printer.address, widthMm: 30 });
    assert.deepEqual(wire().body, { printer: printer.address, width_mm: 30 });
    await printer.job(before + 2);
  });

  test("errors carry the agent's status and text", async () => {
    const cases = [
      [() => client.printImage({ printer: printer.address, image: "not base64!" }), 400, /^invalid base64 image data: /],
      [() => client.printImages({ printer: printer.address, images: [] }), 400, /^no images provided$/],
      [() => client.printRaw({ printer: printer.address, data: "abc" }), 400, /^invalid hex data: encoding\/hex: odd length hex string$/],
      [() => client.printRaw({ printer: "nowhere", data: "1b40" }), 400, /^printer "nowhere" not found — installed printers: /],
      [() => client.printImage({ printer: printer.address, image: PNG.subarray(0, 40) }), 500, /^image 0: /],
      [() => client.testPrint({ printer: "Kitchen" }), 500, /^cannot reach printer at 127\.0\.0\.1:9: /],
      [() => client.setConfig({ network_printers: { A: {} } }), 400, /./],
    ];
    for (const [call, status, text] of cases) {
      await assert.rejects(call(), (err) => {
        assert.ok(err instanceof AgentError, String(err));
        assert.equal(err.status, status, err.message);
        assert.match(err.message, text);
        return true;
      });
    }
  });

  test("a printer out of paper refuses the job with a PrinterUnavailableError", async () => {
    const empty = await fakePrinter({ paperOut: true });
    try {
      await assert.rejects(client.printRaw({ printer: empty.address, data: "1b40" }), (err) => {
        assert.ok(err instanceof PrinterUnavailableError, String(err));
        assert.equal(err.status, 503);
        assert.equal(err.message, `printer "${empty.address}" is out of paper`);
        assert.deepEqual([err.printer, err.incomplete], [empty.address, false]);
        return true;
      });
      assert.deepEqual(await client.printerStatus(empty.address),
        { printer: empty.address, state: "paper out", text: `printer "${empty.address}" is out of paper` });
      assert.deepEqual(empty.jobs, []);
    } finally {
      await empty.close();
    }
  });

  test("an origin the agent refuses", async () => {
    const withOrigin = (origin) => (url, init) => fetch(url, { ...init, headers: { ...init.headers, Origin: origin } });
    const refused = createClient({ baseUrl: AGENT, fetch: withOrigin("https://shop.example") });
    await assert.rejects(refused.ping(), (err) => {
      assert.ok(err instanceof AgentUnreachableError);
      assert.equal(err.reason, "origin");
      assert.equal(err.status, 403);
      assert.match(err.message, /allowed_origins/);
      return true;
    });
    const trusted = createClient({ baseUrl: AGENT, fetch: withOrigin("https://till.tovrin.example") });
    assert.equal(await trusted.ping(), "pong");
  });
});

describe("a network printer's own report", () => {
  // A fetch that answers every request with one reply, and keeps the URLs.
  const stub = (status, text, urls = []) => async (url) => (urls.push(url), new Response(text, { status }));

  test("a 503 with the printer's sentence is a PrinterUnavailableError, any other error is not", async () => {
    const cases = [
      [503, 'printer "Kitchen" is out of paper\n', { printer: "Kitchen", incomplete: false }],
      [503, 'printer "Kitchen" has its cover open\n', { printer: "Kitchen", incomplete: false }],
      [503, 'printer "10.0.0.5:9100" ran out of paper during the print; it may be incomplete\n',
        { printer: "10.0.0.5:9100", incomplete: true }],
      [503, "busy: too many large images at once; try again\n", null],
      [500, 'printer "Kitchen" is out of paper\n', null],
      [503, 'printer "Kitchen" is nearly out of paper\n', null],
    ];
    for (const [status, text, want] of cases) {
      const client = createClient({ fetch: stub(status, text) });
      await assert.rejects(client.printRaw({ printer: "Kitchen", data: "1b40" }), (err) => {
        assert.ok(err instanceof AgentError, String(err));
        assert.equal(err.status, status);
        assert.equal(err.message, text.slice(0, -1));
        assert.equal(err instanceof PrinterUnavailableError, want !== null, text);
        if (want) assert.deepEqual({ printer: err.printer, incomplete: err.incomplete }, want, text);
        return true;
      });
    }
  });

  test("printerStatus asks for one printer by name or address", async () => {
    const urls = [];
    const answer = '{"printer":"10.0.0.5:9100","state":"paper out","text":"printer \\"10.0.0.5:9100\\" is out of paper"}\n';
    const client = createClient({ fetch: stub(200, answer, urls) });
    assert.deepEqual(await client.printerStatus("10.0.0.5:9100"),
      { printer: "10.0.0.5:9100", state: "paper out", text: 'printer "10.0.0.5:9100" is out of paper' });
    assert.deepEqual(urls, ["http://127.0.0.1:9100/printer-status?printer=10.0.0.5%3A9100"]);
    assert.throws(() => client.printerStatus(" "), TypeError);
  });
});

describe("when the agent can't answer", () => {
  test("nothing listens: not running", async () => {
    const base = `http://127.0.0.1:${await closedPort()}`;
    await assert.rejects(createClient({ baseUrl: base }).ping(), (err) => {
      assert.ok(err instanceof AgentUnreachableError);
      assert.equal(err.reason, "not-running");
      assert.ok(err.message.includes(base) && /running/.test(err.message), err.message);
      assert.ok(err.cause);
      return true;
    });
  });

  test("time-outs and the caller's own abort", async () => {
    const server = await silentServer();
    try {
      const client = createClient({ baseUrl: server.url, timeoutMs: 300 });
      const started = Date.now();
      await assert.rejects(client.status(), (err) => {
        assert.ok(err instanceof AgentTimeoutError);
        assert.equal(err.timeoutMs, 300);
        assert.equal(err.path, "/status");
        return true;
      });
      assert.ok(Date.now() - started < 5000);

      await assert.rejects(client.ping({ timeoutMs: 100 }), (err) => err instanceof AgentTimeoutError && err.timeoutMs === 100);

      const controller = new AbortController();
      const pending = client.printRaw({ printer: "P", data: "1b40" }, { signal: controller.signal, timeoutMs: 60000 });
      controller.abort(new Error("user left the page"));
      await assert.rejects(pending, /user left the page/);
      await assert.rejects(client.ping({ signal: AbortSignal.abort() }), { name: "AbortError" });
    } finally {
      await server.close();
    }
  });
});
