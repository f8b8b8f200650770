// Credentials of machines (password or private key) and of vCenters (password): add, edit
// and the details page with the machines that use them.
import { useEffect, useState } from "preact/hooks";
import * as api from "../api/api";
import { CredentialsTargetType } from "@gen/schema";
import type { Credentials } from "@gen/schema";
import { Button, ErrorBox, FileField, Form, Link, Loading, Page, SelectField, TextField, formatTime, isMissing, required, useAction, useForm,
  useLoad } from "../ui";
import { navigate } from "../router";
import { plural } from "../words";
import { NAME_MAX, confirmed, credentialsUser, targetName } from "./common";

export function CredentialsForm({ id, target }: { id?: string; target: number }) {
  const os = target === CredentialsTargetType.OS_TARGET;
  const existing = useLoad(() => (id ? api.getCredentials({ id }) : Promise.resolve(undefined)), [id]);
  const [name, setName] = useState("");
  const [user, setUser] = useState("");
  const [kind, setKind] = useState("password");
  const [password, setPassword] = useState("");
  const [keyName, setKeyName] = useState("");
  const [key, setKey] = useState("");
  const [passphrase, setPassphrase] = useState("");
  const save = useForm({ name: ["Name", /named|name/i], user: ["User"], password: ["Password", /password/i], key: [/key|PEM|certificate/i] });
  useEffect(() => {
    const c = existing.data;
    if (!c) return;
    setName(c.name ?? "");
    setUser(credentialsUser(c));
    setKind(c.certificate ? "key" : "password");
  }, [existing.data]);

  const onSave = () => save.submit(() => {
    const e = required([["name", "Name", name], ["user", "User", user]]);
    if (!id && kind === "password" && !password) e.password = "'Password' is a required field";
    if (!id && kind === "key" && !key) e.key = "'Private key' is a required field";
    return e;
  }, async () => {
    if (name.trim() !== (existing.data?.name ?? "") && (await api.credentialsNameExists({ name: name.trim() })).exists) {
      save.setErrors({ name: `Credentials named "${name.trim()}" already exist` });
      return;
    }
    const c: Credentials = { name: name.trim(), target_type: target };
    if (kind === "key") {
      c.certificate = { user: user.trim(), pem_certificate: key };
      if (passphrase) c.certificate.passphrase = passphrase;
    } else {
      c.user_and_password = { user: user.trim(), password };
    }
    if (id) {
      c.id = id;
      await api.updateCredentials({ credentials: c });
      navigate(`/credentials/${encodeURIComponent(id)}`);
    } else {
      await api.createCredentials({ credentials: c });
      navigate("/credentials");
    }
  });

  const title = `${id ? "Edit" : "Add"} ${os ? "OS" : "vCenter"} credentials`;
  if (id && isMissing(existing.error)) return <Page title={title} back="/credentials"><ErrorBox error={existing.error} /></Page>;
  return (
    <Page title={title} back={id ? `/credentials/${encodeURIComponent(id)}` : "/credentials"}>
      <ErrorBox error={existing.error} onRetry={existing.reload} />
      {id && existing.loading && <Loading what="the credentials" />}
      <Form label={title} onSubmit={onSave} error={save.error} onRetry={save.retry}>
        <TextField label="Name" value={name} onValue={save.bind("name", setName)} required maxLength={NAME_MAX} error={save.errors.name} />
        <TextField label="User" value={user} onValue={save.bind("user", setUser)} required autoComplete="off" maxLength={NAME_MAX}
          error={save.errors.user} />
        {os && (
          <SelectField label="Authentication" value={kind} onValue={setKind}
            options={[["password", "Password"], ["key", "Private key"]]} />
        )}
        {kind === "password" ? (
          <TextField label="Password" type="password" value={password} onValue={save.bind("password", setPassword)} required={!id}
            error={save.errors.password} maxLength={1024}
            autoComplete="new-password" placeholder={id ? "unchanged" : ""}
            hint={id ? "Leave empty to keep the stored password" : undefined} />
        ) : (
          <>
            <FileField label="Private key" onFile={(n, b) => { setKeyName(n); save.bind("key", setKey)(b); }} onError={save.setError}
              error={save.errors.key} />
            {keyName && <p class="hint">{keyName} chosen</p>}
            {id && !keyName && <p class="hint">Choose no file to keep the stored key</p>}
            <TextField label="Passphrase" type="password" value={passphrase} onValue={setPassphrase} autoComplete="new-password" maxLength={1024} />
          </>
        )}
        <div class="form-actions">
          <Link to="/credentials" class="button button-text">Cancel</Link>
          <button type="submit" class="button button-primary" disabled={save.busy}>Save</button>
        </div>
      </Form>
    </Page>
  );
}

export function CredentialsDetails({ id }: { id: string }) {
  const creds = useLoad(() => api.getCredentials({ id }), [id]);
  const stats = useLoad(() => api.getAssetsStats({ credentials_id: id }), [id]);
  const action = useAction();
  const c = creds.data;
  if (isMissing(creds.error)) return <Page title="Credentials" back="/credentials"><ErrorBox error={creds.error} /></Page>;
  const edit = c?.target_type === CredentialsTargetType.VCENTER_TARGET ? "edit-credentials-vcenter" : "edit-credentials-os";
  return (
    <Page title={c?.name || "Credentials"} back="/credentials" actions={c && (
      <>
        <Link to={`/${edit}/${encodeURIComponent(id)}`} class="button button-text">Edit</Link>
        <Button kind="danger" icon="delete" disabled={action.busy} onClick={() => {
          const users = stats.data?.total_assets_count ?? c.server_count ?? 0;
          return confirmed(`Delete credentials "${c.name ?? ""}"?` + (users ? ` ${plural(users, "server")} ${users === 1 ? "uses" : "use"} them and will lose them.` : "")) && action.run(async () => {
          await api.deleteCredentials({ ids: [id] });
          navigate("/credentials");
        });
        }}>Delete</Button>
      </>
    )}>
      <ErrorBox error={creds.error} onRetry={creds.reload} />
      <ErrorBox error={action.error} onRetry={action.retry} />
      {creds.loading && !c && <Loading what="the credentials" />}
      {c && (
        <dl class="details" aria-label="Credentials details">
          <dt>Type</dt><dd>{targetName(c)}</dd>
          <dt>User</dt><dd>{credentialsUser(c)}</dd>
          <dt>Authentication</dt><dd>{c.certificate ? "Private key" : "Password"}</dd>
          <dt>Created</dt><dd>{formatTime(c.create_time)}</dd>
          <dt>Machines</dt><dd>{stats.data ? stats.data.total_assets_count ?? 0 : c.server_count ?? 0}</dd>
          <dt>Machines with errors</dt><dd>{stats.data ? stats.data.asset_errors_count ?? 0 : c.error_count ?? 0}</dd>
        </dl>
      )}
      <ErrorBox error={stats.error} onRetry={stats.reload} />
    </Page>
  );
}
