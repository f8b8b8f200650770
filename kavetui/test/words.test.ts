// What the pages say: the words of every enumeration value, the asset and vCenter states, the
// vCenter host, the size of typed ranges, the proxy URL check and the server messages by field.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as S from "@gen/schema";
import {
  WORDS, assetState, fieldOfMessage, fileNameOf, missingRecord, parseRanges, plural, proxyURLProblem, utf8Length, vcenterHost,
  vcenterPerformance, vcenterState, vcenterURL, vcenterVMs, word,
} from "../src/words";

test("every value of every enumeration shown has a word a person reads", () => {
  const shown = [S.CollectionStatus, S.CredentialsTargetType, S.VCenter_Status, S.Asset_Type, S.Asset_Source, S.Asset_GuestCollectionMethod,
    S.Asset_VMwareToolsStatus, S.CollectionsScanReport_SendStatus, S.IPRange_ScanStatus, S.RangeScanResult_ScanResult,
    S.RangeScanResult_ValidationFailureReason, S.CollectionsScanReportsFilter_CollectionType, S.Report_ReportStatus, S.Report_ReportType,
    S.OverviewResponse_TRVCredentialsStatus];
  assert.equal(WORDS.size, shown.length);
  for (const table of shown) {
    assert.ok(WORDS.has(table), `a table for ${JSON.stringify(table)}`);
    for (const [name, v] of Object.entries(table)) {
      const w = word(table, v);
      assert.ok(w && !w.startsWith("Unknown ("), `${name} has a word`);
      assert.ok(!/[A-Z]{2,}_|^[A-Z_]+$/.test(w) || w === "AWS" || w === "SSH" || w === "HTML" || w === "CSV" || w === "JSON" || w === "XLSX",
        `${name} reads as words, not as the enum name: ${w}`);
    }
  }
  assert.equal(word(S.Report_ReportType, S.Report_ReportType.SUMMARY_HTML), "Summary HTML");
  assert.equal(word(S.Asset_GuestCollectionMethod, S.Asset_GuestCollectionMethod.SSH), "SSH");
  assert.equal(word(S.Report_ReportStatus, 3), "Unknown (3)", "an undeclared number stays visible as unknown");
});

test("an asset's state says what is true of its collection", () => {
  const at = { seconds: 1765900000, nanos: 0 };
  const creds = { id: "c1", name: "os1" };
  const table: [string, S.Asset, string, string | undefined][] = [
    ["never collected", { credentials: creds, last_collection_result: { status: S.CollectionStatus.SUCCESS } }, "Not collected yet", undefined],
    ["collected", { credentials: creds, last_collection_result: { status: S.CollectionStatus.SUCCESS, collection_time: at } }, "Success", undefined],
    ["credentials deleted, status still stored as scheduled",
      { last_collection_result: { status: S.CollectionStatus.SUCCESS, collection_time: at } }, "No credentials", undefined],
    ["missing credentials", { credentials: creds, last_collection_result: { status: S.CollectionStatus.MISSING_CREDENTIALS } }, "No credentials", undefined],
    ["failed job", { credentials: creds, last_collection_result: { status: S.CollectionStatus.ERROR, errors: [{ message: "ssh: refused" }], collection_time: at } },
      "Error", "ssh: refused"],
    ["failed job without text", { credentials: creds, last_collection_result: { status: S.CollectionStatus.ERROR, errors: [{}] } },
      "Error", "The last collection failed"],
    ["running", { credentials: creds, last_collection_result: { status: S.CollectionStatus.IN_PROGRESS } }, "Collecting", undefined],
    ["unknown", { credentials: creds, last_collection_result: { status: S.CollectionStatus.UNKNOWN } }, "Unknown", undefined],
    ["no result at all", { credentials: creds }, "Unknown", undefined],
  ];
  for (const [what, asset, w, detail] of table) {
    const st = assetState(asset);
    assert.equal(st.word, w, what);
    assert.equal(st.detail, detail, what);
  }
  assert.equal(assetState(table[1]![1]).tone, "ok");
  assert.notEqual(assetState(table[0]![1]).tone, "ok", "not collected is never green");
});

test("a vCenter's performance collection is collected only after a collection succeeded", () => {
  const at = { seconds: 1765900000 };
  const base = { credentials: { id: "v" }, include_performance_metrics: true };
  const table: [S.VCenter, string, string][] = [
    [{ ...base, status: S.VCenter_Status.SCHEDULED }, "Not collected yet", "Requested, not collected yet"],
    [{ ...base, status: S.VCenter_Status.SCHEDULED, collection_time: at }, "Collected", "Collected"],
    [{ ...base, status: S.VCenter_Status.ERROR, collection_time: at, error: { message: "login failed" } }, "Error", "Requested, not collected yet"],
    [{ ...base, status: S.VCenter_Status.IN_PROGRESS }, "Collecting", "Requested, not collected yet"],
    [{ ...base, status: S.VCenter_Status.SCHEDULED, collection_time: at, total_assets_in_current_job: 4 }, "Collecting", "Requested, not collected yet"],
    [{ ...base, include_performance_metrics: false, status: S.VCenter_Status.SCHEDULED, collection_time: at }, "Collected", "Not requested"],
    [{ include_performance_metrics: true, status: S.VCenter_Status.SCHEDULED, collection_time: at }, "No credentials", "Requested, not collected yet"],
  ];
  for (const [v, state, perf] of table) {
    assert.equal(vcenterState(v).word, state, JSON.stringify(v));
    assert.equal(vcenterPerformance(v), perf, JSON.stringify(v));
  }
  assert.equal(vcenterVMs({ total_vm_scanned: 0 }), "–", "no VM count before a collection");
  assert.equal(vcenterVMs({ total_vm_scanned: 1200, collection_time: at }), "1,200");
});

