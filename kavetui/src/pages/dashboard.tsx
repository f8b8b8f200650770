// The dashboard: the counts, the tabs and their lists (assets, credentials, vCenters, IP
// ranges, opt-out schedules, reports, settings), each tab a route of its own.
import { useState } from "preact/hooks";
import * as api from "../api/api";
import { IPRange_ScanStatus, Report_ReportStatus, Report_ReportType, VCenter_Status } from "@gen/schema";
import type { DaySchedule, OptOutSchedule } from "@gen/schema";
import { Button, ErrorBox, Form, Link, Loading, Page, SelectField, TextField, enumName, formatTime, missing, useAction, useLoad } from "../ui";
import { AssetList } from "./assets";
import { confirmed, credentialsUser, targetName } from "./common";
import { Settings } from "./settings";

export const TABS: [string, string][] = [
  ["/assets", "Assets"], ["/credentials", "Credentials"], ["/vcenters", "vCenters"], ["/ip-ranges", "IP ranges"],
  ["/schedules", "Opt-out schedules"], ["/reports", "Reports"], ["/settings", "Settings"],
];

function Count({ label, value, error }: { label: string; value: number | undefined; error?: unknown }) {
  return (
    <div class="count" role="group" aria-label={label}>
      <span class="count-value">{error ? "–" : value ?? 0}</span>
      <span class="count-label">{label}</span>
    </div>
  );
}

function Counts() {
  const assets = useLoad(() => api.getAssetsStats(), []);
  const creds = useLoad(() => api.getCredentialsStats(), []);
  const vcs = useLoad(() => api.getVCenterStats(), []);
  const overview = useLoad(() => api.overview(), []);
  return (
    <section class="counts" aria-label="Summary">
      <Count label="Assets" value={assets.data?.total_assets_count} error={assets.error} />
      <Count label="Assets with errors" value={assets.data?.asset_errors_count} error={assets.error} />
      <Count label="Assets without credentials" value={assets.data?.assets_without_credentials_count} error={assets.error} />
      <Count label="Credentials" value={creds.data?.total_credentials_count} error={creds.error} />
      <Count label="Credentials with errors" value={creds.data?.credentials_errors_count} error={creds.error} />
      <Count label="vCenters" value={vcs.data?.total_vcenter_count} error={vcs.error} />
      <Count label="vCenters with errors" value={vcs.data?.total_vcenter_errors_count} error={vcs.error} />
      <div class="count-errors">
        <ErrorBox error={assets.error} onRetry={assets.reload} />
        <ErrorBox error={creds.error} onRetry={creds.reload} />
        <ErrorBox error={vcs.error} onRetry={vcs.reload} />
        <ErrorBox error={overview.error} onRetry={overview.reload} />
      </div>
      {overview.data && (
        <p class="version">
          Version {overview.data.kavet_version}
          {overview.data.kavet_upgrade_available && <> · version {overview.data.kavet_latest_version} is available</>}
        </p>
      )}
    </section>
  );
}

export function Dashboard({ path }: { path: string }) {
  const tab = TABS.find(([p]) => path === p || path.startsWith(p + "/"))?.[0] ?? "/assets";
  return (
    <Page title="Dashboard">
      <Counts />
      <nav class="tabs" aria-label="Dashboard sections">
        {TABS.map(([p, label]) => (
          <Link key={p} to={p} class={p === tab ? "tab tab-active" : "tab"}>{label}</Link>
        ))}
      </nav>
      {tab === "/assets" && <AssetList />}
      {tab === "/credentials" && <CredentialsList />}
      {tab === "/vcenters" && <VCenterList />}
      {tab === "/ip-ranges" && <IPRangeList />}
      {tab === "/schedules" && <ScheduleList />}
      {tab === "/reports" && <ReportList />}
      {tab === "/settings" && <Settings path={path} />}
    </Page>
  );
}

function useSelection() {
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const toggle = (id: string) => {
    const next = new Set(selected);
    if (next.has(id)) next.delete(id); else next.add(id);
    setSelected(next);
  };
  return { selected, toggle, clear: () => setSelected(new Set()), ids: [...selected] };
}

function SelectBox({ id, name, sel }: { id: string; name: string; sel: ReturnType<typeof useSelection> }) {
  return <input type="checkbox" aria-label={`Select ${name}`} checked={sel.selected.has(id)} onChange={() => sel.toggle(id)} />;
}

