// vCenters: add, edit (with the connection test) and the details page.
import { useEffect, useState } from "preact/hooks";
import * as api from "../api/api";
import { CredentialsTargetType } from "@gen/schema";
import type { VCenter } from "@gen/schema";
import { Button, CheckField, ErrorBox, Form, Link, Loading, Page, TextField, Updating, formatTime, isMissing, required, useAction, useForm,
  useLoad, usePoll } from "../ui";
import { navigate } from "../router";
import { plural, vcenterBusy, vcenterHost, vcenterPerformance, vcenterState, vcenterURL, vcenterVMs } from "../words";
import { CredentialsPicker, NAME_MAX, NONE, StateChip, confirmed } from "./common";

const VCENTER_FIELDS = { host: ["URL", "Host", /url|host/i], path: [/inventory path/i], creds: ["Credentials ID", /credentials|password/i],
  linux: [/linux/i], windows: [/windows/i] };

export function VCenterForm({ id }: { id?: string }) {
  const existing = useLoad(() => (id ? api.getVCenter({ id }) : Promise.resolve(undefined)), [id]);
  const [host, setHost] = useState("");
  const [path, setPath] = useState("");
  const [creds, setCreds] = useState(NONE);
  const [perf, setPerf] = useState(true);
  const [insecure, setInsecure] = useState(false);
  const [linux, setLinux] = useState(NONE);
  const [windows, setWindows] = useState(NONE);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const save = useForm(VCENTER_FIELDS);
  const test = useForm(VCENTER_FIELDS);
  useEffect(() => {
    const v = existing.data;
    if (!v) return;
    setHost(vcenterHost(v.host));
    setPath(v.inventory_path ?? "");
    setCreds(v.credentials?.id ?? NONE);
    setPerf(!!v.include_performance_metrics);
    setInsecure(!!v.insecure);
    setLinux(v.default_linux_credentials?.id ?? NONE);
    setWindows(v.default_windows_credentials?.id ?? NONE);
  }, [existing.data]);

  const vcenter = (): VCenter => {
    const v: VCenter = { host: vcenterURL(host), credentials: { id: creds }, include_performance_metrics: perf, insecure };
    if (id) v.id = id;
    if (path.trim()) v.inventory_path = path.trim();
    if (linux) v.default_linux_credentials = { id: linux };
    if (windows) v.default_windows_credentials = { id: windows };
    return v;
  };
  const check = () => required([["host", "Host", host], ["creds", "Credentials", creds]]);
  const onSave = () => save.submit(check, async () => {
    const url = vcenterURL(host);
    const changed = url !== (existing.data?.host ?? "") || path.trim() !== (existing.data?.inventory_path ?? "");
    if (changed) {
      const req = path.trim() ? { host: url, inventory_path: path.trim() } : { host: url };
      if ((await api.vCenterExists(req)).exists) {
        save.setErrors({ host: `The vCenter ${host.trim()} is already added` });
        return;
      }
    }
    if (id) {
      await api.updateVCenter({ vcenter: vcenter() });
      navigate(`/vcenter/${encodeURIComponent(id)}`);
    } else {
      await api.createVCenter({ vcenter: vcenter() });
      navigate("/vcenters");
    }
  });
  const onTest = () => test.submit(() => {
    setResult(null);
    return check();
  }, async () => {
    const r = await api.testVCenterCredentials({ vcenter: vcenter() });
    setResult(r.successful ? { ok: true, text: "Connection test succeeded" } : { ok: false, text: `Connection test failed: ${r.error_message ?? ""}` });
  });
  const err = (k: string) => save.errors[k] ?? test.errors[k];
  const bind = <T,>(k: string, set: (v: T) => void) => save.bind(k, test.bind(k, set));
  const title = id ? "Edit vCenter" : "Add vCenter";
  if (id && isMissing(existing.error)) return <Page title={title} back="/vcenters"><ErrorBox error={existing.error} /></Page>;
  return (
    <Page title={title} back="/vcenters">
      <ErrorBox error={existing.error} onRetry={existing.reload} />
      {id && existing.loading && <Loading what="the vCenter" />}
      <Form label={title} onSubmit={onSave} error={save.error} onRetry={save.retry}>
        <TextField label="Host" value={host} onValue={bind("host", setHost)} required placeholder="vcenter.velmora.internal"
          maxLength={NAME_MAX} error={err("host")}
          hint="A host name, an address or a URL; without a scheme the client connects over https://" />
        <TextField label="Inventory path" value={path} onValue={bind("path", setPath)} placeholder="/Datacenter/vm" maxLength={1024}
          error={err("path")} hint="Leave empty to take stock of the whole inventory" />
        <CredentialsPicker label="Credentials" target={CredentialsTargetType.VCENTER_TARGET} value={creds} onValue={bind("creds", setCreds)}
          noneText="Choose…" required error={err("creds")} />
        <CheckField label="Collect performance metrics" checked={perf} onChecked={setPerf} />
        <CheckField label="Accept an untrusted certificate" checked={insecure} onChecked={setInsecure} />
        <CredentialsPicker label="Default Linux credentials" target={CredentialsTargetType.OS_TARGET} value={linux} onValue={bind("linux", setLinux)}
          error={err("linux")} />
        <CredentialsPicker label="Default Windows credentials" target={CredentialsTargetType.OS_TARGET} value={windows}
          onValue={bind("windows", setWindows)} error={err("windows")} />
        <div class="form-actions"><Button kind="text" icon="key" disabled={test.busy} onClick={onTest}>Test connection</Button></div>
        {result && <p class={result.ok ? "result result-ok" : "result result-bad"} role="status">{result.text}</p>}
        <ErrorBox error={test.error} onRetry={test.retry} />
        <div class="form-actions">
          <Link to="/vcenters" class="button button-text">Cancel</Link>
          <button type="submit" class="button button-primary" disabled={save.busy}>Save</button>
        </div>
      </Form>
    </Page>
  );
}