test("a vCenter host is sent as a URL and shown as typed", () => {
  const table: [string, string, string][] = [
    ["vcenter.velmora.internal", "https://vcenter.velmora.internal", "vcenter.velmora.internal"],
    ["  vcenter.velmora.internal:8443 ", "https://vcenter.velmora.internal:8443", "vcenter.velmora.internal:8443"],
    ["192.0.2.10", "https://192.0.2.10", "192.0.2.10"],
    ["https://vc.velmora.internal", "https://vc.velmora.internal", "vc.velmora.internal"],
    ["http://vc.velmora.internal", "http://vc.velmora.internal", "http://vc.velmora.internal"],
    ["HTTPS://vc.velmora.internal/", "HTTPS://vc.velmora.internal/", "vc.velmora.internal"],
    ["fd00::10", "https://[fd00::10]", "fd00::10"],
    ["[fd00::10]:443", "https://[fd00::10]:443", "[fd00::10]:443"],
    ["", "", ""],
  ];
  for (const [typed, sent, shown] of table) {
    assert.equal(vcenterURL(typed), sent, typed);
    assert.equal(vcenterHost(sent), shown, typed);
  }
});

test("typed ranges count their addresses and name what is wrong", () => {
  const table: [string, number, string[]][] = [
    ["10.0.0.1-10.0.0.254", 254, []],
    ["10.0.0.0 - 10.0.255.255", 65536, []],
    ["10.0.0.0-10.1.0.0", 0, ["Line 1: 65,537 addresses, more than the 65,536 a range may hold"]],
    ["10.0.0.1-10.0.0.10\n\n10.0.1.1,10.0.1.1", 11, []],
    ["10.0.0.9-10.0.0.1", 0, ["Line 1: the range starts after its end"]],
    ["10.0.0.1\n10.0.0.1\n10.0.0.2", 2, []],
    ["10.0.0.1\nweb-01", 1, ['Line 2: "web-01" is not an IPv4 address']],
    ["10.0.0.1-10.0.0.300", 0, ['Line 1: "10.0.0.1-10.0.0.300" is not a range of IPv4 addresses']],
    ["10.0.0.1-10.0.0.2\n10.0.0.9", 3, ["Enter either ranges or single addresses, not both at once"]],
    ["  \n", 0, ["Enter at least one range or address"]],
  ];
  for (const [text, count, problems] of table) {
    const r = parseRanges(text);
    assert.equal(r.count, count, text);
    assert.deepEqual(r.problems, problems, text);
  }
  assert.deepEqual(parseRanges("10.0.0.1 - 10.0.0.5").ranges, [{ start: "10.0.0.1", end: "10.0.0.5" }]);
});

test("the proxy URL needs http or https, a host and an optional port", () => {
  const ok = ["", "http://proxy.velmora.internal:3128", "https://proxy.velmora.internal", "http://192.0.2.1:8080/", "http://[fd00::1]:3128"];
  const bad = ["not a url", "proxy.velmora.internal:3128", "ftp://proxy.velmora.internal", "http://", "http://proxy.velmora.internal/path",
    "http://proxy.velmora.internal:99999", "socks5://proxy.velmora.internal:1080"];
  for (const u of ok) assert.equal(proxyURLProblem(u), "", u);
  for (const u of bad) assert.match(proxyURLProblem(u), /http:\/\/ or https:\/\//, u);
  assert.match(proxyURLProblem("http://me:pw@proxy.velmora.internal"), /own fields/);
});

test("server messages land at the field they name, store errors read as people say them", () => {
  const fields = { host: ["URL", "Host", /invalid url/i], creds: ["Credentials ID"], name: ["Name"] };
  const table: [string, string | null][] = [
    ["'URL' is a required field", "host"],
    ["'Credentials ID' is a required field", "creds"],
    ["invalid url: parse \"https://a b\": invalid character \" \" in host name", "host"],
    ["'Name' is a required field", "name"],
    ["'Asset IDs' is a required field", null],
    ["creating given vCenters exceeds the maximum allowed vCenters count (100)", null],
  ];
  for (const [msg, key] of table) assert.equal(fieldOfMessage(msg, fields), key, msg);

  const gone: [string, number | undefined, string | null, string | null][] = [
    ["DB.GetServer: record not found", 5, "This server no longer exists", "/assets"],
    ["DB.GetCredentials: record not found", 3, "These credentials no longer exist", "/credentials"],
    ["DB.GetVCenter: record not found", 5, "This vCenter no longer exists", "/vcenters"],
    ["DB.GetIPRange: record not found", 5, "This IP range no longer exists", "/ip-ranges"],
    ["record not found", 5, "This record no longer exists", "/dashboard"],
    ["record not found", 13, null, null],
    ["DB.ListServers: disk I/O error", 13, null, null],
  ];
  for (const [msg, code, text, back] of gone) {
    const m = missingRecord(msg, code);
    assert.equal(m?.text ?? null, text, msg);
    assert.equal(m?.back ?? null, back, msg);
  }
});

test("counts, byte lengths and download names", () => {
  assert.equal(plural(1, "asset"), "1 asset");
  assert.equal(plural(0, "asset"), "0 assets");
  assert.equal(plural(10000, "address", "addresses"), "10,000 addresses");
  assert.equal(utf8Length("abc"), 3);
  assert.equal(utf8Length("ä€😀"), 2 + 3 + 4);
  assert.equal(fileNameOf("/files/TRV_Assessment_report_full_2026-12-17_1.html"), "TRV_Assessment_report_full_2026-12-17_1.html");
  assert.equal(fileNameOf("/files/exports/a%20b.csv"), "a b.csv");
  assert.equal(fileNameOf(undefined), "");
});
