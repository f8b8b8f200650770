// Adding and editing a machine by hand, and a machine's details page with its collection
// history per collection type.
import { useEffect, useState } from "preact/hooks";
import * as api from "../api/api";
import { Asset_GuestCollectionMethod, Asset_Source, Asset_Type, Asset_VMwareToolsStatus, CollectionsScanReportsFilter_CollectionType as CollType,
  CollectionsScanReport_SendStatus, CredentialsTargetType } from "@gen/schema";
import type { Asset } from "@gen/schema";
import { Button, CheckField, ErrorBox, Form, Link, Loading, Page, SelectField, TextField, enumName, formatTime, missing, useAction, useLoad } from "../ui";
import { navigate } from "../router";
import { CredentialsPicker, NONE, SchedulePicker, StatusChip, confirmed } from "./common";

const TYPES: [string, string][] = [[String(Asset_Type.LINUX), "Linux"], [String(Asset_Type.WINDOWS), "Windows"]];

export function MachineForm({ id }: { id?: string }) {
  const existing = useLoad(() => (id ? api.getAsset({ id }) : Promise.resolve(undefined)), [id]);
  const [name, setName] = useState("");
  const [ip, setIp] = useState("");
  const [type, setType] = useState(String(Asset_Type.LINUX));
  const [creds, setCreds] = useState(NONE);
  const [sched, setSched] = useState(NONE);
  const [vmtools, setVmtools] = useState(false);
  const [testResult, setTestResult] = useState<{ ok: boolean; text: string } | null>(null);
  const save = useAction();
  const test = useAction();
  useEffect(() => {
    const a = existing.data;
    if (!a) return;
    setName(a.name ?? "");
    setIp(a.ip ?? "");
    setType(String(a.type ?? Asset_Type.LINUX));
    setCreds(a.credentials?.id ?? NONE);
    setSched(a.opt_out_schedule?.id ?? NONE);
    setVmtools(!!a.use_vmwaretools);
  }, [existing.data]);

  const asset = (): Asset => {
    const a: Asset = { name: name.trim(), ip: ip.trim(), type: Number(type), use_vmwaretools: vmtools };
    if (id) a.id = id;
    if (creds) a.credentials = { id: creds };
    if (sched) a.opt_out_schedule = { id: sched };
    return a;
  };
  const onSave = () => save.run(async () => {
    const miss = missing([["Name", name], ["IP", ip]]);
    if (miss) throw new Error(miss);
    if (ip.trim() !== (existing.data?.ip ?? "") && (await api.assetIPExists({ ip: ip.trim() })).exists) {
      throw new Error(`A machine with the IP ${ip.trim()} already exists`);
    }
    if (id) {
      await api.updateAsset({ asset: asset() });
      navigate(`/assets/${encodeURIComponent(id)}`);
    } else {
      await api.createAsset({ asset: asset() });
      navigate("/assets");
    }
  });
  const onTest = () => test.run(async () => {
    setTestResult(null);
    // Through VMware Tools the machine is reached by its vCenter, not by its address.
    const miss = missing(vmtools ? [["Credentials", creds]] : [["IP", ip], ["Credentials", creds]]);
    if (miss) throw new Error(miss);
    const r = await api.testAssetCredentials({ asset: asset() });
    setTestResult(r.successful ? { ok: true, text: "Credentials test succeeded" }
      : { ok: false, text: `Credentials test failed: ${r.error_message ?? ""}` });
  });

  const title = id ? "Edit machine" : "Add machine";
  return (
    <Page title={title} back={id ? `/assets/${encodeURIComponent(id)}` : "/assets"}>
      <ErrorBox error={existing.error} onRetry={existing.reload} />
      {id && existing.loading && <Loading what="the machine" />}
      <Form label={title} onSubmit={onSave}>
        <TextField label="Name" value={name} onValue={setName} required />
        <TextField label="IP" value={ip} onValue={setIp} required placeholder="10.0.0.1" />
        <SelectField label="Operating system" value={type} onValue={setType} options={TYPES} />
        <CredentialsPicker label="Credentials" target={CredentialsTargetType.OS_TARGET} value={creds} onValue={setCreds} />
        <SchedulePicker label="Opt-out schedule" value={sched} onValue={setSched} />
        <CheckField label="Collect through VMware Tools" checked={vmtools} onChecked={setVmtools} />
        <div class="form-actions">
          <Button kind="text" icon="key" disabled={test.busy} onClick={onTest}>{test.busy ? "Testing…" : "Test credentials"}</Button>
        </div>
        {testResult && (
          <p class={testResult.ok ? "result result-ok" : "result result-bad"} role="status" data-test-result={testResult.ok ? "ok" : "failed"}>
            {testResult.text}
          </p>
        )}
        <ErrorBox error={test.error} onRetry={test.retry} />
        <ErrorBox error={save.error} onRetry={save.retry} />
        <div class="form-actions">
          <Link to="/assets" class="button button-text">Cancel</Link>
          <button type="submit" class="button button-primary" disabled={save.busy}>Save</button>
        </div>
      </Form>
    </Page>
  );
}

