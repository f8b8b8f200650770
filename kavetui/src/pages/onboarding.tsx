// Registration with Trevanta: the project, the client's name and an access token (kept in
// memory only), then an uploaded service-account key or a new service account; and the
// later key update.
import { useEffect, useState } from "preact/hooks";
import * as api from "../api/api";
import { OverviewResponse_TRVCredentialsStatus as CredStatus } from "@gen/schema";
import { Button, ErrorBox, FileField, Form, Link, Loading, Page, SelectField, TextField, missing, useAction } from "../ui";
import { navigate } from "../router";

function PermissionList({ title, items }: { title: string; items?: string[] }) {
  if (!items?.length) return null;
  return (
    <div class="perms">
      <h3>{title}</h3>
      <ul>{items.map((p) => <li key={p}>{p}</li>)}</ul>
    </div>
  );
}

function KeyChoice(props: { mode: string; setMode: (v: string) => void; onKey: (b64: string) => void; keyName: string;
  setKeyName: (n: string) => void; onError: (e: unknown) => void }) {
  return (
    <>
      <SelectField label="Service account" value={props.mode} onValue={props.setMode}
        options={[["create", "Create a service account"], ["key", "Upload a service-account key"]]} />
      {props.mode === "key" && (
        <>
          <FileField label="Service-account key (JSON)" accept=".json,application/json" onError={props.onError}
            onFile={(n, b) => { props.setKeyName(n); props.onKey(b); }} />
          {props.keyName && <p class="hint">{props.keyName} chosen</p>}
        </>
      )}
    </>
  );
}

export function Onboarding() {
  const [project, setProject] = useState("");
  const [client, setClient] = useState("");
  const [token, setToken] = useState("");
  const [mode, setMode] = useState("create");
  const [key, setKey] = useState("");
  const [keyName, setKeyName] = useState("");
  const [perms, setPerms] = useState<api.Perms | null>(null);
  const [connection, setConnection] = useState("");
  const check = useAction();
  const register = useAction();

  const onCheck = () => check.run(async () => {
    setPerms(null);
    const miss = missing([["Project", project], ["Access token", token]]);
    if (miss) throw new Error(miss);
    const p = await api.checkPermissions({ access_token: token, project: project.trim() });
    const sa = mode === "key" && key ? await api.checkSAPermissions({ key, project: project.trim() }) : undefined;
    setPerms({ user: p, sa });
  });
  const onRegister = () => register.run(async () => {
    setConnection("");
    const miss = missing([["Project", project], ["Client name", client], ["Access token", token]]) ||
      (mode === "key" && !key ? "'Service-account key' is a required field" : "");
    if (miss) throw new Error(miss);
    if (mode === "key") {
      await api.registerDiscoveryClient({ key, project: project.trim(), client_name: client.trim(), access_token: token });
    } else {
      await api.createSAAndRegisterDiscoveryClient({ project: project.trim(), client_name: client.trim(), access_token: token });
    }
    setToken("");
    const t = await api.testConnectionToTRV();
    setConnection(t.successful ? "Registered; the connection to Trevanta works" : `Registered, but the connection failed: ${t.error_message ?? ""}`);
  });

  return (
    <Page title="Register with Trevanta" actions={<Link to="/dashboard" class="button button-text">Skip registration</Link>}>
      <img class="art" src="/assets/general_planet_1.svg" alt="" width={120} />
      <Form label="Registration" onSubmit={onRegister}>
        <TextField label="Project" value={project} onValue={setProject} required />
        <TextField label="Client name" value={client} onValue={setClient} required hint="At most 63 bytes" />
        <TextField label="Access token" type="password" value={token} onValue={setToken} required autoComplete="off"
          hint="Paste a token of an account with the rights to register; it is not stored in the browser" />
        <KeyChoice mode={mode} setMode={setMode} onKey={setKey} keyName={keyName} setKeyName={setKeyName} onError={check.setError} />
        <div class="form-actions">
          <Button kind="text" disabled={check.busy} onClick={onCheck}>Check permissions</Button>
        </div>
        {check.busy && <Loading what="the permissions" />}
        <ErrorBox error={check.error} onRetry={check.retry} />
        {perms && <Permissions perms={perms} />}
        <ErrorBox error={register.error} onRetry={register.retry} />
        {connection && <p role="status">{connection}</p>}
        <div class="form-actions">
          {connection
            ? <Button onClick={() => navigate("/dashboard")}>Go to the dashboard</Button>
            : <button type="submit" class="button button-primary" disabled={register.busy}>{register.busy ? "Registering…" : "Register"}</button>}
        </div>
      </Form>
    </Page>
  );
}