function CredentialsList() {
  const list = useLoad(() => api.listCredentials(), []);
  const sel = useSelection();
  const action = useAction();
  return (
    <section class="panel" aria-label="Credentials">
      <div class="toolbar">
        <Link to="/add-credentials-os" class="button button-primary">Add OS credentials</Link>
        <Link to="/add-credentials-vcenter" class="button button-text">Add vCenter credentials</Link>
        <Button kind="danger" icon="delete" disabled={sel.selected.size === 0 || action.busy}
          onClick={() => confirmed(`Delete ${sel.selected.size} credentials?`) && action.run(async () => {
            await api.deleteCredentials({ ids: sel.ids });
            sel.clear();
            list.reload();
          })}>Delete</Button>
      </div>
      <ErrorBox error={action.error} onRetry={action.retry} />
      <ErrorBox error={list.error} onRetry={list.reload} />
      {list.loading && !list.data && <Loading what="credentials" />}
      <table class="table" aria-label="Credentials list">
        <thead><tr><th scope="col"><span class="visually-hidden">Select</span></th><th scope="col">Name</th><th scope="col">Type</th>
          <th scope="col">User</th><th scope="col">Assets</th><th scope="col">Errors</th><th scope="col">Created</th></tr></thead>
        <tbody>
          {(list.data?.credentials ?? []).map((c) => (
            <tr key={c.id}>
              <td><SelectBox id={c.id ?? ""} name={c.name ?? ""} sel={sel} /></td>
              <td><Link to={`/credentials/${encodeURIComponent(c.id ?? "")}`}>{c.name}</Link></td>
              <td>{targetName(c)}</td>
              <td>{credentialsUser(c)}</td>
              <td>{c.server_count ?? 0}</td>
              <td>{c.error_count ?? 0}</td>
              <td>{formatTime(c.create_time)}</td>
            </tr>
          ))}
          {list.data && !list.data.credentials?.length && <tr><td colSpan={7} class="empty">No credentials</td></tr>}
        </tbody>
      </table>
    </section>
  );
}

function VCenterList() {
  const list = useLoad(() => api.listVCenters(), []);
  const sel = useSelection();
  const action = useAction();
  return (
    <section class="panel" aria-label="vCenters">
      <div class="toolbar">
        <Link to="/add-vcenter" class="button button-primary">Add vCenter</Link>
        <Button kind="danger" icon="delete" disabled={sel.selected.size === 0 || action.busy}
          onClick={() => confirmed(`Delete ${sel.selected.size} vCenter(s)?`) && action.run(async () => {
            await api.deleteVCenters({ ids: sel.ids });
            sel.clear();
            list.reload();
          })}>Delete</Button>
      </div>
      <ErrorBox error={action.error} onRetry={action.retry} />
      <ErrorBox error={list.error} onRetry={list.reload} />
      <table class="table" aria-label="vCenter list">
        <thead><tr><th scope="col"><span class="visually-hidden">Select</span></th><th scope="col">Host</th><th scope="col">Status</th>
          <th scope="col">Credentials</th><th scope="col">VMs</th><th scope="col">Last collection</th></tr></thead>
        <tbody>
          {(list.data?.vcenters ?? []).map((v) => (
            <tr key={v.id}>
              <td><SelectBox id={v.id ?? ""} name={v.host ?? ""} sel={sel} /></td>
              <td><Link to={`/vcenter/${encodeURIComponent(v.id ?? "")}`}>{v.host}{v.inventory_path ? ` ${v.inventory_path}` : ""}</Link></td>
              <td>{enumName(VCenter_Status, v.status)}{v.error?.message ? `: ${v.error.message}` : ""}</td>
              <td>{v.credentials?.name ?? "–"}</td>
              <td>{v.total_vm_scanned ?? 0}</td>
              <td>{formatTime(v.collection_time)}</td>
            </tr>
          ))}
          {list.data && !list.data.vcenters?.length && <tr><td colSpan={6} class="empty">No vCenters</td></tr>}
        </tbody>
      </table>
    </section>
  );
}

export function rangeText(r: { range_pair?: { start?: string; end?: string }; list_of_ips?: { ips?: string[] } }): string {
  if (r.range_pair) return `${r.range_pair.start ?? ""} – ${r.range_pair.end ?? ""}`;
  const ips = r.list_of_ips?.ips ?? [];
  return ips.length <= 3 ? ips.join(", ") : `${ips.slice(0, 3).join(", ")} and ${ips.length - 3} more`;
}

