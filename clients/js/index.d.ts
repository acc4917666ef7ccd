// Types of the Tovrin Print Agent client (index.js).

export declare const DEFAULT_BASE_URL: "http://127.0.0.1:9100";
export declare const DEFAULT_TIMEOUT_MS: 30000;

/** The agent answered with an error status. `message` is the agent's own text, ready to show. */
export declare class AgentError extends Error {
  readonly name: "AgentError" | "PrinterUnavailableError";
  /**
   * HTTP status: 400 bad request or unknown printer, 404 unknown route, 413/431 too large, 500 printing failed,
   * 503 busy with large images or a network printer that can't print (PrinterUnavailableError).
   */
  readonly status: number;
  /** The route that answered, e.g. "/print-image". */
  readonly path: string;
}

/**
 * A network printer said it can't print (out of paper, cover open, offline): a 503 whose
 * `message` is the sentence for the cashier. Put the printer right, then print again.
 */
export declare class PrinterUnavailableError extends AgentError {
  readonly name: "PrinterUnavailableError";
  readonly status: 503;
  /** The printer as the agent named it: its pinned name, or host:port. */
  readonly printer: string;
  /** true: it stopped during the job and part of it may have printed; false: nothing was sent. */
  readonly incomplete: boolean;
}

/** What a network printer says of itself; "unknown" when it gave no status reply or was not asked. */
export type NetworkState = "ready" | "paper near end" | "paper out" | "cover open" | "offline" | "ribbon out" | "unknown";

export interface PrinterState {
  /** The pinned name, or the address as host:port. */
  printer: string;
  state: NetworkState;
  /** The sentence for the cashier; "" when there is nothing to do. */
  text: string;
}

/**
 * Why the agent could not be reached:
 * - "not-running": nothing answered (agent stopped or not installed; a browser's
 *   local-network block can look the same);
 * - "permission": the browser reports the local-network permission as denied;
 * - "origin": the agent refused this page's origin.
 */
export type UnreachableReason = "not-running" | "permission" | "origin";

/** The agent could not be reached, or refused this page. `message` says what the user can do. */
export declare class AgentUnreachableError extends Error {
  readonly name: "AgentUnreachableError";
  readonly reason: UnreachableReason;
  readonly baseUrl: string;
  /** 403 when the refusal was visible to the caller (scripts; browsers hide it). */
  readonly status?: number;
}

/** No complete answer within the time-out. */
export declare class AgentTimeoutError extends Error {
  readonly name: "AgentTimeoutError";
  readonly timeoutMs: number;
  readonly path: string;
}

/**
 * An image file (PNG or JPEG): a data URL or plain base64 text, bytes, a Blob/File,
 * or a canvas (sent as PNG).
 */
export type ImageInput =
  | string
  | Blob
  | ArrayBuffer
  | ArrayBufferView
  | { toDataURL(type?: string): string }
  | { convertToBlob(options?: { type?: string }): Promise<Blob> };

/** Raw printer data: bytes, or hexadecimal text (two digits per byte, no separators). */
export type RawInput = string | ArrayBuffer | ArrayBufferView;

export interface ClientOptions {
  /** Where the agent listens. Default "http://127.0.0.1:9100". */
  baseUrl?: string;
  /** Time-out of each request in milliseconds. Default 30000. */
  timeoutMs?: number;
  /** A fetch to use in place of the global one. */
  fetch?: typeof globalThis.fetch;
}

/** Per call: its own time-out, and a signal to cancel it. */
export interface CallOptions {
  timeoutMs?: number;
  signal?: AbortSignal;
}

export interface LabelSize {
  /** Label width in millimetres; 50 when left out or 0 or less. Installed and network label printers. */
  widthMm?: number;
  /** Label height in millimetres; 25 when left out or 0 or less. Installed and network label printers. */
  heightMm?: number;
}

/**
 * What a network printer speaks: "escpos" (receipt printers, the default) or a label
 * printer's "zpl", "epl", "tspl" or "cpcl"; any case.
 */
export type Language = "escpos" | "zpl" | "epl" | "tspl" | "cpcl";

/**
 * Per print request to a printer named by its address: its language and dots per inch
 * (100 to 1200; 203 when left out). A pinned printer speaks as its settings say.
 */
export interface PrinterKeysOption {
  language?: Language;
  dpi?: number;
}

/**
 * How grey becomes black and white dots on a network printer, receipt or label: "threshold"
 * (the default), "floyd-steinberg" or "atkinson" (error diffusion, for photos), "bayer"
 * (ordered). Installed printers ignore it.
 */
export type Dither = "threshold" | "floyd-steinberg" | "atkinson" | "bayer";

/** Per print request: the dither mode of a network printer. */
export interface DitherOption {
  dither?: Dither;
}

export interface PrintImageRequest extends LabelSize, DitherOption, PrinterKeysOption {
  /** Installed printer name (any case), pinned name, or private IP address with optional port; empty or left out: the system's default printer. */
  printer?: string;
  image: ImageInput;
}

export interface PrintImagesRequest extends LabelSize, DitherOption, PrinterKeysOption {
  printer?: string;
  /** Printed in this order, one page or label each, as one job. */
  images: Iterable<ImageInput>;
}

export interface TestPrintRequest extends LabelSize, DitherOption, PrinterKeysOption {
  /** Left out: the settings' default_printer, then the system's default printer. */
  printer?: string;
}

