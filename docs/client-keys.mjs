// Checks that the JavaScript client's types follow the API reference: every
// key of a request body schema is a key of the matching interface in
// clients/js/index.d.ts and the other way round, and the dither modes agree.
// Usage: node client-keys.mjs [openapi.yaml] [../clients/js/index.d.ts]
import { readFileSync } from "node:fs";

import YAML from "yaml";

const SCHEMA_TO_INTERFACE = {
  PrintImageRequest: "PrintImageBody",
  PrintBatchRequest: "PrintBatchBody",
  TestPrintRequest: "TestPrintBody",
  RawPrintRequest: "RawPrintBody",
  ConfigChange: "ConfigChange",
};

const [docFile = "openapi.yaml", typesFile = "../clients/js/index.d.ts"] = process.argv.slice(2);
const doc = YAML.parse(readFileSync(docFile, "utf8"));
const types = readFileSync(typesFile, "utf8");

function interfaceKeys(name) {
  const m = types.match(new RegExp(`export interface ${name}\\b[^{]*\\{([\\s\\S]*?)\\n\\}`));
  if (!m) return null;
  return new Set([...m[1].matchAll(/^\s{2}(\w+)\??:/gm)].map((k) => k[1]));
}

const problems = [];
// Every request body of the reference must be one the check knows.
for (const [route, item] of Object.entries(doc.paths)) {
  for (const [method, op] of Object.entries(item)) {
    for (const media of Object.values(op?.requestBody?.content ?? {})) {
      const ref = media.schema?.$ref ?? media.schema?.contentSchema?.$ref;
      const name = ref?.split("/").pop();
      if (!(name in SCHEMA_TO_INTERFACE)) problems.push(`${method.toUpperCase()} ${route}: body schema ${name} has no client type`);
    }
  }
}
for (const [schema, iface] of Object.entries(SCHEMA_TO_INTERFACE)) {
  const documented = new Set(Object.keys(doc.components.schemas[schema]?.properties ?? {}));
  const typed = interfaceKeys(iface);
  if (!typed) {
    problems.push(`index.d.ts has no interface ${iface}`);
    continue;
  }
  for (const k of documented) if (!typed.has(k)) problems.push(`${schema}.${k} is missing from ${iface}`);
  for (const k of typed) if (!documented.has(k)) problems.push(`${iface}.${k} is not in the reference's ${schema}`);
}
const modes = doc.components.schemas.Dither.enum.filter((m) => m);
const union = types.match(/export type Dither = ([^;]+);/)?.[1].match(/"([^"]+)"/g)?.map((s) => s.slice(1, -1)) ?? [];
if (modes.join() !== union.join()) problems.push(`dither modes: reference ${modes.join(", ")}, index.d.ts ${union.join(", ")}`);

for (const p of problems) console.log(`FAIL ${p}`);
const checked = Object.keys(SCHEMA_TO_INTERFACE).length;
console.log(`client keys: ${checked} request bodies checked, ${problems.length} differences`);
process.exitCode = problems.length === 0 ? 0 : 1;
