// Reads the API schema (service.proto) and writes the TypeScript module the client is built
// on: one interface per message, the enumerations, the field table of every message (the
// codec's only source of field numbers) and one constant per service method with its HTTP rule.
import { readFileSync } from "node:fs";

const SCALARS = {
  string: "s", bool: "b", bytes: "y",
  int32: "i", sint32: "i", sfixed32: "i", uint32: "u", fixed32: "u",
  int64: "l", sint64: "l", sfixed64: "l", uint64: "L", fixed64: "L",
  float: "f", double: "d",
};
const TS_SCALAR = { s: "string", b: "boolean", y: "string", i: "number", u: "number",
  l: "number | string", L: "number | string", f: "number", d: "number" };

// The well-known messages the schema imports, as their own schema defines them.
const WELL_KNOWN = {
  "google.protobuf.Timestamp": { name: "Timestamp", fields: [
    { name: "seconds", number: 1, type: "int64" }, { name: "nanos", number: 2, type: "int32" }] },
  "google.protobuf.Duration": { name: "Duration", fields: [
    { name: "seconds", number: 1, type: "int64" }, { name: "nanos", number: 2, type: "int32" }] },
  "google.protobuf.Empty": { name: "Empty", fields: [] },
  "google.protobuf.Any": { name: "Any", fields: [
    { name: "type_url", number: 1, type: "string" }, { name: "value", number: 2, type: "bytes" }] },
};

function tokenize(text) {
  text = text.replace(/\/\*[\s\S]*?\*\//g, " ").replace(/\/\/[^\n]*/g, " ");
  const re = /"(?:[^"\\]|\\.)*"|[A-Za-z_][A-Za-z0-9_.]*|-?\d+(?:\.\d+)?|[{}()[\];=<>,:]/g;
  return text.match(re) ?? [];
}

export function parseProto(text) {
  const t = tokenize(text);
  let i = 0;
  const peek = () => t[i];
  const next = () => t[i++];
  const expect = (want) => {
    const got = next();
    if (got !== want) throw new Error(`schema: expected ${want} at token ${i}, got ${got}`);
  };
  const skipOptionBody = () => { // after "option": up to ";" with balanced braces
    let depth = 0;
    for (;;) {
      const tok = next();
      if (tok === undefined) throw new Error("schema: unterminated option");
      if (tok === "{") depth++;
      else if (tok === "}") depth--;
      else if (tok === ";" && depth === 0) return;
    }
  };
  const messages = [], enums = [], methods = [];
  let pkg = "";

  function parseEnum(prefix) {
    const name = next();
    expect("{");
    const values = [];
    while (peek() !== "}") {
      if (peek() === "option" || peek() === "reserved") { skipOptionBody(); continue; }
      const vname = next();
      expect("=");
      const num = Number(next());
      if (peek() === "[") { while (next() !== "]"); }
      expect(";");
      values.push([vname, num]);
    }
    expect("}");
    enums.push({ name: prefix + name, values });
    return prefix + name;
  }

  function parseField(fields, label, oneof) {
    let type = next(), key, value;
    if (type === "map") {
      expect("<"); key = next(); expect(","); value = next(); expect(">");
    }
    const name = next();
    expect("=");
    const number = Number(next());
    if (peek() === "[") { let depth = 0; do { const tok = next(); if (tok === "[") depth++; if (tok === "]") depth--; } while (depth > 0); }
    expect(";");
    fields.push({ name, number, type, key, value, label, oneof });
  }

  function parseMessage(prefix) {
    const name = next();
    const full = prefix + name;
    expect("{");
    const msg = { name: full, fields: [], scope: [] };
    messages.push(msg);
    while (peek() !== "}") {
      const tok = peek();
      if (tok === "enum") { next(); msg.scope.push(parseEnum(full + "_")); }
      else if (tok === "message") { next(); msg.scope.push(parseMessage(full + "_")); }
      else if (tok === "option" || tok === "reserved") skipOptionBody();
      else if (tok === "oneof") {
        next();
        const group = next();
        expect("{");
        while (peek() !== "}") parseField(msg.fields, "", group);
        expect("}");
      } else if (tok === "optional" || tok === "repeated") { next(); parseField(msg.fields, tok); }
      else parseField(msg.fields, "");
    }
    expect("}");
    return full;
  }

  function parseService() {
    next();
    expect("{");
    while (peek() !== "}") {
      if (peek() === "option") { skipOptionBody(); continue; }
      expect("rpc");
      const name = next();
      expect("("); const req = next(); expect(")");
      expect("returns");
      expect("("); const res = next(); expect(")");
      const m = { name, req, res, verb: "", path: "", body: "" };
      if (peek() === "{") {
        next();
        while (peek() !== "}") {
          expect("option");
          expect("(");
          const opt = next();
          expect(")");
          expect("=");
          if (opt === "options.http") {
            expect("{");
            while (peek() !== "}") {
              const k = next();
              if (peek() === ":") next();
              m[k] = JSON.parse(next());
            }
            expect("}");
            expect(";");
          } else skipOptionBody();
        }
        expect("}");
      } else expect(";");
      methods.push(m);
    }
    expect("}");
  }

  while (i < t.length) {
    const tok = next();
    if (tok === "package") { pkg = next(); expect(";"); }
    else if (tok === "syntax" || tok === "option" || tok === "import") { i--; next(); skipOptionBody(); }
    else if (tok === "message") parseMessage("");
    else if (tok === "enum") parseEnum("");
    else if (tok === "service") parseService();
    else throw new Error(`schema: unexpected ${tok}`);
  }
  return { pkg, messages, enums, methods };
}