export interface PrintRawRequest {
  printer?: string;
  data: RawInput;
}

export interface Printer {
  name: string;
  kind: "windows" | "network";
  /** Port name (installed printers) or host:port (network printers). */
  port: string;
  driver?: string;
  /** "ready", "error", "offline", "paper out", "paper jam", "door open", "paused", "busy", "pending deletion", "pinned". */
  status: string;
  /** The system's default printer. */
  default: boolean;
  address?: string;
  mac?: string;
  /** A network printer's command language: a pinned printer's setting, or what a discovered one announced. */
  language?: Language;
  /** What a pinned network printer says of itself; only on pinned printers. */
  state?: NetworkState;
}

export interface Status {
  default_printer: string;
  discovery: boolean;
  /** Present only when the installed printers could not be listed. */
  error?: string;
  log: string;
  /** Each pinned network printer by name, with what it says of itself. */
  network_printers: Record<string, { address: string; state: NetworkState; text?: string }>;
  version: string;
  windows_printers: number;
}

export interface PinnedPrinter {
  address: string;
  mac?: string;
  /** Left out: "escpos". */
  language?: Language;
  /** A label printer's dots per inch; left out: 203. */
  dpi?: number;
  /** A receipt printer's own width in dots; left out: the settings' receipt_width_dots. */
  width_dots?: number;
}

/** A pinned printer in a settings change: its address, and what it speaks. */
export interface PinnedPrinterChange {
  address: string;
  language?: Language;
  dpi?: number;
  width_dots?: number;
}

export interface Config {
  default_printer: string;
  network_printers: Record<string, PinnedPrinter>;
  enable_discovery: boolean;
  receipt_width_dots: number;
  auto_update: boolean;
  update_url: string;
  allowed_origins: string[] | null;
  /** Whether network printers are asked for their state around each job. */
  printer_status: boolean;
  /** The keys that the administrator's policy sets: `setConfig` can't change them. */
  managed: ManagedKey[];
}

export type ManagedKey =
  | "default_printer"
  | "network_printers"
  | "enable_discovery"
  | "receipt_width_dots"
  | "auto_update"
  | "update_url"
  | "allowed_origins";

/** Settings a request may change; every key is optional. */
export interface ConfigChange {
  default_printer?: string | null;
  /**
   * Replaces all pinned printers: name → address ("192.168.1.50" or "192.168.1.50:9100"),
   * which keeps what the printer speaks, or → an object with the address and its keys.
   */
  network_printers?: Record<string, string | PinnedPrinterChange> | null;
  enable_discovery?: boolean | null;
  /** Taken only when greater than 0. */
  receipt_width_dots?: number | null;
  auto_update?: boolean | null;
  printer_status?: boolean | null;
}

/**
 * The request bodies as the agent reads them (the client builds them from the requests
 * above: `image` becomes `data`, `widthMm` `width_mm`). Kept equal to the API reference.
 */
export interface PrintImageBody {
  printer?: string | null;
  data?: string | null;
  width_mm?: number | null;
  height_mm?: number | null;
  dither?: Dither | "" | null;
  language?: string | null;
  dpi?: number | null;
}

export interface PrintBatchBody {
  printer?: string | null;
  images?: (string | null)[] | null;
  width_mm?: number | null;
  height_mm?: number | null;
  dither?: Dither | "" | null;
  language?: string | null;
  dpi?: number | null;
}

export interface TestPrintBody {
  printer?: string | null;
  width_mm?: number | null;
  height_mm?: number | null;
  dither?: Dither | "" | null;
  language?: string | null;
  dpi?: number | null;
}

export interface RawPrintBody {
  printer?: string | null;
  data?: string | null;
}

export interface Client {
  readonly baseUrl: string;
  /** "pong". */
  ping(call?: CallOptions): Promise<string>;
  /** The agent's version, e.g. "2.0.4". */
  version(call?: CallOptions): Promise<string>;
  status(call?: CallOptions): Promise<Status>;
  /** Printer names. With discovery on in the settings this may take about 4 s. */
  printers(options?: { details?: false }, call?: CallOptions): Promise<string[]>;
  /** Full printer records. */
  printers(options: { details: true }, call?: CallOptions): Promise<Printer[]>;
  /** A fresh network discovery (about 4 s). */
  discover(call?: CallOptions): Promise<Printer[]>;
  /** One network printer's state, by its pinned name or its address (asked within 300 ms, or remembered for 3 s). */
  printerStatus(printer: string, call?: CallOptions): Promise<PrinterState>;
  printImage(request: PrintImageRequest, call?: CallOptions): Promise<void>;
  printImages(request: PrintImagesRequest, call?: CallOptions): Promise<void>;
  testPrint(request?: TestPrintRequest, call?: CallOptions): Promise<void>;
  printRaw(request: PrintRawRequest, call?: CallOptions): Promise<void>;
  getConfig(call?: CallOptions): Promise<Config>;
  /** Saves and answers the whole settings. */
  setConfig(changes: ConfigChange, call?: CallOptions): Promise<Config>;
  /** The last lines of the agent's log. */
  log(call?: CallOptions): Promise<string>;
}

export declare function createClient(options?: ClientOptions): Client;

/** The text the agent takes for an image (what the client sends). */
export declare function encodeImage(image: ImageInput): Promise<string>;
/** The hex text the agent takes for raw data. */
export declare function encodeRaw(data: RawInput): string;
