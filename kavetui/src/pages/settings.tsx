// The settings tab: registration state, the analytics and cloud-logging switches, the proxy
// (its own route, /settings/proxy) and unregistration.
import { useEffect, useState } from "preact/hooks";
import * as api from "../api/api";
import { OverviewResponse_TRVCredentialsStatus as CredStatus } from "@gen/schema";
import { Button, CheckField, Clip, ErrorBox, Form, Link, Loading, TextField, formatTime, useAction, useForm, useLoad } from "../ui";
import type { FieldErrors } from "../ui";
import { proxyURLProblem } from "../words";
import { NAME_MAX, confirmed } from "./common";

export function Settings({ path }: { path: string }) {
  if (path === "/settings/proxy") return <ProxyForm />;
  return <General />;
}

function General() {
  const settings = useLoad(() => api.getSettings(), []);
  const overview = useLoad(() => api.overview(), []);
  const action = useAction();
  const [test, setTest] = useState("");
  const s = settings.data;
  const o = s?.settings_overview;
  const registered = overview.data ? overview.data.trv_credentials_status === CredStatus.OK : undefined;
  const toggle = (fn: () => Promise<unknown>) => action.run(async () => {
    await fn();
    settings.reload();
    overview.reload();
  });
  return (
    <section class="panel" aria-label="Settings">
      <ErrorBox error={settings.error} onRetry={settings.reload} />
      <ErrorBox error={overview.error} onRetry={overview.reload} />
      {settings.loading && !s && <Loading what="settings" />}
      {o && (
        <dl class="details">
          <dt>Version</dt><dd>{o.version}{o.kavet_upgrade_available ? ` (version ${o.latest_version} is available)` : ""}</dd>
          <dt>Trevanta</dt><dd data-registration={registered === undefined ? "unknown" : registered ? "registered" : "not registered"}>
            {registered === undefined ? "–" : registered ? "Registered" : "Not registered: the local inventory and reports work without it"}</dd>
          <dt>Client name</dt><dd><Clip text={o.client_name || "–"} /></dd>
          <dt>Client status</dt><dd>{o.client_status || "–"}</dd>
          <dt>Project</dt><dd><Clip text={o.trv_project_id || "–"} /></dd>
          <dt>Key expires</dt><dd>{formatTime(o.expiriation_date)}</dd>
          <dt>Proxy</dt><dd><Clip text={s?.proxy?.url ? `${s.proxy.url}${s.proxy.enabled ? "" : " (not used)"}` : "None"} /></dd>
        </dl>
      )}
      {s && (
        <div class="switches">
          <CheckField label="Send usage analytics" checked={!!s.send_analytics}
            onChecked={(v) => toggle(() => api.setAnalyticsSettings({ enabled: v }))} />
          <CheckField label="Send logs to the cloud" checked={!!s.send_cloud_logging}
            onChecked={(v) => toggle(() => api.setCloudLoggingSettings({ enabled: v }))} />
        </div>
      )}
      <div class="toolbar">
        <Link to="/settings/proxy" class="button button-text">Proxy settings</Link>
        {registered === false && <Link to="/onboarding" class="button button-primary">Register</Link>}
        {registered && <Link to="/update-sa-key" class="button button-text">Update service-account key</Link>}
        <Button kind="text" disabled={action.busy} onClick={() => action.run(async () => {
          setTest("");
          const r = await api.testConnectionToTRV();
          setTest(r.successful ? "The connection to Trevanta works" : `The connection failed: ${r.error_message ?? ""}`);
        })}>Test connection</Button>
        {registered && (
          <Button kind="danger" disabled={action.busy} onClick={() => confirmed(`Unregister this discovery client${o?.client_name ? ` "${o.client_name}"` : ""}? Nothing more is uploaded until it is registered again.`) &&
            toggle(() => api.unregisterDiscoveryClient())}>Unregister</Button>
        )}
      </div>
      {test && <p role="status">{test}</p>}
      <ErrorBox error={action.error} onRetry={action.retry} />
    </section>
  );
}

/** How long the page waits for the restarted service. */
export const RESTART_WAIT_MS = 60000;

