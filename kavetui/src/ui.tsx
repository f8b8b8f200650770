// Shared pieces of the pages: links over the router, fields with labels and their errors, the
// error box with its retry, the loading and refresh hooks, the form hook and the session dialog.
import type { ButtonHTMLAttributes, ComponentChildren } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { ApiError, SessionExpiredError, onSessionExpired, UNREACHABLE_TEXT } from "./api/client";
import { fieldOfMessage, missingRecord } from "./words";
import type { FieldMatchers } from "./words";
import type { Timestamp } from "@gen/schema";
import { navigate } from "./router";

// ---- Icons (our own, inline)

const ICONS: { [name: string]: string } = {
  add: "M11 5h2v6h6v2h-6v6h-2v-6H5v-2h6z",
  back: "M20 11H7.8l5.6-5.6L12 4l-8 8 8 8 1.4-1.4L7.8 13H20z",
  refresh: "M17.6 6.4A8 8 0 1 0 19.7 14h-2.1a6 6 0 1 1-1.4-6.2L13 11h7V4z",
  delete: "M7 21a2 2 0 0 1-2-2V7h14v12a2 2 0 0 1-2 2zM9 4h6l1 1h4v2H4V5h4z",
  edit: "M4 17.3V20h2.7l8-8-2.7-2.7zM19.7 7.1a1 1 0 0 0 0-1.4l-1.4-1.4a1 1 0 0 0-1.4 0l-1.3 1.3 2.8 2.8z",
  ok: "M9 16.2 4.8 12l-1.4 1.4L9 19 21 7l-1.4-1.4z",
  error: "M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20zm1 15h-2v-2h2zm0-4h-2V7h2z",
  machine: "M4 4h16v11H4zm-2 13h20v2H2zm4-11v7h12V6z",
  key: "M7 14a2 2 0 1 1 0-4 2 2 0 0 1 0 4zm5.6-4A6 6 0 1 0 12.6 14H16v3h3v-3h2v-4z",
};

export function Icon({ name, label }: { name: string; label?: string }) {
  return (
    <svg class="icon" viewBox="0 0 24 24" width="20" height="20" role={label ? "img" : undefined}
      aria-label={label} aria-hidden={label ? undefined : "true"} focusable="false">
      <path d={ICONS[name] ?? ""} fill="currentColor" />
    </svg>
  );
}

// ---- Links and buttons

export function Link(props: { to: string; children: ComponentChildren; class?: string; title?: string }) {
  const onClick = (e: MouseEvent) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    navigate(props.to);
  };
  return <a href={props.to} class={props.class} title={props.title} onClick={onClick}>{props.children}</a>;
}

type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & { kind?: "primary" | "text" | "danger"; icon?: string };
export function Button({ kind = "primary", icon, children, ...rest }: ButtonProps) {
  return (
    <button type="button" class={`button button-${kind}`} {...rest}>
      {icon && <Icon name={icon} />}
      {children}
    </button>
  );
}

// ---- Errors

export function errorText(e: unknown): string {
  if (e instanceof ApiError) return missingRecord(e.message, e.code)?.text ?? e.message;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** An error next to what caused it; an unreachable service gets a retry button, a missing record the way back. */
export function ErrorBox({ error, onRetry }: { error: unknown; onRetry?: () => void }) {
  if (!error || error instanceof SessionExpiredError) return null;
  const unreachable = error instanceof ApiError && error.unreachable;
  const gone = error instanceof ApiError ? missingRecord(error.message, error.code) : null;
  return (
    <div class="error-box" role="alert">
      <Icon name="error" />
      <span class="error-text">{unreachable ? UNREACHABLE_TEXT : errorText(error)}</span>
      {unreachable && onRetry && <Button kind="text" icon="refresh" onClick={onRetry}>Retry</Button>}
      {gone && <Link to={gone.back} class="button button-text">Back to the list</Link>}
    </div>
  );
}

/** A store's "record not found" for the record a page shows. */
export function isMissing(e: unknown): boolean {
  return e instanceof ApiError && missingRecord(e.message, e.code) !== null;
}

// ---- Loading

export interface Loaded<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  /** Loading again with the earlier answer still shown. */
  refreshing: boolean;
  reload: () => void;
  /** A reload unless one is under way: the refresh's tick, which a slow service must not pile up. */
  poll: () => void;
}

