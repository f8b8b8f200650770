// What the pages say about the API's values: the words for every enumeration value shown, the
// state of an asset and of a vCenter's performance collection, counts, vCenter hosts, the size
// of typed ranges, the proxy URL check and the translation of server messages for people.
// Plain functions over the API's messages, without any page code, so the unit tests cover them.
import * as S from "@gen/schema";

type EnumTable = { readonly [name: string]: number };

/** The one table of words for the enumerations the pages show, by value. */
export const WORDS = new Map<EnumTable, { [value: number]: string }>([
  [S.CollectionStatus, { 0: "Unknown", 1: "Success", 2: "Collecting", 3: "Warning", 4: "Error", 5: "No credentials" }],
  [S.CredentialsTargetType, { 0: "Unspecified", 1: "vCenter", 2: "Operating system", 3: "AWS" }],
  [S.VCenter_Status, { 0: "Not collected yet", 1: "Collected", 2: "Error", 3: "Warning", 4: "No credentials", 5: "Collecting" }],
  [S.Asset_Type, { 0: "Unknown", 1: "Windows", 2: "Linux" }],
  [S.Asset_Source, { 0: "Unknown", 1: "vCenter", 2: "IP range scan", 3: "Added by hand", 4: "AWS" }],
  [S.Asset_GuestCollectionMethod, { 0: "Not set", 1: "SSH", 2: "WMI script", 3: "VMware Tools" }],
  [S.Asset_VMwareToolsStatus, { 0: "unknown", 1: "installed", 2: "not installed" }],
  [S.CollectionsScanReport_SendStatus, { 0: "Unknown", 1: "Waiting to be sent", 2: "Sending", 3: "Sent", 4: "Not sent" }],
  [S.IPRange_ScanStatus, { 0: "Unknown", 1: "Waiting to scan", 2: "Scanning", 3: "Stopped", 4: "Failed", 5: "Completed" }],
  [S.RangeScanResult_ScanResult, { 0: "Unknown", 1: "Checking", 2: "No credentials worked", 3: "Already listed", 4: "Server created" }],
  [S.RangeScanResult_ValidationFailureReason, {
    0: "–", 1: "No collection port open", 2: "Collection failed", 3: "No matching credentials", 4: "Scan stopped", 100: "Error",
  }],
  [S.CollectionsScanReportsFilter_CollectionType, { 0: "Unspecified", 1: "Inventory", 2: "Guest", 3: "Performance", 4: "Network" }],
  [S.Report_ReportStatus, { 0: "Unknown", 1: "Completed", 2: "Processing", 4: "Failed" }],
  [S.Report_ReportType, { 0: "HTML", 1: "HTML", 2: "Summary HTML", 3: "CSV", 4: "JSON", 5: "XLSX", 6: "Frames export" }],
  [S.OverviewResponse_TRVCredentialsStatus, { 0: "Unknown", 1: "Registered", 2: "Not registered" }],
]);

/** The word for an enumeration value; a value the table lacks reads as unknown, with its number. */
export function word(table: EnumTable, v: number | undefined): string {
  const n = v ?? 0;
  return WORDS.get(table)?.[n] ?? `Unknown (${n})`;
}

/** "1 asset", "2 assets", "0 assets"; the plural is the singular plus "s" unless given. */
export function plural(n: number, one: string, many = one + "s"): string {
  return `${n.toLocaleString("en-US")} ${n === 1 ? one : many}`;
}

export type Tone = "ok" | "bad" | "warn" | "neutral" | "busy";
export interface State {
  word: string;
  tone: Tone;
  detail?: string;
}

function hasTime(t: S.Timestamp | undefined): boolean {
  return !!t && (!!Number(t.seconds ?? 0) || !!t.nanos);
}

/**
 * What is true of an asset's collection: without credentials nothing is collected whatever the
 * stored status says; "Success" only after a collection ran; a failed job shows its error.
 */