async function healthy(): Promise<boolean> {
  try {
    const r = await fetch("/healthz", { cache: "no-store", credentials: "same-origin" });
    return r.ok;
  } catch {
    return false;
  }
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/**
 * After a save the service stops and its service manager starts it again: wait until /healthz
 * has gone down and answers again (or has kept answering for a while: a restart too quick to
 * see), then load the page anew, which logs in to the new process. False after RESTART_WAIT_MS.
 */
async function waitForRestart(): Promise<boolean> {
  const started = Date.now();
  let wentDown = false;
  while (Date.now() - started < RESTART_WAIT_MS) {
    const up = await healthy();
    if (!up) wentDown = true;
    else if (wentDown || Date.now() - started > 10000) return true;
    await sleep(wentDown ? 1000 : 250);
  }
  return false;
}

const PROXY_FIELDS = { url: ["URL", /url/i], user: ["User", /"User" is required/], password: ["Password", /"Password" is required/] };

function ProxyForm() {
  const settings = useLoad(() => api.getSettings(), []);
  const form = useForm(PROXY_FIELDS);
  const [url, setUrl] = useState("");
  const [user, setUser] = useState("");
  const [password, setPassword] = useState("");
  const [enabled, setEnabled] = useState(false);
  const [storedUser, setStoredUser] = useState("");
  // The stored password, sent back when the field is left empty and the user kept.
  const [storedPassword, setStoredPassword] = useState("");
  const [restart, setRestart] = useState<"" | "waiting" | "failed">("");
  useEffect(() => {
    const p = settings.data?.proxy;
    if (!p) return;
    setUrl(p.url ?? "");
    setUser(p.credentials?.user ?? "");
    setStoredUser(p.credentials?.user ?? "");
    setStoredPassword(p.credentials?.password ?? "");
    setEnabled(!!p.enabled);
  }, [settings.data]);
  const save = () => form.submit(() => {
    const e: FieldErrors = {};
    if (enabled && !url.trim()) e.url = "'URL' is a required field";
    const bad = proxyURLProblem(url);
    if (bad) e.url = bad;
    const pw = password || (user && user === storedUser ? storedPassword : "");
    if (pw && !user) e.user = 'The "User" is required if the "Password" is provided.';
    if (user && !pw) e.password = 'The "Password" is required if the "User" is provided.';
    return e;
  }, async () => {
    const pw = password || (user && user === storedUser ? storedPassword : "");
    const credentials = user || pw ? { user, password: pw } : undefined;
    await api.updateProxySettings({ proxy: { url: url.trim(), credentials, enabled } });
    setRestart("waiting");
    if (!(await waitForRestart())) {
      setRestart("failed");
      return;
    }
    window.location.assign("/settings");
    // Nothing more may call the new process with the old session before the page is replaced.
    await new Promise(() => undefined);
  });
  if (restart) {
    return (
      <section class="panel" aria-label="Proxy settings">
        {restart === "waiting" ? (
          <p role="status" class="restart" data-restart="waiting">The proxy settings are saved. The service is restarting to use them;
            this page loads again when it is back…</p>
        ) : (
          <div class="error-box" role="alert" data-restart="failed">
            <span class="error-text">The service did not come back within {RESTART_WAIT_MS / 1000} s after the proxy change. Check that its
              service manager starts it again (the service stops itself to apply the change), and look at the service's log
              (logs/kavet.log in its folder) for why it did not start. The settings are saved.</span>
            <Button kind="text" icon="refresh" onClick={() => window.location.reload()}>Reload</Button>
          </div>
        )}
      </section>
    );
  }
  return (
    <section class="panel" aria-label="Proxy settings">
      <ErrorBox error={settings.error} onRetry={settings.reload} />
      <Form label="Proxy" onSubmit={save} error={form.error} onRetry={form.retry}>
        <TextField label="URL" value={url} onValue={form.bind("url", setUrl)} placeholder="http://proxy.velmora.internal:3128" maxLength={2048}
          error={form.errors.url} hint="http:// or https://, a host and an optional port" />
        <TextField label="User" value={user} onValue={form.bind("user", setUser)} maxLength={NAME_MAX} error={form.errors.user} />
        <TextField label="Password" type="password" value={password} onValue={form.bind("password", setPassword)} maxLength={1024}
          error={form.errors.password}
          placeholder={storedUser && user === storedUser ? "unchanged" : ""}
          hint={storedUser && user === storedUser ? "Leave empty to keep the stored password (unchanged)" : undefined} />
        <CheckField label="Use the proxy" checked={enabled} onChecked={setEnabled} />
        <p class="hint">Saving restarts the service; the page waits for it and loads again.</p>
        <div class="form-actions">
          <Link to="/settings" class="button button-text">Cancel</Link>
          <button type="submit" class="button button-primary" disabled={form.busy}>Save</button>
        </div>
      </Form>
    </section>
  );
}