function IPRangeList() {
  const list = useLoad(() => api.listIPRanges(), []);
  const sel = useSelection();
  const action = useAction();
  const act = (fn: () => Promise<unknown>) => action.run(async () => {
    await fn();
    sel.clear();
    list.reload();
  });
  const none = sel.selected.size === 0 || action.busy;
  return (
    <section class="panel" aria-label="IP ranges">
      <div class="toolbar">
        <Link to="/enter-ranges" class="button button-primary">Enter ranges</Link>
        <Button kind="text" disabled={none} onClick={() => act(() => api.startIPRangesScan({ ids: sel.ids }))}>Start scan</Button>
        <Button kind="text" disabled={none} onClick={() => act(() => api.stopIPRangesScan({ ids: sel.ids }))}>Stop scan</Button>
        <Button kind="danger" icon="delete" disabled={none}
          onClick={() => confirmed(`Delete ${sel.selected.size} range(s)?`) && act(() => api.deleteIPRanges({ ids: sel.ids }))}>Delete</Button>
        <Button kind="text" icon="refresh" onClick={list.reload}>Refresh</Button>
      </div>
      <ErrorBox error={action.error} onRetry={action.retry} />
      <ErrorBox error={list.error} onRetry={list.reload} />
      <table class="table" aria-label="IP range list">
        <thead><tr><th scope="col"><span class="visually-hidden">Select</span></th><th scope="col">Range</th><th scope="col">Addresses</th>
          <th scope="col">Scan</th><th scope="col">Scanned</th><th scope="col">Found</th></tr></thead>
        <tbody>
          {(list.data?.ip_ranges ?? []).map((r) => (
            <tr key={r.id}>
              <td><SelectBox id={r.id ?? ""} name={rangeText(r)} sel={sel} /></td>
              <td><Link to={`/ip-addresses/${encodeURIComponent(r.id ?? "")}`}>{rangeText(r)}</Link></td>
              <td>{r.size ?? 0}</td>
              <td>{enumName(IPRange_ScanStatus, r.scan_status)}{r.error_message ? `: ${r.error_message}` : ""}</td>
              <td>{r.scan_stats?.total_scanned ?? 0}</td>
              <td>{r.scan_stats?.successful ?? 0}</td>
            </tr>
          ))}
          {list.data && !list.data.ip_ranges?.length && <tr><td colSpan={6} class="empty">No IP ranges</td></tr>}
        </tbody>
      </table>
    </section>
  );
}

const DAYS = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"];

function scheduleText(s: OptOutSchedule): string {
  return (s.day_schedules ?? []).map((d) => `${DAYS[d.day ?? 0]} ${(d.time_intervals ?? [])
    .map((t) => `${t.start_hour ?? 0}–${t.end_hour ?? 0}`).join(", ")}`).join("; ");
}

function ScheduleList() {
  const list = useLoad(() => api.listOptOutSchedules(), []);
  const action = useAction();
  const [name, setName] = useState("");
  const [days, setDays] = useState<boolean[]>(DAYS.map(() => false));
  const [start, setStart] = useState("22");
  const [end, setEnd] = useState("24");
  const [notice, setNotice] = useState("");

  const create = () => action.run(async () => {
    const miss = missing([["Name", name]]);
    if (miss) throw new Error(miss);
    const s = Number(start), e = Number(end);
    if (!Number.isInteger(s) || !Number.isInteger(e) || s < 0 || e > 24 || s >= e) throw new Error("The hours must run from a start to a later end between 0 and 24");
    if (!days.some(Boolean)) throw new Error("Choose at least one day");
    if ((await api.optOutScheduleNameExists({ name: name.trim() })).exists) throw new Error(`A schedule named "${name.trim()}" already exists`);
    const day_schedules: DaySchedule[] = days.flatMap((on, day) => on ? [{ day, time_intervals: [{ start_hour: s, end_hour: e }] }] : []);
    await api.createOptOutSchedule({ opt_out_schedule: { name: name.trim(), day_schedules } });
    setName("");
    list.reload();
  });
  const remove = (id: string, label: string) => action.run(async () => {
    const count = (await api.optOutScheduleAssetsCount({ id })).assets_count ?? 0;
    if (!confirmed(`Delete the schedule "${label}"? ${count} asset(s) use it.`)) return;
    await api.deleteOptOutSchedule({ id });
    setNotice(`Deleted "${label}"`);
    list.reload();
  });

  return (
    <section class="panel" aria-label="Opt-out schedules">
      <ErrorBox error={list.error} onRetry={list.reload} />
      <table class="table" aria-label="Opt-out schedule list">
        <thead><tr><th scope="col">Name</th><th scope="col">When collection pauses</th><th scope="col"><span class="visually-hidden">Actions</span></th></tr></thead>
        <tbody>
          {(list.data?.opt_out_schedules ?? []).map((s) => (
            <tr key={s.id}>
              <td>{s.name}</td>
              <td>{scheduleText(s)}</td>
              <td><Button kind="danger" icon="delete" disabled={action.busy} onClick={() => remove(s.id ?? "", s.name ?? "")}>Delete</Button></td>
            </tr>
          ))}
          {list.data && !list.data.opt_out_schedules?.length && <tr><td colSpan={3} class="empty">No schedules</td></tr>}
        </tbody>
      </table>
      {notice && <p role="status">{notice}</p>}
      <h3 class="section">New schedule</h3>
      <Form label="New opt-out schedule" onSubmit={create}>
        <TextField label="Name" value={name} onValue={setName} required />
        <fieldset class="days">
          <legend>Days</legend>
          {DAYS.map((d, i) => (
            <label key={d} class="day">
              <input type="checkbox" checked={days[i]} onChange={() => setDays(days.map((v, j) => (j === i ? !v : v)))} /> {d}
            </label>
          ))}
        </fieldset>
        <TextField label="From hour" type="number" value={start} onValue={setStart} required />
        <TextField label="To hour" type="number" value={end} onValue={setEnd} required />
        <ErrorBox error={action.error} onRetry={action.retry} />
        <div class="form-actions"><button type="submit" class="button button-primary" disabled={action.busy}>Create schedule</button></div>
      </Form>
    </section>
  );
}

