// The JSON-array form of API messages: field N at index N-1, padded with null and without
// trailing nulls; fields numbered 500 and above in one trailing object keyed by decimal text.
import { fields, type FieldRow } from "@gen/schema";

type Obj = { [name: string]: unknown };

function table(type: string): FieldRow[] {
  const t = fields[type];
  if (!t) throw new Error(`unknown message ${type}`);
  return t;
}

function isZero(kind: string, v: unknown): boolean {
  switch (kind) {
    case "s": case "y": return v === "";
    case "b": return v === false;
    default: return v === 0 || v === "0" || v === 0n;
  }
}

function scalarText(kind: string, v: unknown): string {
  switch (kind) {
    case "s": case "y": return JSON.stringify(String(v));
    case "b": return v ? "true" : "false";
    case "l": case "L":
      if (typeof v === "bigint") return v.toString();
      if (typeof v === "string") return /^-?\d+$/.test(v) ? v.replace(/^(-?)0+(?=\d)/, "$1") : JSON.stringify(v);
      return String(Math.trunc(Number(v)));
    case "i": case "u": case "e": return String(Math.trunc(Number(v)));
    default: {
      const n = Number(v);
      return Number.isFinite(n) ? String(n) : JSON.stringify(String(n));
    }
  }
}

function valueText(kind: string, type: string | undefined, v: unknown): string {
  return kind === "m" ? encodeText(type!, (v ?? {}) as Obj) : scalarText(kind, v);
}

function compareKeys(kind: string, a: string, b: string): number {
  if (kind === "s") return a < b ? -1 : a > b ? 1 : 0;
  if (kind === "b") return (a === "true" ? 1 : 0) - (b === "true" ? 1 : 0);
  const x = BigInt(a), y = BigInt(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

function utf8Compare(a: string, b: string): number {
  const x = new TextEncoder().encode(a), y = new TextEncoder().encode(b);
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i]! - y[i]!;
  return x.length - y.length;
}

/** The JSON text of a message of the given type. */
export function encodeText(type: string, msg: Obj): string {
  const items: string[] = [];
  const sparse: [string, string][] = [];
  for (const [num, name, kind, flags, ...rest] of table(type)) {
    const v = msg[name];
    if (v === undefined || v === null) continue;
    let text: string;
    if (kind === "M") {
      const [keyKind, valKind, valType] = rest as [string, string, string | undefined];
      const entries = Object.entries(v as Obj);
      if (entries.length === 0) continue;
      entries.sort(([a], [b]) => (keyKind === "s" ? utf8Compare(a, b) : compareKeys(keyKind, a, b)));
      text = "[" + entries.map(([k, x]) => "[" + scalarText(keyKind, keyKind === "b" ? k === "true" : k) + "," + valueText(valKind, valType, x) + "]").join(",") + "]";
    } else if (flags & 1) {
      const list = v as unknown[];
      if (list.length === 0) continue;
      text = "[" + list.map((x) => valueText(kind, rest[0], x)).join(",") + "]";
    } else {
      if (!(flags & 2) && isZero(kind, v)) continue;
      text = valueText(kind, rest[0], v);
    }
    if (num >= 500) sparse.push([String(num), text]);
    else {
      while (items.length < num - 1) items.push("null");
      items[num - 1] = text;
    }
  }
  for (let i = 0; i < items.length; i++) if (items[i] === undefined) items[i] = "null";
  if (sparse.length) {
    sparse.sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
    items.push("{" + sparse.map(([k, t]) => JSON.stringify(k) + ":" + t).join(",") + "}");
  }
  return "[" + items.join(",") + "]";
}

function isObject(v: unknown): v is Obj {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

function decodeScalar(kind: string, v: unknown): unknown {
  switch (kind) {
    case "s": case "y": return v === null ? "" : String(v);
    case "b": return v === null ? false : typeof v === "number" ? v !== 0 : v === true || v === "true";
    case "l": case "L":
      if (v === null) return 0;
      if (typeof v === "number") return Math.trunc(v);
      return int64Text(String(v), kind === "l");
    default: return v === null ? 0 : Number(v);
  }
}

/**
 * A 64-bit integer written as text: an optional sign, then decimal, or 0x, 0o, 0b or a leading 0
 * (octal) with "_" between digits; signed values end at a ".". Unreadable text gives undefined,
 * which leaves the field unset.
 */
export function int64Text(text: string, signed: boolean): number | undefined {
  let s = text;
  if (signed && s.includes(".")) s = s.slice(0, s.indexOf("."));
  const m = s.match(/^([+-]?)(0[xX][0-9a-fA-F_]+|0[oO][0-7_]+|0[bB][01_]+|0[0-7_]+|[0-9]+)$/);
  if (!m || (m[1] === "-" && !signed)) return undefined;
  let body = m[2]!;
  let base = 10n;
  if (/^0[xX]/.test(body)) { base = 16n; body = body.slice(2); }
  else if (/^0[oO]/.test(body)) { base = 8n; body = body.slice(2); }
  else if (/^0[bB]/.test(body)) { base = 2n; body = body.slice(2); }
  else if (body.length > 1 && body.startsWith("0")) { base = 8n; body = body.slice(1); }
  if ((base === 10n && body.startsWith("_")) || body.endsWith("_") || body.includes("__") || (base === 10n && body.includes("_"))) return undefined;
  let n = 0n;
  for (const c of body.replaceAll("_", "")) n = n * base + BigInt(parseInt(c, 16));
  if (m[1] === "-") n = -n;
  return Number(n);
}

function decodeValue(kind: string, type: string | undefined, v: unknown): unknown {
  return kind === "m" ? decodeMessage(type!, v) : decodeScalar(kind, v);
}

function decodeField(row: FieldRow, v: unknown, out: Obj): void {
  const [, name, kind, flags, ...rest] = row;
  if (v === null || v === undefined) return;
  if (kind === "M") {
    const [keyKind, valKind, valType] = rest as [string, string, string | undefined];
    const map: Obj = {};
    for (const e of v as unknown[]) {
      const pair = Array.isArray(e) ? e : isObject(e) ? [e["1"], e["2"]] : [];
      map[String(decodeScalar(keyKind, pair[0] ?? null))] = decodeValue(valKind, valType, pair[1] ?? null);
    }
    out[name] = map;
  } else if (flags & 1) {
    out[name] = (v as unknown[]).map((x) => decodeValue(kind, rest[0], x));
  } else {
    const x = decodeValue(kind, rest[0], v);
    if (x !== undefined) out[name] = x;
  }
}

/** A message of the given type from its parsed JSON (array form, object form or null). */
export function decodeMessage<T = Obj>(type: string, json: unknown): T {
  const rows = table(type);
  const out: Obj = {};
  if (json === null || json === undefined) return out as T;
  const byNumber = new Map(rows.map((r) => [r[0], r]));
  const apply = (num: number, v: unknown) => {
    const row = byNumber.get(num);
    if (row) decodeField(row, v, out);
  };
  if (Array.isArray(json)) {
    json.forEach((v, i) => {
      if (i === json.length - 1 && isObject(v)) for (const [k, x] of Object.entries(v)) apply(Number(k), x);
      else apply(i + 1, v);
    });
  } else if (isObject(json)) {
    for (const [k, x] of Object.entries(json)) apply(Number(k), x);
  } else throw new Error(`a ${type} must be a JSON array`);
  return out as T;
}