export function assetState(a: S.Asset): State {
  const r = a.last_collection_result;
  const s = r?.status ?? S.CollectionStatus.UNKNOWN;
  if (!a.credentials?.id || s === S.CollectionStatus.MISSING_CREDENTIALS) return { word: "No credentials", tone: "bad" };
  if (s === S.CollectionStatus.ERROR) {
    return { word: "Error", tone: "bad", detail: r?.errors?.find((e) => e.message)?.message || "The last collection failed" };
  }
  if (s === S.CollectionStatus.IN_PROGRESS) return { word: "Collecting", tone: "busy" };
  if (s === S.CollectionStatus.SUCCESS) {
    return hasTime(r?.collection_time) ? { word: "Success", tone: "ok" } : { word: "Not collected yet", tone: "neutral" };
  }
  if (s === S.CollectionStatus.WARNING) return { word: "Warning", tone: "warn", detail: r?.errors?.[0]?.message };
  return { word: word(S.CollectionStatus, s), tone: "neutral" };
}

/** An asset whose first collection is due: the page watches it until it ran. */
export function awaitsCollection(a: S.Asset): boolean {
  const w = assetState(a).word;
  return w === "Not collected yet" || w === "Collecting";
}

export function vcenterState(v: S.VCenter): State {
  const s = v.status ?? S.VCenter_Status.UNSPECIFIED;
  if (!v.credentials?.id || s === S.VCenter_Status.MISSING_CREDENTIALS) return { word: "No credentials", tone: "bad" };
  if (s === S.VCenter_Status.ERROR) return { word: "Error", tone: "bad", detail: v.error?.message || undefined };
  if (s === S.VCenter_Status.WARNING) return { word: "Warning", tone: "warn", detail: v.error?.message || undefined };
  if (s === S.VCenter_Status.IN_PROGRESS || (v.total_assets_in_current_job ?? 0) > 0) return { word: "Collecting", tone: "busy" };
  if (s === S.VCenter_Status.SCHEDULED && hasTime(v.collection_time)) return { word: "Collected", tone: "ok" };
  return { word: "Not collected yet", tone: "neutral" };
}

/** The performance collection of a vCenter: "Collected" only once a collection succeeded. */
export function vcenterPerformance(v: S.VCenter): string {
  if (!v.include_performance_metrics) return "Not requested";
  return vcenterState(v).word === "Collected" ? "Collected" : "Requested, not collected yet";
}

/** A vCenter whose job runs or whose first collection is due: the page watches it. */
export function vcenterBusy(v: S.VCenter): boolean {
  const st = vcenterState(v);
  return st.tone === "busy" || st.word === "Not collected yet";
}

/** The VMs a vCenter's collections found; unknown before the first one. */
export function vcenterVMs(v: S.VCenter): string {
  return v.total_vm_scanned === undefined || !hasTime(v.collection_time) ? "–" : v.total_vm_scanned.toLocaleString("en-US");
}

// ---- vCenter hosts

const SCHEME = /^[a-z][a-z0-9+.-]*:\/\//i;

/** What the API stores: the typed host, address or URL; "https://" in front when no scheme is typed. */
export function vcenterURL(typed: string): string {
  const t = typed.trim();
  if (!t || SCHEME.test(t)) return t;
  // A bare IPv6 address needs its brackets inside a URL.
  const host = t.includes(":") && t.indexOf(":") !== t.lastIndexOf(":") && !t.startsWith("[") ? `[${t}]` : t;
  return "https://" + host;
}

/** The host as the user typed it: the stored URL without the "https://" the page added. */
export function vcenterHost(url: string | undefined): string {
  const u = url ?? "";
  const m = u.match(/^https:\/\/(.*?)\/?$/i);
  if (!m) return u;
  const h = m[1]!;
  return /^\[[^\]]*:[^\]]*\]$/.test(h) ? h.slice(1, -1) : h;
}

// ---- Typed IP ranges

function ipv4(s: string): number | null {
  const m = s.match(/^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/);
  if (!m) return null;
  let n = 0;
  for (let i = 1; i <= 4; i++) {
    const p = Number(m[i]);
    if (p > 255) return null;
    n = n * 256 + p;
  }
  return n;
}

export const MAX_RANGE = 65536;
export const CONFIRM_ABOVE = 1024;

export interface TypedRanges {
  ranges: { start: string; end: string }[];
  ips: string[];
  /** How many addresses the lines hold (distinct for single addresses). */
  count: number;
  /** What is wrong with the lines, one text per fault; empty when they can be sent. */
  problems: string[];
}

