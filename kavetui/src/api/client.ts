// Calls of the management API below /api: same-origin fetch with the session cookie, request
// and answer in the JSON-array form, failures as ApiError (or the session-expired signal).
import type { Method } from "@gen/schema";
import { decodeMessage, encodeText } from "./codec";

export const SESSION_EXPIRED_TEXT = "Authentication expired, please refresh the page";
export const UNREACHABLE_TEXT = "The service cannot be reached";
const CONTENT_TYPE = "application/json+protobuf";

/** A failed call: the status code and text of the answer (code 14 when nothing answered). */
export class ApiError extends Error {
  constructor(readonly code: number, message: string, readonly httpStatus = 0) {
    super(message);
    this.name = "ApiError";
  }
  get unreachable(): boolean {
    return this.httpStatus === 0;
  }
}

/** The session's cookie is gone or expired: only a reload (which logs in again) helps. */
export class SessionExpiredError extends Error {
  constructor() {
    super(SESSION_EXPIRED_TEXT);
    this.name = "SessionExpiredError";
  }
}

export type Failure = { kind: "session" } | { kind: "status"; code: number; message: string };

/**
 * What a non-200 answer means. Only the session layer's plain-text 401 is an expired session;
 * a 401 in the JSON-array form is a refused call further on (code 16) and stays an error.
 */
export function classifyFailure(status: number, contentType: string, body: string): Failure {
  const type = contentType.split(";")[0]!.trim().toLowerCase();
  if (status === 401 && type === "text/plain" && body.trim() === SESSION_EXPIRED_TEXT) {
    return { kind: "session" };
  }
  if (type === CONTENT_TYPE || body.startsWith("[") || body.startsWith("{")) {
    try {
      const st = decodeMessage<{ code?: number; message?: string }>("Status", JSON.parse(body));
      return { kind: "status", code: st.code ?? 2, message: st.message || `HTTP ${status}` };
    } catch {
      // not a status record: fall through to the plain text
    }
  }
  return { kind: "status", code: 2, message: body.trim() || `HTTP ${status}` };
}

type Listener = () => void;
const expiredListeners = new Set<Listener>();
/** Registers what to do once a call meets an expired session; returns the unregistration. */
export function onSessionExpired(l: Listener): () => void {
  expiredListeners.add(l);
  return () => expiredListeners.delete(l);
}

function sessionExpired(): never {
  for (const l of expiredListeners) l();
  throw new SessionExpiredError();
}

function fieldAt(req: unknown, path: string): string {
  let v: unknown = req;
  for (const part of path.split(".")) v = (v as { [k: string]: unknown } | undefined)?.[part];
  return v === undefined || v === null ? "" : String(v);
}

/** The request path of a method for a request: its path variables filled in, escaped. */
export function methodPath<Req, Res>(m: Method<Req, Res>, req: Req): string {
  return "/api" + m.path.replace(/\{([^}]+)\}/g, (_, name: string) => encodeURIComponent(fieldAt(req, name)));
}

/** One call of a method. */
export async function call<Req, Res>(m: Method<Req, Res>, req: Req): Promise<Res> {
  const init: RequestInit = { method: m.verb, credentials: "same-origin", headers: { Accept: CONTENT_TYPE } };
  if (m.verb !== "GET") {
    init.body = encodeText(m.req, req as { [k: string]: unknown });
    init.headers = { Accept: CONTENT_TYPE, "Content-Type": CONTENT_TYPE };
  }
  let res: Response, body: string;
  try {
    res = await fetch(methodPath(m, req), init);
    body = await res.text();
  } catch {
    throw new ApiError(14, UNREACHABLE_TEXT);
  }
  if (res.status === 200) {
    try {
      return decodeMessage<Res>(m.res, JSON.parse(body));
    } catch (e) {
      throw new ApiError(2, `The answer of ${m.name} cannot be read: ${(e as Error).message}`, 200);
    }
  }
  const f = classifyFailure(res.status, res.headers.get("Content-Type") ?? "", body);
  if (f.kind === "session") sessionExpired();
  throw new ApiError(f.code, f.message, res.status);
}

/** GET /login: sets the session cookie. */
export async function login(): Promise<void> {
  let res: Response, body: string;
  try {
    res = await fetch("/login", { credentials: "same-origin" });
    body = await res.text();
  } catch {
    throw new ApiError(14, UNREACHABLE_TEXT);
  }
  if (res.ok) return;
  const f = classifyFailure(res.status, res.headers.get("Content-Type") ?? "", body);
  if (f.kind === "session") sessionExpired();
  throw new ApiError(f.code, f.message, res.status);
}