function Permissions({ perms }: { perms: api.Perms }) {
  const u = perms.user, s = perms.sa;
  const none = !u.missing_registration_perms?.length && !u.missing_sakey_creation_perms?.length && !s?.missing_perms?.length;
  return (
    <section class="panel" aria-label="Permissions">
      {none && <p role="status">All permissions needed are granted</p>}
      <PermissionList title="Missing permissions to register" items={u.missing_registration_perms} />
      <PermissionList title="Roles that grant them" items={u.suggested_registration_roles} />
      <PermissionList title="Missing permissions to create a service-account key" items={u.missing_sakey_creation_perms} />
      <PermissionList title="Roles that grant them" items={u.suggested_sakey_creation_roles} />
      <PermissionList title="Missing permissions of the service account" items={s?.missing_perms} />
      <PermissionList title="Roles that grant them" items={s?.suggested_roles} />
    </section>
  );
}

export function UpdateSAKey() {
  const [token, setToken] = useState("");
  const [mode, setMode] = useState("create");
  const [key, setKey] = useState("");
  const [keyName, setKeyName] = useState("");
  const [done, setDone] = useState(false);
  const action = useAction();
  const onSave = () => action.run(async () => {
    const miss = missing([["Access token", token]]) || (mode === "key" && !key ? "'Service-account key' is a required field" : "");
    if (miss) throw new Error(miss);
    if (mode === "key") await api.updateDiscoveryClient({ key, access_token: token });
    else await api.createSAAndUpdateDiscoveryClient({ access_token: token });
    setToken("");
    setDone(true);
  });
  return (
    <Page title="Update the service-account key" back="/settings">
      <Form label="Key update" onSubmit={onSave}>
        <TextField label="Access token" type="password" value={token} onValue={setToken} required autoComplete="off" />
        <KeyChoice mode={mode} setMode={setMode} onKey={setKey} keyName={keyName} setKeyName={setKeyName} onError={action.setError} />
        <ErrorBox error={action.error} onRetry={action.retry} />
        {done && <p role="status">The key is updated</p>}
        <div class="form-actions">
          <Link to="/settings" class="button button-text">Back to the settings</Link>
          <button type="submit" class="button button-primary" disabled={action.busy}>Update</button>
        </div>
      </Form>
    </Page>
  );
}

/** "/": the overview decides between registration and the dashboard. */
export function Start() {
  const [error, setError] = useState<unknown>(undefined);
  useEffect(() => {
    api.overview().then(
      (o) => navigate(o.trv_credentials_status === CredStatus.NO_CREDENTIALS ? "/onboarding" : "/dashboard", true),
      // Without the overview the local inventory still works: the dashboard shows the error.
      (e: unknown) => { setError(e); navigate("/dashboard", true); },
    );
  }, []);
  return <Page title="Trevanta Discovery Client"><Loading what="the overview" /><ErrorBox error={error} /></Page>;
}

export function Unsupported() {
  return (
    <Page title="Unsupported browser">
      <p>This browser lacks features the Trevanta Discovery Client needs. Open it in a current version of Chromium,
        Chrome, Edge, Firefox or Safari.</p>
    </Page>
  );
}