/** Loads once per change of deps; errors are kept, never thrown; a reload keeps the data shown. */
export function useLoad<T>(fn: () => Promise<T>, deps: unknown[]): Loaded<T> {
  const [state, setState] = useState<{ data?: T; error?: unknown; loading: boolean }>({ loading: true });
  const [tick, setTick] = useState(0);
  const gen = useRef(0);
  const depsKey = useRef<unknown[]>(deps);
  useEffect(() => {
    const mine = ++gen.current;
    // New deps show another thing: the earlier answer is not kept through a failure then.
    const same = depsKey.current.length === deps.length && depsKey.current.every((d, i) => Object.is(d, deps[i]));
    depsKey.current = deps;
    setState((s) => ({ data: s.data, error: s.error, loading: true }));
    fn().then(
      (data) => { if (gen.current === mine) setState({ data, loading: false }); },
      (error: unknown) => { if (gen.current === mine) setState((s) => ({ data: same ? s.data : undefined, error, loading: false })); },
    );
  }, [...deps, tick]);
  const reload = useCallback(() => setTick((t) => t + 1), []);
  const loading = useRef(true);
  loading.current = state.loading;
  const poll = useCallback(() => {
    if (!loading.current) setTick((t) => t + 1);
  }, []);
  return { data: state.data, error: state.error, loading: state.loading, refreshing: state.loading && state.data !== undefined, reload, poll };
}

// What changes the counts at the top: every action that succeeded, and every refresh of running work.
// A refresh's tick passes true: a load still under way then is not started again.
const changeListeners = new Set<(tick: boolean) => void>();
export function notifyChanged(tick = false): void {
  for (const l of changeListeners) l(tick);
}
export function useOnChanged(fn: (tick: boolean) => void): void {
  useEffect(() => {
    changeListeners.add(fn);
    return () => {
      changeListeners.delete(fn);
    };
  }, [fn]);
}

export const POLL_MS = 3000;

/**
 * Calls tick every `ms` while `active` holds and the tab is visible: the refresh of pages with
 * running work. Stops when the work ends or the tab is hidden; a tab shown again refreshes at once.
 */
export function usePoll(active: boolean, tick: () => void, ms = POLL_MS): void {
  const fn = useRef(tick);
  fn.current = tick;
  useEffect(() => {
    if (!active) return;
    let timer: ReturnType<typeof setInterval> | undefined;
    const run = () => {
      fn.current();
      notifyChanged(true);
    };
    const sync = () => {
      if (document.visibilityState === "visible") {
        if (timer === undefined) timer = setInterval(run, ms);
      } else if (timer !== undefined) {
        clearInterval(timer);
        timer = undefined;
      }
    };
    const onVisible = () => {
      if (document.visibilityState === "visible" && timer === undefined) run();
      sync();
    };
    sync();
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      document.removeEventListener("visibilitychange", onVisible);
      if (timer !== undefined) clearInterval(timer);
    };
  }, [active, ms]);
}

/** The mark of a page that refreshes itself. */
export function Updating({ active, busy }: { active: boolean; busy?: boolean }) {
  if (!active) return null;
  return <span class="updating" data-updating={busy ? "busy" : "idle"}>{busy ? "Updating…" : "Updates automatically"}</span>;
}

/** Runs user actions one at a time and keeps their last error. */
export function useAction() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(undefined);
  const last = useRef<(() => Promise<void>) | null>(null);
  const run = useCallback(async (fn: () => Promise<void>) => {
    last.current = fn;
    setBusy(true);
    setError(undefined);
    try {
      await fn();
      notifyChanged();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  }, []);
  // Runs the last action again (the retry of an unreachable service).
  const retry = useCallback(() => {
    if (last.current) void run(last.current);
  }, [run]);
  return { busy, error, setError, run, retry };
}

/** Field errors of a form, by field key. */
export type FieldErrors = { [key: string]: string };

/**
 * A form's checks and sending: every field error beside its field (all missing fields at
 * once, before sending), a server message beside the field it names or at the top of the form
 * when it names none; an error goes when its field changes.
 */