/** Typed lines: "a-b" or "a,b" ranges, or single addresses; never both kinds at once. */
export function parseRanges(text: string): TypedRanges {
  const out: TypedRanges = { ranges: [], ips: [], count: 0, problems: [] };
  const seen = new Set<number>();
  let lineNo = 0;
  for (const raw of text.split(/\r?\n/)) {
    lineNo++;
    const line = raw.trim();
    if (!line) continue;
    const m = line.match(/^([0-9.]+)\s*[-,]\s*([0-9.]+)$/);
    if (m) {
      const a = ipv4(m[1]!), b = ipv4(m[2]!);
      out.ranges.push({ start: m[1]!, end: m[2]! });
      if (a === null || b === null) out.problems.push(`Line ${lineNo}: "${line}" is not a range of IPv4 addresses`);
      else if (a > b) out.problems.push(`Line ${lineNo}: the range starts after its end`);
      else if (b - a + 1 > MAX_RANGE) out.problems.push(`Line ${lineNo}: ${plural(b - a + 1, "address", "addresses")}, more than the ${MAX_RANGE.toLocaleString("en-US")} a range may hold`);
      else out.count += b - a + 1;
    } else {
      out.ips.push(line);
      const a = ipv4(line);
      if (a === null) out.problems.push(`Line ${lineNo}: "${line}" is not an IPv4 address`);
      else if (!seen.has(a)) { seen.add(a); out.count++; }
    }
  }
  if (!out.ranges.length && !out.ips.length) out.problems.push("Enter at least one range or address");
  else if (out.ranges.length && out.ips.length) out.problems.push("Enter either ranges or single addresses, not both at once");
  else if (out.ranges.length > 100) out.problems.push(`${out.ranges.length} ranges: at most 100 can be added at once`);
  return out;
}

// ---- Proxy URL

/** The proxy URL's fault, or "" when it is a http or https URL of a host with an optional port. */
export function proxyURLProblem(text: string): string {
  const t = text.trim();
  const what = "Enter the proxy as http:// or https:// with a host and an optional port, for example http://proxy.velmora.internal:3128";
  if (!t) return "";
  let u: URL;
  try {
    u = new URL(t);
  } catch {
    return what;
  }
  if ((u.protocol !== "http:" && u.protocol !== "https:") || !u.hostname || !/^[a-z]+:\/\/[^/?#\s]+\/?$/i.test(t)) return what;
  if (u.username || u.password) return "Enter the user and password in their own fields, not in the URL";
  return "";
}

/** The number of UTF-8 bytes of a text (the client name's limit counts bytes). */
export function utf8Length(s: string): number {
  return new TextEncoder().encode(s).length;
}

// ---- Server messages for people

const THINGS: [RegExp, string, string][] = [
  [/Server/, "This server no longer exists", "/assets"],
  [/Credentials/, "These credentials no longer exist", "/credentials"],
  [/VCenter/, "This vCenter no longer exists", "/vcenters"],
  [/IPRange/, "This IP range no longer exists", "/ip-ranges"],
  [/OptOutSchedule/, "This opt-out schedule no longer exists", "/schedules"],
  [/Report/, "This report no longer exists", "/reports"],
];

/** A store's "record not found" as the page says it, with the list to go back to; else null. */
export function missingRecord(message: string, code?: number): { text: string; back: string } | null {
  const m = message.match(/^DB\.[A-Za-z]+?(Server|Credentials|VCenter|IPRange|OptOutSchedule|Report)s?\b.*record not found/);
  if (!m && !(code === 5 && /record not found/.test(message))) return null;
  for (const [re, text, back] of THINGS) if (re.test(m?.[1] ?? message)) return { text, back };
  return { text: "This record no longer exists", back: "/dashboard" };
}

/** Per field: the labels a "'%s' is a required field" names it by, and patterns of its other messages. */
export type FieldMatchers = { [key: string]: (string | RegExp)[] };

/**
 * The form field a server message is about, by the labels each field answers to (the API names
 * a vCenter's host "URL", for example); null when the message names none of them.
 */
export function fieldOfMessage(message: string, fields: FieldMatchers): string | null {
  const named = message.match(/^'([^']+)' is a required field/)?.[1];
  for (const [key, labels] of Object.entries(fields)) {
    for (const l of labels) {
      if (typeof l === "string" ? named === l : l.test(message)) return key;
    }
  }
  return null;
}

/** The file name a download link ends in ("/files/a/b.html" gives "b.html"). */
export function fileNameOf(link: string | undefined): string {
  const last = (link ?? "").split(/[/\\]/).filter(Boolean).pop() ?? "";
  try {
    return decodeURIComponent(last);
  } catch {
    return last;
  }
}