const REPORT_TYPES: [string, string][] = [
  [String(Report_ReportType.HTML), "HTML"], [String(Report_ReportType.SUMMARY_HTML), "Summary HTML"],
  [String(Report_ReportType.CSV), "CSV"], [String(Report_ReportType.JSON), "JSON"], [String(Report_ReportType.XLSX), "XLSX"],
];

function ReportList() {
  const list = useLoad(() => api.listReports(), []);
  const sel = useSelection();
  const action = useAction();
  const [name, setName] = useState("");
  const [type, setType] = useState(REPORT_TYPES[0]![0]);
  const create = () => action.run(async () => {
    await api.createReport({ report: { report_name: name.trim(), report_type: Number(type) } });
    setName("");
    list.reload();
  });
  return (
    <section class="panel" aria-label="Reports">
      <Form label="New report" onSubmit={create}>
        <TextField label="Report name" value={name} onValue={setName} />
        <SelectField label="Report type" value={type} onValue={setType} options={REPORT_TYPES} />
        <div class="form-actions"><button type="submit" class="button button-primary" disabled={action.busy}>Create report</button></div>
      </Form>
      <div class="toolbar">
        <Button kind="danger" icon="delete" disabled={sel.selected.size === 0 || action.busy}
          onClick={() => confirmed(`Delete ${sel.selected.size} report(s)?`) && action.run(async () => {
            await api.deleteReports({ report_ids: sel.ids });
            sel.clear();
            list.reload();
          })}>Delete</Button>
        <Button kind="text" icon="refresh" onClick={list.reload}>Refresh</Button>
      </div>
      <ErrorBox error={action.error} onRetry={action.retry} />
      <ErrorBox error={list.error} onRetry={list.reload} />
      <table class="table" aria-label="Report list">
        <thead><tr><th scope="col"><span class="visually-hidden">Select</span></th><th scope="col">Name</th><th scope="col">Type</th>
          <th scope="col">Status</th><th scope="col">Created</th><th scope="col">Download</th></tr></thead>
        <tbody>
          {(list.data?.reports ?? []).map((r) => (
            <tr key={r.id}>
              <td><SelectBox id={r.id ?? ""} name={r.report_name ?? ""} sel={sel} /></td>
              <td>{r.report_name}</td>
              <td>{enumName(Report_ReportType, r.report_type)}</td>
              <td>{enumName(Report_ReportStatus, r.report_status)}{r.report_creation_error ? `: ${r.report_creation_error}` : ""}</td>
              <td>{formatTime(r.create_time)}</td>
              <td>{r.download_link && r.report_status === Report_ReportStatus.COMPLETED
                ? <a href={downloadHref(r.download_link)} download>Download</a> : "–"}</td>
            </tr>
          ))}
          {list.data && !list.data.reports?.length && <tr><td colSpan={6} class="empty">No reports</td></tr>}
        </tbody>
      </table>
    </section>
  );
}

/** Report files are served below /files/ only. */
export function downloadHref(link: string): string {
  const name = link.replace(/^\/?(files\/)?/, "");
  return "/files/" + name.split("/").map(encodeURIComponent).join("/");
}
