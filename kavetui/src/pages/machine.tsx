// Adding and editing a machine by hand, and a machine's details page with its collection
// history per collection type.
import { useEffect, useState } from "preact/hooks";
import * as api from "../api/api";
import { Asset_GuestCollectionMethod, Asset_Source, Asset_Type, Asset_VMwareToolsStatus, CollectionsScanReportsFilter_CollectionType as CollType,
  CollectionsScanReport_SendStatus as Send, CredentialsTargetType } from "@gen/schema";
import type { Asset, CollectionsScanReport } from "@gen/schema";
import { Button, CheckField, ErrorBox, Form, Link, Loading, Page, SelectField, TableWrap, TextField, Updating, formatTime, isMissing, required,
  useAction, useForm, useLoad, usePoll } from "../ui";
import { navigate } from "../router";
import { assetState, awaitsCollection, plural, word } from "../words";
import { AssetStatus, CredentialsPicker, NAME_MAX, NONE, SchedulePicker, StateChip, confirmed } from "./common";

const TYPES: [string, string][] = [[String(Asset_Type.LINUX), "Linux"], [String(Asset_Type.WINDOWS), "Windows"]];

const MACHINE_FIELDS = { name: ["Name"], ip: ["IP", /IPv4/], creds: ["Credentials ID", /credentials/i], sched: [/schedule/i],
  vmtools: [/VMware Tools/] };

export function MachineForm({ id }: { id?: string }) {
  const existing = useLoad(() => (id ? api.getAsset({ id }) : Promise.resolve(undefined)), [id]);
  const [name, setName] = useState("");
  const [ip, setIp] = useState("");
  const [type, setType] = useState(String(Asset_Type.LINUX));
  const [creds, setCreds] = useState(NONE);
  const [sched, setSched] = useState(NONE);
  const [vmtools, setVmtools] = useState(false);
  const [testResult, setTestResult] = useState<{ ok: boolean; text: string } | null>(null);
  const save = useForm(MACHINE_FIELDS);
  const test = useForm(MACHINE_FIELDS);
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
  const onSave = () => save.submit(() => required([["name", "Name", name], ["ip", "IP", ip]]), async () => {
    if (ip.trim() !== (existing.data?.ip ?? "") && (await api.assetIPExists({ ip: ip.trim() })).exists) {
      save.setErrors({ ip: `A machine with the IP ${ip.trim()} already exists` });
      return;
    }
    if (id) {
      await api.updateAsset({ asset: asset() });
      navigate(`/assets/${encodeURIComponent(id)}`);
    } else {
      await api.createAsset({ asset: asset() });
      navigate("/assets");
    }
  });
  // Through VMware Tools the machine is reached by its vCenter, not by its address.
  const onTest = () => test.submit(() => {
    setTestResult(null);
    return required(vmtools ? [["creds", "Credentials", creds]] : [["ip", "IP", ip], ["creds", "Credentials", creds]]);
  }, async () => {
    const r = await api.testAssetCredentials({ asset: asset() });
    setTestResult(r.successful ? { ok: true, text: "Credentials test succeeded" }
      : { ok: false, text: `Credentials test failed: ${r.error_message ?? ""}` });
  });
  const err = (k: string) => save.errors[k] ?? test.errors[k];
  const bind = <T,>(k: string, set: (v: T) => void) => save.bind(k, test.bind(k, set));

  const title = id ? "Edit machine" : "Add machine";
  if (id && isMissing(existing.error)) {
    return <Page title={title} back="/assets"><ErrorBox error={existing.error} /></Page>;
  }
  return (
    <Page title={title} back={id ? `/assets/${encodeURIComponent(id)}` : "/assets"}>
      <ErrorBox error={existing.error} onRetry={existing.reload} />
      {id && existing.loading && <Loading what="the machine" />}
      <Form label={title} onSubmit={onSave} error={save.error} onRetry={save.retry}>
        <TextField label="Name" value={name} onValue={bind("name", setName)} required maxLength={NAME_MAX} error={err("name")} />
        <TextField label="IP" value={ip} onValue={bind("ip", setIp)} required placeholder="10.0.0.1" maxLength={45} error={err("ip")}
          hint="An IPv4 address" />
        <SelectField label="Operating system" value={type} onValue={setType} options={TYPES} />
        <CredentialsPicker label="Credentials" target={CredentialsTargetType.OS_TARGET} value={creds} onValue={bind("creds", setCreds)}
          error={err("creds")} hint="Without credentials the machine is listed but not collected" />
        <SchedulePicker label="Opt-out schedule" value={sched} onValue={setSched} />
        <CheckField label="Collect through VMware Tools" checked={vmtools} onChecked={bind("vmtools", setVmtools)} />
        {err("vmtools") && <p class="field-error" role="alert">{err("vmtools")}</p>}
        <div class="form-actions">
          <Button kind="text" icon="key" disabled={test.busy} onClick={onTest}>{test.busy ? "Testing…" : "Test credentials"}</Button>
        </div>
        {testResult && (
          <p class={testResult.ok ? "result result-ok" : "result result-bad"} role="status" data-test-result={testResult.ok ? "ok" : "failed"}>
            {testResult.text}
          </p>
        )}
        <ErrorBox error={test.error} onRetry={test.retry} />
        <div class="form-actions">
          <Link to="/assets" class="button button-text">Cancel</Link>
          <button type="submit" class="button button-primary" disabled={save.busy}>Save</button>
        </div>
      </Form>
    </Page>
  );
}

