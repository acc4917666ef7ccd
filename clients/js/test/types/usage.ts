// How a page uses the client; type-checked in CI against index.d.ts, with the
// misuses the types must refuse marked @ts-expect-error.
import {
  AgentError,
  AgentTimeoutError,
  AgentUnreachableError,
  createClient,
  type Printer,
} from "../../index.js";

declare const canvas: HTMLCanvasElement;
declare const offscreen: OffscreenCanvas;
declare const file: File;

export async function page(): Promise<string> {
  const agent = createClient({ baseUrl: "http://127.0.0.1:9100", timeoutMs: 5000 });
  const names: string[] = await agent.printers();
  const records: Printer[] = await agent.printers({ details: true });
  const receipt = records.find((p) => p.kind === "network" && p.status !== "offline");
  await agent.printImage({ printer: names[0], image: canvas, widthMm: 50, heightMm: 25 });
  await agent.printImage({ image: offscreen });
  await agent.printImages({ printer: receipt?.name, images: [file, new Uint8Array(4), "data:image/png;base64,AAAA"] });
  await agent.printRaw({ printer: "Kitchen", data: new Uint8Array([0x1b, 0x40]) }, { signal: AbortSignal.timeout(1000) });
  await agent.testPrint();
  await agent.printImage({ printer: "Kitchen", image: canvas, dither: "floyd-steinberg" });
  // @ts-expect-error: there is no such dither mode
  await agent.printImage({ image: canvas, dither: "sierra" });
  const saved = await agent.setConfig({ default_printer: "Kitchen", receipt_width_dots: 384 });
  const width: number = saved.receipt_width_dots;
  const status = await agent.status();
  try {
    await agent.ping();
  } catch (err) {
    if (err instanceof AgentError) return `${err.status} ${err.message}`;
    if (err instanceof AgentUnreachableError && err.reason === "origin") return err.message;
    if (err instanceof AgentTimeoutError) return String(err.timeoutMs);
  }
  // @ts-expect-error: sizes are numbers of millimetres
  await agent.printImage({ image: canvas, widthMm: "50" });
  // @ts-expect-error: an image is required
  await agent.printImage({ printer: "Kitchen" });
  await agent.setConfig({ network_printers: { Kitchen: "192.168.1.60", Dock: { address: "192.168.1.61", language: "zpl", dpi: 300 } } });
  await agent.printImage({ printer: "192.168.1.61", image: canvas, language: "tspl", dpi: 300, dither: "atkinson" });
  // @ts-expect-error: a pinned printer needs its address
  await agent.setConfig({ network_printers: { Dock: { language: "zpl" } } });
  // @ts-expect-error: there is no such language
  await agent.printImage({ image: canvas, language: "pdf" });
  // @ts-expect-error: there is no such reason
  if (err2().reason === "blocked") return "";
  return `${width} ${status.version}`;
}

declare function err2(): AgentUnreachableError;
