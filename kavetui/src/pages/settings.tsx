// The settings tab: registration state, the analytics and cloud-logging switches, the proxy
// (its own route, /settings/proxy) and unregistration.
import { useEffect, useState } from "preact/hooks";
import * as api from "../api/api";
import { Button, CheckField, ErrorBox, Form, Link, Loading, TextField, formatTime, useAction, useLoad } from "../ui";
import { navigate } from "../router";
import { confirmed } from "./common";

export function Settings({ path }: { path: string }) {
  if (path === "/settings/proxy") return <ProxyForm />;
  return <General />;
}

function General() {
  const settings = useLoad(() => api.getSettings(), []);
  const action = useAction();
  const [test, setTest] = useState("");
  const s = settings.data;
  const o = s?.settings_overview;
  const toggle = (fn: () => Promise<unknown>) => action.run(async () => {
    await fn();
    settings.reload();
  });
  return (
    <section class="panel" aria-label="Settings">
      <ErrorBox error={settings.error} onRetry={settings.reload} />
      {settings.loading && !s && <Loading what="settings" />}
      {o && (
        <dl class="details">
          <dt>Version</dt><dd>{o.version}{o.kavet_upgrade_available ? ` (version ${o.latest_version} is available)` : ""}</dd>
          <dt>Client name</dt><dd>{o.client_name || "Not registered"}</dd>
          <dt>Client status</dt><dd>{o.client_status || "–"}</dd>
          <dt>Project</dt><dd>{o.trv_project_id || "–"}</dd>
          <dt>Key expires</dt><dd>{formatTime(o.expiriation_date)}</dd>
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
        <Link to="/onboarding" class="button button-text">Register</Link>
        <Link to="/update-sa-key" class="button button-text">Update service-account key</Link>
        <Button kind="text" disabled={action.busy} onClick={() => action.run(async () => {
          setTest("");
          const r = await api.testConnectionToTRV();
          setTest(r.successful ? "The connection to Trevanta works" : `The connection failed: ${r.error_message ?? ""}`);
        })}>Test connection</Button>
        <Button kind="danger" disabled={action.busy} onClick={() => confirmed("Unregister this discovery client?") && toggle(() => api.unregisterDiscoveryClient())}>
          Unregister
        </Button>
      </div>
      {test && <p role="status">{test}</p>}
      <ErrorBox error={action.error} onRetry={action.retry} />
    </section>
  );
}

function ProxyForm() {
  const settings = useLoad(() => api.getSettings(), []);
  const action = useAction();
  const [url, setUrl] = useState("");
  const [user, setUser] = useState("");
  const [password, setPassword] = useState("");
  const [enabled, setEnabled] = useState(false);
  const [storedUser, setStoredUser] = useState("");
  useEffect(() => {
    const p = settings.data?.proxy;
    if (!p) return;
    setUrl(p.url ?? "");
    setUser(p.credentials?.user ?? "");
    setStoredUser(p.credentials?.user ?? "");
    setEnabled(!!p.enabled);
  }, [settings.data]);
  const save = () => action.run(async () => {
    if (enabled && !url.trim()) throw new Error("'URL' is a required field");
    const credentials = user || password ? { user, password } : undefined;
    await api.updateProxySettings({ proxy: { url: url.trim(), credentials, enabled } });
    navigate("/settings");
  });
  return (
    <section class="panel" aria-label="Proxy settings">
      <ErrorBox error={settings.error} onRetry={settings.reload} />
      <Form label="Proxy" onSubmit={save}>
        <TextField label="URL" value={url} onValue={setUrl} placeholder="http://proxy.velmora.internal:3128" />
        <TextField label="User" value={user} onValue={setUser} />
        <TextField label="Password" type="password" value={password} onValue={setPassword}
          placeholder={storedUser && user === storedUser ? "unchanged" : ""}
          hint={storedUser && user === storedUser ? "Leave empty to keep the stored password (unchanged)" : undefined} />
        <CheckField label="Use the proxy" checked={enabled} onChecked={setEnabled} />
        <p class="hint">Saving restarts the service.</p>
        <ErrorBox error={action.error} onRetry={action.retry} />
        <div class="form-actions">
          <Link to="/settings" class="button button-text">Cancel</Link>
          <button type="submit" class="button button-primary" disabled={action.busy}>Save</button>
        </div>
      </Form>
    </section>
  );
}