function sendState(r: CollectionsScanReport) {
  const st = r.send_status ?? Send.UNSPECIFIED;
  return { word: word(Send, st), detail: r.send_error || undefined,
    tone: st === Send.SUCCESS ? "ok" as const : st === Send.ERROR ? "bad" as const : st === Send.PENDING || st === Send.PROCESSING ? "busy" as const : "neutral" as const };
}

/** The data behind a toggle, in a bounded block, with the raw JSON to download. */
function CollectedData({ report, type }: { report: CollectionsScanReport; type: string }) {
  const [open, setOpen] = useState(false);
  const [href, setHref] = useState("");
  const raw = report.collected_data ?? "";
  useEffect(() => {
    if (!open) return;
    const url = URL.createObjectURL(new Blob([raw], { type: "application/json" }));
    setHref(url);
    return () => URL.revokeObjectURL(url);
  }, [open, raw]);
  let shown = raw;
  if (open) {
    try {
      shown = JSON.stringify(JSON.parse(raw), null, 2);
    } catch {
      // not JSON: shown as it is
    }
  }
  const id = `data-${report.id ?? ""}`;
  const file = `${type.toLowerCase()}-${(report.id ?? "collection").replace(/[^A-Za-z0-9_-]/g, "_")}.json`;
  return (
    <div class="collected">
      <div class="collected-actions">
        <Button kind="text" aria-expanded={open ? "true" : "false"} aria-controls={id} onClick={() => setOpen(!open)}>
          {open ? "Hide data" : "Show data"}
        </Button>
        <span class="hint">{plural(new TextEncoder().encode(raw).length, "byte")}</span>
        {open && href && <a href={href} download={file}>Download the JSON</a>}
      </div>
      {open && <pre id={id} class="collected-data" tabIndex={0}>{shown}</pre>}
    </div>
  );
}

const COLL_TYPES: [number, string][] = [CollType.INVENTORY, CollType.GUEST, CollType.PERFORMANCE, CollType.NETWORK]
  .map((t) => [t, word(CollType, t)]);