// Resolves a type name as protobuf does: innermost scope first.
function resolver(schema) {
  const msgs = new Set(schema.messages.map((m) => m.name));
  const enums = new Set(schema.enums.map((e) => e.name));
  return (type, scope) => {
    if (WELL_KNOWN[type]) return { kind: "m", name: WELL_KNOWN[type].name };
    for (const p of schema.pkgs) if (type.startsWith(p + ".")) type = type.slice(p.length + 1);
    const parts = scope.split("_");
    for (let n = parts.length; n >= 0; n--) {
      const cand = [...parts.slice(0, n), type.replaceAll(".", "_")].filter(Boolean).join("_");
      if (msgs.has(cand)) return { kind: "m", name: cand };
      if (enums.has(cand)) return { kind: "e", name: cand };
    }
    throw new Error(`schema: unknown type ${type} in ${scope}`);
  };
}

// files: [[text, name], ...]; their messages share one name space.
export function generate(files) {
  const parsed = files.map(([text]) => parseProto(text));
  const schema = {
    pkgs: parsed.map((p) => p.pkg),
    messages: parsed.flatMap((p) => p.messages),
    enums: parsed.flatMap((p) => p.enums),
    methods: parsed.flatMap((p) => p.methods),
  };
  const resolve = resolver(schema);
  const all = [...schema.messages];
  for (const wk of Object.values(WELL_KNOWN)) all.push({ name: wk.name, fields: wk.fields.map((f) => ({ ...f, label: "" })) });

  const out = [];
  out.push(`// Generated from ${files.map(([, n]) => n).join(", ")} by tools/gen-schema.mjs at build time; do not edit.`);
  out.push(
    "export type FieldRow = [number, string, string, number, ...(string | undefined)[]];",
    "export type FieldTable = { [message: string]: FieldRow[] };",
    "// A service method: its HTTP rule and its message types (Req and Res only type the helpers).",
    "export interface Method<Req, Res> { name: string; verb: string; path: string; req: string; res: string; _?: [Req, Res] }",
    "");
  for (const e of schema.enums) {
    out.push(`export const ${e.name} = {`);
    for (const [n, v] of e.values) out.push(`  ${n}: ${v},`);
    out.push(`} as const;`);
  }
  out.push("");
  const table = [];
  for (const m of all) {
    const scope = m.name;
    out.push(`export interface ${m.name} {`);
    const rows = [];
    for (const f of m.fields) {
      let tsType, row;
      const presence = f.label === "optional" || f.oneof !== undefined;
      if (f.type === "map") {
        const k = SCALARS[f.key];
        const v = SCALARS[f.value] ? { kind: SCALARS[f.value] } : resolve(f.value, scope);
        const vts = v.name ? (v.kind === "e" ? "number" : v.name) : TS_SCALAR[v.kind];
        tsType = `{ [key: string]: ${vts} }`;
        row = [f.number, f.name, "M", 0, k, v.kind, v.kind === "m" ? v.name : undefined];
      } else {
        const s = SCALARS[f.type];
        const r = s ? { kind: s } : resolve(f.type, scope);
        const base = r.kind === "m" ? r.name : r.kind === "e" ? "number" : TS_SCALAR[r.kind];
        const flags = (f.label === "repeated" ? 1 : 0) | (presence || (r.kind === "m" && f.label !== "repeated") ? 2 : 0);
        tsType = f.label === "repeated" ? `${base.includes("|") ? `(${base})` : base}[]` : base;
        row = [f.number, f.name, r.kind, flags, r.kind === "m" ? r.name : undefined];
      }
      while (row.length && row[row.length - 1] === undefined) row.pop();
      rows.push(row);
      out.push(`  ${f.name}?: ${tsType};`);
    }
    out.push(`}`);
    table.push(`  ${m.name}: ${JSON.stringify(rows)},`);
  }
  out.push("", "// Per message: [number, name, kind, flags (1 list, 2 presence), message type] or for a map");
  out.push("// [number, name, \"M\", 0, key kind, value kind, value message type].");
  out.push(`export const fields: FieldTable = {`, ...table, `};`, "");
  for (const m of schema.methods) {
    const req = resolve(m.req, "").name, res = resolve(m.res, "").name;
    out.push(`export const ${m.name}: Method<${req}, ${res}> = { name: ${JSON.stringify(m.name)}, verb: ${JSON.stringify(m.verb)}, path: ${JSON.stringify(m.path)}, req: ${JSON.stringify(req)}, res: ${JSON.stringify(res)} };`);
  }
  out.push("", `export const allMethods = [${schema.methods.map((m) => m.name).join(", ")}];`, "");
  return out.join("\n");
}

if (process.argv[1] && import.meta.url.endsWith(process.argv[1].split("/").pop())) {
  const protos = process.argv.slice(2);
  process.stdout.write(generate(protos.map((p) => [readFileSync(p, "utf8"), p.split("/").pop()])));
}