const COLL_TYPES: [number, string][] = [
  [CollType.INVENTORY, "Inventory"], [CollType.GUEST, "Guest"], [CollType.PERFORMANCE, "Performance"], [CollType.NETWORK, "Network"],
];

function History({ assetId }: { assetId: string }) {
  const [type, setType] = useState(CollType.GUEST as number);
  const list = useLoad(() => api.listCollectionsScanReports({ asset_id: assetId, filter: { type } }), [assetId, type]);
  return (
    <section class="panel" aria-label="Collection history">
      <h3 class="section">Collection history</h3>
      <div class="tabs" role="tablist" aria-label="Collection types">
        {COLL_TYPES.map(([t, label]) => (
          <button key={t} type="button" role="tab" aria-selected={t === type} class={t === type ? "tab tab-active" : "tab"}
            onClick={() => setType(t)}>{label}</button>
        ))}
      </div>
      <ErrorBox error={list.error} onRetry={list.reload} />
      <table class="table" aria-label="Collections">
        <thead><tr><th scope="col">Started</th><th scope="col">Upload</th><th scope="col">Collected</th></tr></thead>
        <tbody>
          {(list.data?.scan_reports ?? []).map((r) => (
            <tr key={r.id}>
              <td>{formatTime(r.start_time)}</td>
              <td>{enumName(CollectionsScanReport_SendStatus, r.send_status)}{r.send_error ? `: ${r.send_error}` : ""}</td>
              <td class="collected">{r.collected_data}</td>
            </tr>
          ))}
          {list.data && !list.data.scan_reports?.length && <tr><td colSpan={3} class="empty">No collections of this type</td></tr>}
        </tbody>
      </table>
    </section>
  );
}

export function AssetDetails({ id }: { id: string }) {
  const asset = useLoad(() => api.getAsset({ id }), [id]);
  const action = useAction();
  const a = asset.data;
  const r = a?.last_collection_result;
  return (
    <Page title={a?.name || "Machine"} back="/assets" actions={a && (
      <>
        <Link to={`/edit-machine/${encodeURIComponent(id)}`} class="button button-text">Edit</Link>
        <Button kind="danger" icon="delete" disabled={action.busy} onClick={() => confirmed(`Delete ${a.name ?? "this machine"}?`) && action.run(async () => {
          await api.deleteAssets({ ids: [id] });
          navigate("/assets");
        })}>Delete</Button>
      </>
    )}>
      <ErrorBox error={asset.error} onRetry={asset.reload} />
      <ErrorBox error={action.error} onRetry={action.retry} />
      {asset.loading && !a && <Loading what="the machine" />}
      {a && (
        <dl class="details" aria-label="Machine details">
          <dt>IP</dt><dd>{a.ip}</dd>
          <dt>Operating system</dt><dd>{enumName(Asset_Type, a.type)}</dd>
          <dt>Status</dt><dd><StatusChip status={r?.status} /></dd>
          <dt>Last collection</dt><dd>{formatTime(r?.collection_time)}</dd>
          <dt>Errors</dt><dd>{r?.errors?.length ? <ul>{r.errors.map((e, i) => <li key={i}>{e.message}</li>)}</ul> : "None"}</dd>
          <dt>Credentials</dt><dd>{a.credentials?.id ? <Link to={`/credentials/${encodeURIComponent(a.credentials.id)}`}>{a.credentials.name || a.credentials.id}</Link> : "None"}</dd>
          <dt>Opt-out schedule</dt><dd>{a.opt_out_schedule?.name || "None"}</dd>
          <dt>Source</dt><dd>{enumName(Asset_Source, a.source)}</dd>
          <dt>Collection method</dt><dd>{enumName(Asset_GuestCollectionMethod, a.guest_collection_method)}</dd>
          <dt>VMware Tools</dt><dd>{a.use_vmwaretools ? "Used" : "Not used"} ({enumName(Asset_VMwareToolsStatus, a.vmwaretools_status)})</dd>
        </dl>
      )}
      {a && <History assetId={id} />}
    </Page>
  );
}