export function useForm(matchers: FieldMatchers = {}) {
  const action = useAction();
  const [errors, setErrors] = useState<FieldErrors>({});
  const submit = (check: () => FieldErrors, send: () => Promise<void>) => action.run(async () => {
    const found = check();
    setErrors(found);
    if (Object.keys(found).length) {
      focusFirstInvalid();
      return;
    }
    try {
      await send();
    } catch (e) {
      const key = e instanceof ApiError ? fieldOfMessage(e.message, matchers) : null;
      if (!key) throw e;
      setErrors({ [key]: errorText(e) });
      focusFirstInvalid();
    }
  });
  /** The setter of a field that also clears the field's error. */
  const bind = <T,>(key: string, set: (v: T) => void) => (v: T) => {
    set(v);
    setErrors((e) => {
      if (!(key in e)) return e;
      const next = { ...e };
      delete next[key];
      return next;
    });
  };
  return { ...action, errors, setErrors, submit, bind };
}

function focusFirstInvalid() {
  setTimeout(() => (document.querySelector("[aria-invalid='true']") as HTMLElement | null)?.focus(), 0);
}

/** The errors of required fields that are empty: every one at once. */
export function required(fields: [string, string, string][]): FieldErrors {
  const out: FieldErrors = {};
  for (const [key, label, value] of fields) if (!value.trim()) out[key] = `'${label}' is a required field`;
  return out;
}

// ---- Fields

let fieldIds = 0;
function useFieldId(): string {
  const id = useRef("");
  if (!id.current) id.current = `field-${++fieldIds}`;
  return id.current;
}

type InputProps = {
  label: string;
  value: string;
  onValue: (v: string) => void;
  type?: "text" | "password" | "number";
  required?: boolean;
  placeholder?: string;
  hint?: string;
  autoComplete?: string;
  name?: string;
  error?: string;
  maxLength?: number;
  multiline?: number;
};

/** The error and hint ids a field is described by, and its error line. */
function describe(id: string, hint?: string, error?: string) {
  const ids = [error ? `${id}-error` : "", hint ? `${id}-hint` : ""].filter(Boolean).join(" ");
  return {
    attrs: { "aria-describedby": ids || undefined, "aria-invalid": error ? ("true" as const) : undefined },
    below: (
      <>
        {error && <small id={`${id}-error`} class="field-error">{error}</small>}
        {hint && <small id={`${id}-hint`} class="hint">{hint}</small>}
      </>
    ),
  };
}

export function TextField({ label, value, onValue, type = "text", required, placeholder, hint, autoComplete, name, error,
  maxLength, multiline }: InputProps) {
  const id = useFieldId();
  const d = describe(id, hint, error);
  const onInput = (e: Event) => onValue((e.target as HTMLInputElement).value);
  return (
    <div class={error ? "field field-invalid" : "field"}>
      <label for={id}>{label}{required && <span aria-hidden="true"> *</span>}</label>
      {multiline ? (
        <textarea id={id} name={name} rows={multiline} value={value} placeholder={placeholder} maxLength={maxLength}
          required={required} {...d.attrs} onInput={onInput} />
      ) : (
        <input id={id} name={name} type={type as "text"} value={value} required={required} placeholder={placeholder}
          maxLength={maxLength} autoComplete={autoComplete ?? "off"} {...d.attrs} onInput={onInput} />
      )}
      {d.below}
    </div>
  );
}

export function SelectField(props: { label: string; value: string; onValue: (v: string) => void;
  options: [string, string][]; name?: string; error?: string; hint?: string; required?: boolean }) {
  const id = useFieldId();
  const d = describe(id, props.hint, props.error);
  return (
    <div class={props.error ? "field field-invalid" : "field"}>
      <label for={id}>{props.label}{props.required && <span aria-hidden="true"> *</span>}</label>
      <select id={id} name={props.name} value={props.value} {...d.attrs}
        onChange={(e) => props.onValue((e.target as HTMLSelectElement).value)}>
        {props.options.map(([v, text]) => <option key={v} value={v}>{text}</option>)}
      </select>
      {d.below}
    </div>
  );
}