export function VCenterDetails({ id }: { id: string }) {
  const vc = useLoad(() => api.getVCenter({ id }), [id]);
  const action = useAction();
  const v = vc.data;
  const busy = !!v && vcenterBusy(v);
  usePoll(busy, vc.poll, 5000);
  if (isMissing(vc.error)) return <Page title="vCenter" back="/vcenters"><ErrorBox error={vc.error} /></Page>;
  const host = vcenterHost(v?.host);
  return (
    <Page title={host || "vCenter"} back="/vcenters" actions={v && (
      <>
        <Updating active={busy} busy={vc.refreshing} />
        <Link to={`/edit-vcenter/${encodeURIComponent(id)}`} class="button button-text">Edit</Link>
        <Button kind="danger" icon="delete" disabled={action.busy} onClick={() => confirmed(`Delete the vCenter "${host}"?`) && action.run(async () => {
          await api.deleteVCenters({ ids: [id] });
          navigate("/vcenters");
        })}>Delete</Button>
      </>
    )}>
      <ErrorBox error={vc.error} onRetry={vc.reload} />
      <ErrorBox error={action.error} onRetry={action.retry} />
      {vc.loading && !v && <Loading what="the vCenter" />}
      {v && (
        <dl class="details" aria-label="vCenter details">
          <dt>URL</dt><dd>{v.host}</dd>
          <dt>Inventory path</dt><dd>{v.inventory_path || "All"}</dd>
          <dt>Status</dt><dd><StateChip state={vcenterState(v)} full /></dd>
          <dt>Credentials</dt><dd>{v.credentials?.name || v.credentials?.id || "None"}</dd>
          <dt>Last collection</dt><dd>{formatTime(v.collection_time)}</dd>
          <dt>VMs scanned</dt><dd>{vcenterVMs(v)}</dd>
          <dt>Current job</dt><dd>{v.total_assets_in_current_job
            ? `${(v.assets_collected_in_current_job ?? 0).toLocaleString("en-US")} of ${plural(v.total_assets_in_current_job, "VM")} collected` : "None"}</dd>
          <dt>Performance metrics</dt><dd>{vcenterPerformance(v)}</dd>
        </dl>
      )}
    </Page>
  );
}
