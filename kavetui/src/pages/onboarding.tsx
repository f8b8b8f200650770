// Registration with Trevanta: the project, the client's name and an access token (kept in
// memory only), then an uploaded service-account key or a new service account; and the
// later key update.
import { useEffect, useState } from "preact/hooks";
import * as api from "../api/api";
import { OverviewResponse_TRVCredentialsStatus as CredStatus } from "@gen/schema";
import { Button, ErrorBox, FileField, Form, Link, Loading, Page, SelectField, TextField, required, useForm } from "../ui";
import { navigate } from "../router";
import { utf8Length } from "../words";
import { NAME_MAX } from "./common";

/** The client name's limit, in UTF-8 bytes. */
export const CLIENT_NAME_MAX = 63;
const REGISTRATION_FIELDS = { project: ["Project", /project/i], client: ["Client name", "Display name", /display name|client name/i],
  token: ["Access token", /token/i], key: ["Service-account key", /key/i] };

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
  setKeyName: (n: string) => void; onError: (e: unknown) => void; error?: string }) {
  return (
    <>
      <SelectField label="Service account" value={props.mode} onValue={props.setMode}
        options={[["create", "Create a service account"], ["key", "Upload a service-account key"]]} />
      {props.mode === "key" && (
        <>
          <FileField label="Service-account key (JSON)" accept=".json,application/json" onError={props.onError} error={props.error}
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
  const check = useForm(REGISTRATION_FIELDS);
  const register = useForm(REGISTRATION_FIELDS);

  const onCheck = () => check.submit(() => {
    setPerms(null);
    return required([["project", "Project", project], ["token", "Access token", token]]);
  }, async () => {
    const p = await api.checkPermissions({ access_token: token, project: project.trim() });
    const sa = mode === "key" && key ? await api.checkSAPermissions({ key, project: project.trim() }) : undefined;
    setPerms({ user: p, sa });
  });
  const onRegister = () => register.submit(() => {
    setConnection("");
    const e = required([["project", "Project", project], ["client", "Client name", client], ["token", "Access token", token]]);
    if (!e.client && utf8Length(client.trim()) > CLIENT_NAME_MAX) e.client = `At most ${CLIENT_NAME_MAX} bytes; this name has ${utf8Length(client.trim())}`;
    if (mode === "key" && !key) e.key = "'Service-account key' is a required field";
    return e;
  }, async () => {
    if (mode === "key") {
      await api.registerDiscoveryClient({ key, project: project.trim(), client_name: client.trim(), access_token: token });
    } else {
      await api.createSAAndRegisterDiscoveryClient({ project: project.trim(), client_name: client.trim(), access_token: token });
    }
    setToken("");
    const t = await api.testConnectionToTRV();
    setConnection(t.successful ? "Registered; the connection to Trevanta works" : `Registered, but the connection failed: ${t.error_message ?? ""}`);
  });
  const err = (k: string) => register.errors[k] ?? check.errors[k];
  const bind = <T,>(k: string, set: (v: T) => void) => register.bind(k, check.bind(k, set));

  return (
    <Page title="Register with Trevanta" actions={<Link to="/dashboard" class="button button-text">Skip registration</Link>}>
      <p class="intro">The Trevanta Discovery Client takes stock of the machines of your network: it finds them, collects what runs on
        them with the credentials you give it, and writes reports on how each one fits the cloud. Registration, which uploads
        what it collects to your Trevanta project, can wait: the local inventory and the reports work without it.</p>
      <img class="art" src="/assets/general_planet_1.svg" alt="" width={120} />
      <Form label="Registration" onSubmit={onRegister} error={register.error} onRetry={register.retry}>
        <TextField label="Project" value={project} onValue={bind("project", setProject)} required maxLength={NAME_MAX} error={err("project")} />
        <TextField label="Client name" value={client} onValue={bind("client", setClient)} required maxLength={CLIENT_NAME_MAX}
          error={err("client")} hint={`At most ${CLIENT_NAME_MAX} bytes (${utf8Length(client.trim())} used)`} />
        <TextField label="Access token" type="password" value={token} onValue={bind("token", setToken)} required autoComplete="off"
          error={err("token")} maxLength={8192}
          hint="Paste a token of an account with the rights to register; it is not stored in the browser" />
        <KeyChoice mode={mode} setMode={setMode} onKey={bind("key", setKey)} keyName={keyName} setKeyName={setKeyName} onError={check.setError}
          error={err("key")} />
        <div class="form-actions">
          <Button kind="text" disabled={check.busy} onClick={onCheck}>Check permissions</Button>
        </div>
        {check.busy && <Loading what="the permissions" />}
        <ErrorBox error={check.error} onRetry={check.retry} />
        {perms && <Permissions perms={perms} />}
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
  const action = useForm(REGISTRATION_FIELDS);
  const onSave = () => action.submit(() => {
    const e = required([["token", "Access token", token]]);
    if (mode === "key" && !key) e.key = "'Service-account key' is a required field";
    return e;
  }, async () => {
    if (mode === "key") await api.updateDiscoveryClient({ key, access_token: token });
    else await api.createSAAndUpdateDiscoveryClient({ access_token: token });
    setToken("");
    setDone(true);
  });
  return (
    <Page title="Update the service-account key" back="/settings">
      <Form label="Key update" onSubmit={onSave} error={action.error} onRetry={action.retry}>
        <TextField label="Access token" type="password" value={token} onValue={action.bind("token", setToken)} required autoComplete="off"
          error={action.errors.token} maxLength={8192} />
        <KeyChoice mode={mode} setMode={setMode} onKey={action.bind("key", setKey)} keyName={keyName} setKeyName={setKeyName}
          onError={action.setError} error={action.errors.key} />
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
