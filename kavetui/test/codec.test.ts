// The client's codec on the worked examples it shares with the service's codec tests, and the
// field tables against the schema.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { decodeMessage, encodeText, int64Text } from "../src/api/codec";
import { fields } from "@gen/schema";

const casesFile = process.env.KAVET_CODEC_CASES;
if (!casesFile) throw new Error("KAVET_CODEC_CASES names the shared codec cases");
const cases = JSON.parse(readFileSync(casesFile, "utf8")) as {
  write: { type: string; value: object; array: string }[];
  read: { type: string; input: string; array: string }[];
};

test("writes the shared examples", () => {
  assert.ok(cases.write.length >= 8);
  for (const c of cases.write) assert.equal(encodeText(c.type, c.value as { [k: string]: unknown }), c.array, c.type);
});

test("reads the shared examples' values back", () => {
  for (const c of cases.write) {
    const got = decodeMessage(c.type, JSON.parse(c.array));
    assert.equal(encodeText(c.type, got), c.array, c.type);
  }
});

test("reads the shared inputs", () => {
  assert.ok(cases.read.length >= 15);
  for (const c of cases.read) {
    assert.equal(encodeText(c.type, decodeMessage(c.type, JSON.parse(c.input))), c.array, `${c.type} ${c.input}`);
  }
});

test("decodes into named fields", () => {
  const a = decodeMessage<{ items: { name: string; credentials: { name: string } }[]; total_assets_count: number }>(
    "ListAssetsResponse", [[["a", "web", "10.0.0.1", 2, ["c", "os1"]]], null, null, 1]);
  assert.equal(a.items[0]!.name, "web");
  assert.equal(a.items[0]!.credentials.name, "os1");
  assert.equal(a.total_assets_count, 1);
  assert.deepEqual(decodeMessage("Status", [3, "'Name' is a required field"]), { code: 3, message: "'Name' is a required field" });
});

test("trailing object for high field numbers, sorted as text", () => {
  const saved = fields["Probe"];
  fields["Probe"] = [[1, "a", "s", 0], [501, "b", "b", 2], [1000, "c", "i", 0]];
  try {
    assert.equal(encodeText("Probe", { a: "x", b: true, c: 7 }), '["x",{"1000":7,"501":true}]');
    assert.equal(encodeText("Probe", { b: false }), '[{"501":false}]');
    assert.deepEqual(decodeMessage("Probe", ["x", { "501": true, "1000": 7 }]), { a: "x", b: true, c: 7 });
  } finally {
    if (saved) fields["Probe"] = saved; else delete fields["Probe"];
  }
});

test("64-bit integers as text", () => {
  const table: [string, boolean, number | undefined][] = [
    ["12", true, 12], ["-12", true, -12], ["0x1f", true, 31], ["0o17", true, 15], ["0b101", true, 5], ["017", true, 15],
    ["1_000", true, undefined], ["0x_10", true, 16], ["1.9", true, 1], ["1.9", false, undefined], ["-1", false, undefined],
    ["abc", true, undefined], ["", true, undefined],
  ];
  for (const [text, signed, want] of table) assert.equal(int64Text(text, signed), want, text);
});

test("every message's field numbers are distinct and positive", () => {
  for (const [name, rows] of Object.entries(fields)) {
    const nums = rows.map((r) => r[0]);
    assert.equal(new Set(nums).size, nums.length, name);
    assert.ok(nums.every((n) => Number.isInteger(n) && n > 0), name);
  }
});
