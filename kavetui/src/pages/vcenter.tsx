// vCenters: add, edit (with the connection test) and the details page.
import { useEffect, useState } from "preact/hooks";
import * as api from "../api/api";
import { CredentialsTargetType, VCenter_Status } from "@gen/schema";
import type { VCenter } from "@gen/schema";
import { Button, CheckField, ErrorBox, Form, Link, Loading, Page, TextField, enumName, formatTime, missing, useAction, useLoad } from "../ui";
import { navigate } from "../router";
import { CredentialsPicker, NONE, confirmed } from "./common";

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
  const save = useAction();
  const test = useAction();
  useEffect(() => {
    const v = existing.data;
    if (!v) return;
    setHost(v.host ?? "");
    setPath(v.inventory_path ?? "");
    setCreds(v.credentials?.id ?? NONE);
    setPerf(!!v.include_performance_metrics);
    setInsecure(!!v.insecure);
    setLinux(v.default_linux_credentials?.id ?? NONE);
    setWindows(v.default_windows_credentials?.id ?? NONE);
  }, [existing.data]);

  const vcenter = (): VCenter => {
    const v: VCenter = { host: host.trim(), credentials: { id: creds }, include_performance_metrics: perf, insecure };
    if (id) v.id = id;
    if (path.trim()) v.inventory_path = path.trim();
    if (linux) v.default_linux_credentials = { id: linux };
    if (windows) v.default_windows_credentials = { id: windows };
    return v;
  };
  const onSave = () => save.run(async () => {
    const miss = missing([["Host", host], ["Credentials", creds]]);
    if (miss) throw new Error(miss);
    const changed = host.trim() !== (existing.data?.host ?? "") || path.trim() !== (existing.data?.inventory_path ?? "");
    if (changed) {
      const req = path.trim() ? { host: host.trim(), inventory_path: path.trim() } : { host: host.trim() };
      if ((await api.vCenterExists(req)).exists) throw new Error(`The vCenter ${host.trim()} is already added`);
    }
    if (id) {
      await api.updateVCenter({ vcenter: vcenter() });
      navigate(`/vcenter/${encodeURIComponent(id)}`);
    } else {
      await api.createVCenter({ vcenter: vcenter() });
      navigate("/vcenters");
    }
  });
  const onTest = () => test.run(async () => {
    setResult(null);
    const miss = missing([["Host", host], ["Credentials", creds]]);
    if (miss) throw new Error(miss);
    const r = await api.testVCenterCredentials({ vcenter: vcenter() });
    setResult(r.successful ? { ok: true, text: "Connection test succeeded" } : { ok: false, text: `Connection test failed: ${r.error_message ?? ""}` });
  });
  const title = id ? "Edit vCenter" : "Add vCenter";
  return (
    <Page title={title} back="/vcenters">
      <ErrorBox error={existing.error} onRetry={existing.reload} />
      {id && existing.loading && <Loading what="the vCenter" />}
      <Form label={title} onSubmit={onSave}>
        <TextField label="Host" value={host} onValue={setHost} required placeholder="vcenter.velmora.internal" />
        <TextField label="Inventory path" value={path} onValue={setPath} placeholder="/Datacenter/vm" />
        <CredentialsPicker label="Credentials" target={CredentialsTargetType.VCENTER_TARGET} value={creds} onValue={setCreds} noneText="Choose…" />
        <CheckField label="Collect performance metrics" checked={perf} onChecked={setPerf} />
        <CheckField label="Accept an untrusted certificate" checked={insecure} onChecked={setInsecure} />
        <CredentialsPicker label="Default Linux credentials" target={CredentialsTargetType.OS_TARGET} value={linux} onValue={setLinux} />
        <CredentialsPicker label="Default Windows credentials" target={CredentialsTargetType.OS_TARGET} value={windows} onValue={setWindows} />
        <div class="form-actions"><Button kind="text" icon="key" disabled={test.busy} onClick={onTest}>Test connection</Button></div>
        {result && <p class={result.ok ? "result result-ok" : "result result-bad"} role="status">{result.text}</p>}
        <ErrorBox error={test.error} onRetry={test.retry} />
        <ErrorBox error={save.error} onRetry={save.retry} />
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
  return (
    <Page title={v?.host || "vCenter"} back="/vcenters" actions={v && (
      <>
        <Link to={`/edit-vcenter/${encodeURIComponent(id)}`} class="button button-text">Edit</Link>
        <Button kind="danger" icon="delete" disabled={action.busy} onClick={() => confirmed(`Delete the vCenter ${v.host ?? ""}?`) && action.run(async () => {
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
          <dt>Inventory path</dt><dd>{v.inventory_path || "All"}</dd>
          <dt>Status</dt><dd>{enumName(VCenter_Status, v.status)}</dd>
          <dt>Error</dt><dd>{v.error?.message || "None"}</dd>
          <dt>Credentials</dt><dd>{v.credentials?.name || v.credentials?.id || "None"}</dd>
          <dt>Last collection</dt><dd>{formatTime(v.collection_time)}</dd>
          <dt>VMs scanned</dt><dd>{v.total_vm_scanned ?? 0}</dd>
          <dt>Current job</dt><dd>{v.total_assets_in_current_job ? `${v.assets_collected_in_current_job ?? 0} of ${v.total_assets_in_current_job}` : "None"}</dd>
          <dt>Performance metrics</dt><dd>{v.include_performance_metrics ? "Collected" : "Not collected"}</dd>
        </dl>
      )}
    </Page>
  );
}