export function CheckField(props: { label: string; checked: boolean; onChecked: (v: boolean) => void }) {
  const id = useFieldId();
  return (
    <div class="field field-check">
      <input id={id} type="checkbox" checked={props.checked}
        onChange={(e) => props.onChecked((e.target as HTMLInputElement).checked)} />
      <label for={id}>{props.label}</label>
    </div>
  );
}

/** A file chosen by the user, read as standard base64 (the bytes fields' form). */
export function FileField(props: { label: string; accept?: string; onFile: (name: string, base64: string) => void;
  onError: (e: unknown) => void; error?: string; hint?: string }) {
  const id = useFieldId();
  const d = describe(id, props.hint, props.error);
  const onChange = (e: Event) => {
    const file = (e.target as HTMLInputElement).files?.[0];
    if (!file) return;
    file.arrayBuffer().then((buf) => props.onFile(file.name, toBase64(new Uint8Array(buf))), props.onError);
  };
  return (
    <div class={props.error ? "field field-invalid" : "field"}>
      <label for={id}>{props.label}</label>
      <input id={id} type="file" accept={props.accept} {...d.attrs} onChange={onChange} />
      {d.below}
    </div>
  );
}

export function toBase64(bytes: Uint8Array): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export function textToBase64(text: string): string {
  return toBase64(new TextEncoder().encode(text));
}

// ---- Layout

/** The product's bar above every page. */
export function AppBar() {
  return (
    <header class="appbar">
      <Link to="/dashboard" class="appbar-home" title="Dashboard">
        <svg class="logo" viewBox="0 0 24 24" width="28" height="28" aria-hidden="true" focusable="false">
          <circle cx="12" cy="12" r="10" fill="currentColor" opacity="0.25" />
          <path d="M5 13a7 7 0 0 1 14 0zm-1 2h16v2H4z" fill="currentColor" />
        </svg>
        <h1>Trevanta Discovery Client</h1>
      </Link>
    </header>
  );
}

export function Page(props: { title: string; back?: string; children: ComponentChildren; actions?: ComponentChildren }) {
  return (
    <main class="page">
      <header class="page-header">
        {props.back && <Link to={props.back} class="icon-link" title="Back"><Icon name="back" label="Back" /></Link>}
        <h2>{props.title}</h2>
        <div class="page-actions">{props.actions}</div>
      </header>
      {props.children}
    </main>
  );
}

export function Loading({ what }: { what: string }) {
  return <p class="loading" role="status">Loading {what}…</p>;
}

/** A form; a refusal that names no field shows at its top. */
export function Form(props: { onSubmit: () => void; children: ComponentChildren; label: string; error?: unknown; onRetry?: () => void }) {
  return (
    <form class="form" aria-label={props.label} noValidate onSubmit={(e) => { e.preventDefault(); props.onSubmit(); }}>
      <ErrorBox error={props.error} onRetry={props.onRetry} />
      {props.children}
    </form>
  );
}

// ---- Values

export function formatTime(t: Timestamp | undefined): string {
  if (!t || (!t.seconds && !t.nanos)) return "–";
  const d = new Date(Number(t.seconds ?? 0) * 1000 + Math.floor((t.nanos ?? 0) / 1e6));
  return d.toLocaleString();
}

/** A value that may be long: cut with an ellipsis in lists, whole in its tooltip. */
export function Clip({ text, class: cls }: { text: string | undefined; class?: string }) {
  return <span class={cls ? `clip ${cls}` : "clip"} title={text || undefined}>{text}</span>;
}

/** A list that scrolls inside its panel, never the page. */
export function TableWrap({ children }: { children: ComponentChildren }) {
  return <div class="table-wrap">{children}</div>;
}

// ---- The session dialog

export function SessionDialog() {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => onSessionExpired(() => setOpen(true)), []);
  useEffect(() => {
    if (open) button.current?.focus();
  }, [open]);
  if (!open) return null;
  return (
    <div class="scrim">
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="session-title" aria-describedby="session-text">
        <h2 id="session-title">Session expired</h2>
        <p id="session-text">Authentication expired, please refresh the page.</p>
        <button ref={button} type="button" class="button button-primary" onClick={() => window.location.reload()}>
          Reload
        </button>
      </div>
    </div>
  );
}
