// The API client: the 401 classification, the request paths and bodies, and the method list.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ApiError, SessionExpiredError, call, classifyFailure, methodPath, onSessionExpired } from "../src/api/client";
import { usedMethods } from "../src/api/api";
import * as S from "@gen/schema";

const EXPIRED = "Authentication expired, please refresh the page\n";

test("only the session's plain-text 401 is an expired session", () => {
  const table: [number, string, string, string][] = [
    [401, "text/plain; charset=utf-8", EXPIRED, "session"],
    [401, "text/plain", "Authentication expired, please refresh the page", "session"],
    [401, "application/json+protobuf", '[16,"request had invalid authentication credentials"]', "status 16"],
    [401, "text/plain; charset=utf-8", "Unauthorized\n", "status 2"],
    [403, "text/plain; charset=utf-8", EXPIRED, "status 2"],
    [501, "application/json+protobuf", '[12,"method ListVCenters not implemented"]', "status 12"],
    [404, "application/json+protobuf", '[5,"Not Found"]', "status 5"],
    [500, "text/html", "", "status 2"],
  ];
  for (const [status, type, body, want] of table) {
    const f = classifyFailure(status, type, body);
    assert.equal(f.kind === "session" ? "session" : `status ${f.code}`, want, `${status} ${type} ${body}`);
  }
  const f = classifyFailure(401, "application/json+protobuf", '[16,"token refused"]');
  assert.deepEqual(f, { kind: "status", code: 16, message: "token refused" });
});

test("paths carry the escaped path variables", () => {
  assert.equal(methodPath(S.GetAsset, { id: "a/b c" }), "/api/assets/a%2Fb%20c");
  assert.equal(methodPath(S.UpdateAsset, { asset: { id: "x" } }), "/api/assets/x");
  assert.equal(methodPath(S.UpdateCredentials, { credentials: { id: "c1" } }), "/api/credentials/c1");
  assert.equal(methodPath(S.ListAssets, {}), "/api/assets:list");
});

const NEVER = ["GetDebugServersStats", "GetDebugFramesStats", "BulkCreateAssets", "TriggerVCenterCollection",
  "StopVCenterCollection", "GetOptOutSchedule", "UpdateOptOutSchedule", "GetReport", "ResetDiscoveryClient",
  "CreateAWSEntity", "GetAWSEntity", "DeleteAWSEntities", "ListAWSEntities", "UpdateAWSEntity", "TriggerAWSCollection"];

test("the application calls 56 methods, none of the direct callers' ones", () => {
  assert.equal(S.allMethods.length, 71);
  const used = usedMethods.map((m) => m.name);
  assert.equal(new Set(used).size, 56);
  assert.deepEqual(S.allMethods.map((m) => m.name).filter((n) => !NEVER.includes(n)), used);
  for (const m of usedMethods) assert.ok(S.fields[m.req] && S.fields[m.res], m.name);
});

type Seen = { url: string; init: RequestInit };
function fakeFetch(status: number, type: string, body: string, seen: Seen[]) {
  globalThis.fetch = (async (url: string, init: RequestInit) => {
    seen.push({ url, init });
    return new Response(body, { status, headers: { "Content-Type": type } });
  }) as typeof fetch;
}

test("calls: non-empty POST bodies, GET without one, answers decoded", async () => {
  const seen: Seen[] = [];
  fakeFetch(200, "application/json+protobuf", "[[[\"a\",\"web\"]],null,null,1]", seen);
  const r = await call(S.ListAssets, {});
  assert.equal(seen[0]!.init.body, "[]");
  assert.equal(seen[0]!.init.method, "POST");
  assert.equal(seen[0]!.init.credentials, "same-origin");
  assert.equal(r.items?.[0]?.name, "web");
  fakeFetch(200, "application/json+protobuf", "[]", seen);
  await call(S.GetCredentialsStats, {});
  assert.equal(seen[1]!.init.method, "GET");
  assert.equal(seen[1]!.init.body, undefined);
});

test("calls: errors keep the server's text; an expired session tells its listeners", async () => {
  const seen: Seen[] = [];
  fakeFetch(400, "application/json+protobuf", "[3,\"'Name' is a required field\"]", seen);
  await assert.rejects(call(S.CreateAsset, { asset: {} }), (e: unknown) =>
    e instanceof ApiError && e.code === 3 && e.message === "'Name' is a required field" && e.httpStatus === 400);
  let told = 0;
  const off = onSessionExpired(() => told++);
  fakeFetch(401, "text/plain; charset=utf-8", EXPIRED, seen);
  await assert.rejects(call(S.ListAssets, {}), SessionExpiredError);
  fakeFetch(401, "application/json+protobuf", '[16,"refused by the cloud"]', seen);
  await assert.rejects(call(S.CheckSAPermissions, {}), (e: unknown) => e instanceof ApiError && e.code === 16);
  off();
  assert.equal(told, 1);
  globalThis.fetch = (async () => { throw new TypeError("Failed to fetch"); }) as typeof fetch;
  await assert.rejects(call(S.ListAssets, {}), (e: unknown) =>
    e instanceof ApiError && e.unreachable && e.message === "The service cannot be reached");
});
