// Shared pieces of the pages: links over the router, fields with labels, the error box with
// its retry, the loading hooks and the session dialog.
import type { ButtonHTMLAttributes, ComponentChildren } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { ApiError, SessionExpiredError, onSessionExpired, UNREACHABLE_TEXT } from "./api/client";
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
  if (e instanceof ApiError || e instanceof Error) return e.message;
  return String(e);
}

/** An error next to what caused it; an unreachable service gets a retry button. */
export function ErrorBox({ error, onRetry }: { error: unknown; onRetry?: () => void }) {
  if (!error || error instanceof SessionExpiredError) return null;
  const unreachable = error instanceof ApiError && error.unreachable;
  return (
    <div class="error-box" role="alert">
      <Icon name="error" />
      <span class="error-text">{unreachable ? UNREACHABLE_TEXT : errorText(error)}</span>
      {unreachable && onRetry && <Button kind="text" icon="refresh" onClick={onRetry}>Retry</Button>}
    </div>
  );
}

// ---- Loading

export interface Loaded<T> {
  data: T | undefined;
  error: unknown;
  loading: boolean;
  reload: () => void;
}

/** Loads once per change of deps; errors are kept, never thrown. */
export function useLoad<T>(fn: () => Promise<T>, deps: unknown[]): Loaded<T> {
  const [state, setState] = useState<{ data?: T; error?: unknown; loading: boolean }>({ loading: true });
  const [tick, setTick] = useState(0);
  const gen = useRef(0);
  useEffect(() => {
    const mine = ++gen.current;
    setState((s) => ({ data: s.data, loading: true }));
    fn().then(
      (data) => { if (gen.current === mine) setState({ data, loading: false }); },
      (error: unknown) => { if (gen.current === mine) setState({ error, loading: false }); },
    );
  }, [...deps, tick]);
  const reload = useCallback(() => setTick((t) => t + 1), []);
  return { data: state.data, error: state.error, loading: state.loading, reload };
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
};
export function TextField({ label, value, onValue, type = "text", required, placeholder, hint, autoComplete, name }: InputProps) {
  const id = useFieldId();
  return (
    <div class="field">
      <label for={id}>{label}{required && <span aria-hidden="true"> *</span>}</label>
      <input id={id} name={name} type={type as "text"} value={value} required={required} placeholder={placeholder}
        autoComplete={autoComplete ?? "off"} aria-describedby={hint ? `${id}-hint` : undefined}
        onInput={(e) => onValue((e.target as HTMLInputElement).value)} />
      {hint && <small id={`${id}-hint`} class="hint">{hint}</small>}
    </div>
  );
}

export function SelectField(props: { label: string; value: string; onValue: (v: string) => void;
  options: [string, string][]; name?: string }) {
  const id = useFieldId();
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <select id={id} name={props.name} value={props.value}
        onChange={(e) => props.onValue((e.target as HTMLSelectElement).value)}>
        {props.options.map(([v, text]) => <option key={v} value={v}>{text}</option>)}
      </select>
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
  onError: (e: unknown) => void }) {
  const id = useFieldId();
  const onChange = (e: Event) => {
    const file = (e.target as HTMLInputElement).files?.[0];
    if (!file) return;
    file.arrayBuffer().then((buf) => props.onFile(file.name, toBase64(new Uint8Array(buf))), props.onError);
  };
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      <input id={id} type="file" accept={props.accept} onChange={onChange} />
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

export function Form(props: { onSubmit: () => void; children: ComponentChildren; label: string }) {
  return (
    <form class="form" aria-label={props.label} noValidate onSubmit={(e) => { e.preventDefault(); props.onSubmit(); }}>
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

/** The display name of an enumeration value from its const table. */
export function enumName(table: { [name: string]: number }, v: number | undefined): string {
  const n = v ?? 0;
  for (const [name, num] of Object.entries(table)) {
    if (num === n) return name.toLowerCase().replace(/_/g, " ").replace(/^./, (c) => c.toUpperCase());
  }
  return String(n);
}

/** Checks required fields before a save: the first missing one's text, or "". */
export function missing(fields: [string, string][]): string {
  for (const [label, value] of fields) if (!value.trim()) return `'${label}' is a required field`;
  return "";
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