function History({ assetId, watch }: { assetId: string; watch: number }) {
  const [type, setType] = useState(CollType.GUEST as number);
  const list = useLoad(() => api.listCollectionsScanReports({ asset_id: assetId, filter: { type } }), [assetId, type]);
  const items = list.data?.scan_reports ?? [];
  useEffect(() => {
    if (watch) list.reload();
  }, [watch]);
  const typeName = word(CollType, type);
  return (
    <section class="panel" aria-label="Collection history">
      <h3 class="section">Collection history</h3>
      <p class="hint">The last three successful collections of each type, newest first, with whether their data was sent to Trevanta.</p>
      <div class="tabs" role="tablist" aria-label="Collection types">
        {COLL_TYPES.map(([t, label]) => (
          <button key={t} type="button" role="tab" aria-selected={t === type} class={t === type ? "tab tab-active" : "tab"}
            onClick={() => setType(t)}>{label}</button>
        ))}
      </div>
      <ErrorBox error={list.error} onRetry={list.reload} />
      {list.loading && !list.data && <Loading what="the collections" />}
      <TableWrap>
        <table class="table" aria-label="Collections">
          <thead><tr><th scope="col">Collected</th><th scope="col">Type</th><th scope="col">Outcome</th><th scope="col">Sent to Trevanta</th>
            <th scope="col">Data</th></tr></thead>
          <tbody>
            {items.map((r) => (
              <tr key={r.id} data-collection-id={r.id}>
                <td>{formatTime(r.start_time)}</td>
                <td>{typeName}</td>
                <td><span class="chip chip-ok">Collected</span></td>
                <td><StateChip state={sendState(r)} /></td>
                <td><CollectedData report={r} type={typeName} /></td>
              </tr>
            ))}
            {list.data && !items.length && (
              <tr><td colSpan={5} class="empty">{`No ${typeName.toLowerCase()} collection yet.`}</td></tr>
            )}
          </tbody>
        </table>
      </TableWrap>
    </section>
  );
}

export function AssetDetails({ id }: { id: string }) {
  const asset = useLoad(() => api.getAsset({ id }), [id]);
  const action = useAction();
  const a = asset.data;
  const r = a?.last_collection_result;
  const waiting = !!a && awaitsCollection(a);
  usePoll(waiting, asset.poll, 5000);
  // The history follows the machine's last collection time.
  const watch = Number(r?.collection_time?.seconds ?? 0);
  if (isMissing(asset.error)) return <Page title="Machine" back="/assets"><ErrorBox error={asset.error} /></Page>;
  return (
    <Page title={a?.name || "Machine"} back="/assets" actions={a && (
      <>
        <Updating active={waiting} busy={asset.refreshing} />
        <Link to={`/edit-machine/${encodeURIComponent(id)}`} class="button button-text">Edit</Link>
        <Button kind="danger" icon="delete" disabled={action.busy} onClick={() => confirmed(`Delete the server "${a.name ?? ""}" and what was collected from it?`) && action.run(async () => {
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
          <dt>Operating system</dt><dd>{word(Asset_Type, a.type)}</dd>
          <dt>Status</dt><dd><AssetStatus asset={a} full /></dd>
          <dt>Last run</dt><dd>{formatTime(r?.collection_time)}</dd>
          <dt>Errors</dt><dd>{r?.errors?.length ? <ul>{r.errors.map((e, i) => <li key={i}>{e.message || "The collection failed"}</li>)}</ul> : "None"}</dd>
          <dt>Credentials</dt><dd>{a.credentials?.id ? <Link to={`/credentials/${encodeURIComponent(a.credentials.id)}`}>{a.credentials.name || a.credentials.id}</Link>
            : <>None · <Link to={`/edit-machine/${encodeURIComponent(id)}`}>choose credentials</Link> to collect it</>}</dd>
          <dt>Opt-out schedule</dt><dd>{a.opt_out_schedule?.name || "None"}</dd>
          <dt>Source</dt><dd>{word(Asset_Source, a.source)}</dd>
          <dt>Collection method</dt><dd>{word(Asset_GuestCollectionMethod, a.guest_collection_method)}</dd>
          <dt>VMware Tools</dt><dd>{a.use_vmwaretools ? "Used" : "Not used"} ({word(Asset_VMwareToolsStatus, a.vmwaretools_status)})</dd>
        </dl>
      )}
      {a && assetState(a).word === "Not collected yet" && <p class="hint">Nothing has been collected from this machine yet; its first collection runs on the next round of the schedule.</p>}
      {a && <History assetId={id} watch={watch} />}
    </Page>
  );
}
