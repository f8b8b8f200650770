// The dashboard: the counts, the tabs and their lists (assets, credentials, vCenters, IP
// ranges, opt-out schedules, reports, settings), each tab a route of its own.
import { useCallback, useState } from "preact/hooks";
import * as api from "../api/api";
import { IPRange_ScanStatus, OverviewResponse_TRVCredentialsStatus as CredStatus, Report_ReportStatus, Report_ReportType } from "@gen/schema";
import type { DaySchedule, OptOutSchedule, Timestamp } from "@gen/schema";
import { Button, Clip, ErrorBox, Form, Link, Loading, Page, SelectField, TableWrap, TextField, Updating, formatTime, required, useAction,
  useForm, useLoad, useOnChanged, usePoll } from "../ui";
import { fileNameOf, plural, vcenterBusy, vcenterHost, vcenterState, vcenterVMs, word } from "../words";
import { AssetList } from "./assets";
import { Empty, NAME_MAX, StateChip, confirmed, credentialsUser, named, targetName } from "./common";
import { Settings } from "./settings";

export const TABS: [string, string][] = [
  ["/assets", "Assets"], ["/credentials", "Credentials"], ["/vcenters", "vCenters"], ["/ip-ranges", "IP ranges"],
  ["/schedules", "Opt-out schedules"], ["/reports", "Reports"], ["/settings", "Settings"],
];

function Count({ label, value, error }: { label: string; value: number | undefined; error?: unknown }) {
  return (
    <div class="count" role="group" aria-label={label}>
      <span class="count-value">{error || value === undefined ? "–" : value.toLocaleString("en-US")}</span>
      <span class="count-label">{label}</span>
    </div>
  );
}

/** The counts at the top: loaded again after every action and every refresh of running work. */
function Counts() {
  const assets = useLoad(() => api.getAssetsStats(), []);
  const creds = useLoad(() => api.getCredentialsStats(), []);
  const vcs = useLoad(() => api.getVCenterStats(), []);
  const overview = useLoad(() => api.overview(), []);
  const reloadAll = useCallback((tick: boolean) => {
    for (const l of [assets, creds, vcs, overview]) (tick ? l.poll : l.reload)();
  }, []);
  useOnChanged(reloadAll);
  const o = overview.data;
  const registered = o?.trv_credentials_status === CredStatus.OK;
  return (
    <section class="counts" aria-label="Summary">
      <div class="count-tiles">
        <Count label="Assets" value={assets.data?.total_assets_count ?? (assets.data && 0)} error={assets.error} />
        <Count label="Assets with errors" value={assets.data?.asset_errors_count ?? (assets.data && 0)} error={assets.error} />
        <Count label="Assets without credentials" value={assets.data?.assets_without_credentials_count ?? (assets.data && 0)} error={assets.error} />
        <Count label="Credentials" value={creds.data?.total_credentials_count ?? (creds.data && 0)} error={creds.error} />
        <Count label="Credentials with errors" value={creds.data?.credentials_errors_count ?? (creds.data && 0)} error={creds.error} />
        <Count label="vCenters" value={vcs.data?.total_vcenter_count ?? (vcs.data && 0)} error={vcs.error} />
        <Count label="vCenters with errors" value={vcs.data?.total_vcenter_errors_count ?? (vcs.data && 0)} error={vcs.error} />
      </div>
      <div class="count-errors">
        <ErrorBox error={assets.error} onRetry={assets.reload} />
        <ErrorBox error={creds.error} onRetry={creds.reload} />
        <ErrorBox error={vcs.error} onRetry={vcs.reload} />
        <ErrorBox error={overview.error} onRetry={overview.reload} />
      </div>
      {o && (
        <p class="version" data-registration={word(CredStatus, o.trv_credentials_status)}>
          <span>Trevanta: {word(CredStatus, o.trv_credentials_status)}</span>
          {!registered && <> · <Link to="/onboarding">Register</Link> to upload what is collected; the local inventory and reports work without it</>}
          <span> · Version {o.kavet_version}</span>
          {o.kavet_upgrade_available && <> · version {o.kavet_latest_version} is available</>}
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
  const items = list.data?.credentials ?? [];
  const remove = () => {
    const chosen = items.filter((c) => sel.selected.has(c.id ?? ""));
    const users = chosen.reduce((n, c) => n + (c.server_count ?? 0), 0);
    const text = `Delete ${named(chosen.map((c) => c.name ?? ""), "credentials", "credentials")}?` +
      (users ? ` ${plural(users, "server")} ${users === 1 ? "uses" : "use"} them and will lose them.` : "");
    if (!confirmed(text)) return;
    void action.run(async () => {
      await api.deleteCredentials({ ids: sel.ids });
      sel.clear();
      list.reload();
    });
  };
  return (
    <section class="panel" aria-label="Credentials">
      <div class="toolbar">
        <Link to="/add-credentials-os" class="button button-primary">Add OS credentials</Link>
        <Link to="/add-credentials-vcenter" class="button button-text">Add vCenter credentials</Link>
        <Button kind="danger" icon="delete" disabled={sel.selected.size === 0 || action.busy} onClick={remove}>Delete</Button>
      </div>
      <ErrorBox error={action.error} onRetry={action.retry} />
      <ErrorBox error={list.error} onRetry={list.reload} />
      {list.loading && !list.data && <Loading what="credentials" />}
      <TableWrap>
        <table class="table" aria-label="Credentials list">
          <thead><tr><th scope="col"><span class="visually-hidden">Select</span></th><th scope="col">Name</th><th scope="col">Type</th>
            <th scope="col">User</th><th scope="col">Servers</th><th scope="col">Errors</th><th scope="col">Created</th></tr></thead>
          <tbody>
            {items.map((c) => (
              <tr key={c.id}>
                <td><SelectBox id={c.id ?? ""} name={c.name ?? ""} sel={sel} /></td>
                <td><Link to={`/credentials/${encodeURIComponent(c.id ?? "")}`} title={c.name}><Clip text={c.name} /></Link></td>
                <td>{targetName(c)}</td>
                <td><Clip text={credentialsUser(c)} /></td>
                <td>{(c.server_count ?? 0).toLocaleString("en-US")}</td>
                <td>{(c.error_count ?? 0).toLocaleString("en-US")}</td>
                <td>{formatTime(c.create_time)}</td>
              </tr>
            ))}
            {list.data && !items.length && (
              <Empty cols={7} text="No credentials yet. Add the user and password (or key) the client logs in to machines with; machines are collected with them.">
                <Link to="/add-credentials-os" class="button button-primary">Add OS credentials</Link>
              </Empty>
            )}
          </tbody>
        </table>
      </TableWrap>
    </section>
  );
}

function VCenterList() {
  const list = useLoad(() => api.listVCenters(), []);
  const sel = useSelection();
  const action = useAction();
  const items = list.data?.vcenters ?? [];
  const busy = items.some(vcenterBusy);
  usePoll(busy, list.poll, 5000);
  const remove = () => {
    const chosen = items.filter((v) => sel.selected.has(v.id ?? "")).map((v) => vcenterHost(v.host));
    if (!confirmed(`Delete ${named(chosen, "the vCenter", "vCenters")}?`)) return;
    void action.run(async () => {
      await api.deleteVCenters({ ids: sel.ids });
      sel.clear();
      list.reload();
    });
  };
  return (
    <section class="panel" aria-label="vCenters">
      <div class="toolbar">
        <Link to="/add-vcenter" class="button button-primary">Add vCenter</Link>
        <Button kind="danger" icon="delete" disabled={sel.selected.size === 0 || action.busy} onClick={remove}>Delete</Button>
        <Updating active={busy} busy={list.refreshing} />
      </div>
      <ErrorBox error={action.error} onRetry={action.retry} />
      <ErrorBox error={list.error} onRetry={list.reload} />
      <TableWrap>
        <table class="table" aria-label="vCenter list">
          <thead><tr><th scope="col"><span class="visually-hidden">Select</span></th><th scope="col">Host</th><th scope="col">Status</th>
            <th scope="col">Credentials</th><th scope="col">VMs</th><th scope="col">Last collection</th></tr></thead>
          <tbody>
            {items.map((v) => {
              const host = vcenterHost(v.host) + (v.inventory_path ? ` ${v.inventory_path}` : "");
              const st = vcenterState(v);
              return (
                <tr key={v.id}>
                  <td><SelectBox id={v.id ?? ""} name={host} sel={sel} /></td>
                  <td><Link to={`/vcenter/${encodeURIComponent(v.id ?? "")}`}><Clip text={host} /></Link></td>
                  <td>
                    <StateChip state={st} />
                    {st.tone === "busy" && (v.total_assets_in_current_job ?? 0) > 0 &&
                      <span class="progress"> {v.assets_collected_in_current_job ?? 0} of {plural(v.total_assets_in_current_job ?? 0, "VM")}</span>}
                  </td>
                  <td><Clip text={v.credentials?.name || "–"} /></td>
                  <td>{vcenterVMs(v)}</td>
                  <td>{formatTime(v.collection_time)}</td>
                </tr>
              );
            })}
            {list.data && !items.length && (
              <Empty cols={6} text="No vCenters. Add one, with its vCenter credentials, to take stock of its virtual machines.">
                <Link to="/add-vcenter" class="button button-primary">Add vCenter</Link>
                <Link to="/add-credentials-vcenter" class="button button-text">Add vCenter credentials</Link>
              </Empty>
            )}
          </tbody>
        </table>
      </TableWrap>
    </section>
  );
}

export function rangeText(r: { range_pair?: { start?: string; end?: string }; list_of_ips?: { ips?: string[] } }): string {
  if (r.range_pair) return `${r.range_pair.start ?? ""} – ${r.range_pair.end ?? ""}`;
  const ips = r.list_of_ips?.ips ?? [];
  return ips.length <= 3 ? ips.join(", ") : `${ips.slice(0, 3).join(", ")} and ${ips.length - 3} more`;
}

export function rangeRunning(r: { scan_status?: number }): boolean {
  return r.scan_status === IPRange_ScanStatus.SCHEDULED || r.scan_status === IPRange_ScanStatus.IN_PROGRESS;
}

function IPRangeList() {
  const list = useLoad(() => api.listIPRanges(), []);
  const sel = useSelection();
  const action = useAction();
  const items = list.data?.ip_ranges ?? [];
  const running = items.some(rangeRunning);
  usePoll(running, list.poll);
  const act = (fn: () => Promise<unknown>) => action.run(async () => {
    await fn();
    sel.clear();
    list.reload();
  });
  const none = sel.selected.size === 0 || action.busy;
  const remove = () => {
    const chosen = items.filter((r) => sel.selected.has(r.id ?? "")).map(rangeText);
    if (confirmed(`Delete ${named(chosen, "the range", "ranges")} and their scan results? The servers found stay.`)) {
      void act(() => api.deleteIPRanges({ ids: sel.ids }));
    }
  };
  return (
    <section class="panel" aria-label="IP ranges">
      <div class="toolbar">
        <Link to="/enter-ranges" class="button button-primary">Enter ranges</Link>
        <Button kind="text" disabled={none} onClick={() => act(() => api.startIPRangesScan({ ids: sel.ids }))}>Start scan</Button>
        <Button kind="text" disabled={none} onClick={() => act(() => api.stopIPRangesScan({ ids: sel.ids }))}>Stop scan</Button>
        <Button kind="danger" icon="delete" disabled={none} onClick={remove}>Delete</Button>
        <Button kind="text" icon="refresh" onClick={list.reload}>Refresh</Button>
        <Updating active={running} busy={list.refreshing} />
      </div>
      <p class="hint">A scan looks for machines that answer at each address and that one of the OS credentials logs in to;
        "Found" counts the servers it created.</p>
      <ErrorBox error={action.error} onRetry={action.retry} />
      <ErrorBox error={list.error} onRetry={list.reload} />
      <TableWrap>
        <table class="table" aria-label="IP range list">
          <thead><tr><th scope="col"><span class="visually-hidden">Select</span></th><th scope="col">Range</th><th scope="col">Addresses</th>
            <th scope="col">Scan</th><th scope="col">Scanned</th><th scope="col" title="Servers created by the scan">Found (servers created)</th></tr></thead>
          <tbody>
            {items.map((r) => (
              <tr key={r.id} data-range-status={r.scan_status ?? 0}>
                <td><SelectBox id={r.id ?? ""} name={rangeText(r)} sel={sel} /></td>
                <td><Link to={`/ip-addresses/${encodeURIComponent(r.id ?? "")}`}><Clip text={rangeText(r)} /></Link></td>
                <td>{(r.size ?? 0).toLocaleString("en-US")}</td>
                <td><StateChip state={{ word: word(IPRange_ScanStatus, r.scan_status), detail: r.error_message || undefined,
                  tone: rangeRunning(r) ? "busy" : r.scan_status === IPRange_ScanStatus.FAILED ? "bad"
                    : r.scan_status === IPRange_ScanStatus.COMPLETED ? "ok" : "neutral" }} /></td>
                <td>{(r.scan_stats?.total_scanned ?? 0).toLocaleString("en-US")} of {(r.size ?? 0).toLocaleString("en-US")}</td>
                <td>{(r.scan_stats?.successful ?? 0).toLocaleString("en-US")}</td>
              </tr>
            ))}
            {list.data && !items.length && (
              <Empty cols={6} text="No IP ranges. Enter the ranges of your network to find the machines in them; add OS credentials first, the scan logs in with them.">
                <Link to="/enter-ranges" class="button button-primary">Enter ranges</Link>
              </Empty>
            )}
          </tbody>
        </table>
      </TableWrap>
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
  const form = useForm({ name: ["Name", /schedule named|name/i] });
  const [name, setName] = useState("");
  const [days, setDays] = useState<boolean[]>(DAYS.map(() => false));
  const [start, setStart] = useState("22");
  const [end, setEnd] = useState("24");
  const [notice, setNotice] = useState("");

  const create = () => form.submit(() => {
    const e = required([["name", "Name", name]]);
    const s = Number(start), n = Number(end);
    if (!start.trim() || !Number.isInteger(s) || s < 0 || s > 23) e.start = "Enter a whole hour from 0 to 23";
    if (!end.trim() || !Number.isInteger(n) || n < 1 || n > 24) e.end = "Enter a whole hour from 1 to 24";
    else if (!e.start && s >= n) e.end = "The end must come after the start";
    if (!days.some(Boolean)) e.days = "Choose at least one day";
    return e;
  }, async () => {
    if ((await api.optOutScheduleNameExists({ name: name.trim() })).exists) {
      form.setErrors({ name: `A schedule named "${name.trim()}" already exists` });
      return;
    }
    const s = Number(start), n = Number(end);
    const day_schedules: DaySchedule[] = days.flatMap((on, day) => on ? [{ day, time_intervals: [{ start_hour: s, end_hour: n }] }] : []);
    await api.createOptOutSchedule({ opt_out_schedule: { name: name.trim(), day_schedules } });
    setName("");
    setNotice(`Created "${name.trim()}"`);
    list.reload();
  });
  const remove = (id: string, label: string) => action.run(async () => {
    const count = (await api.optOutScheduleAssetsCount({ id })).assets_count ?? 0;
    if (!confirmed(`Delete the schedule "${label}"?` + (count ? ` ${plural(count, "server")} ${count === 1 ? "uses" : "use"} it and will be collected at any hour.` : ""))) return;
    await api.deleteOptOutSchedule({ id });
    setNotice(`Deleted "${label}"`);
    list.reload();
  });

  return (
    <section class="panel" aria-label="Opt-out schedules">
      <ErrorBox error={list.error} onRetry={list.reload} />
      <ErrorBox error={action.error} onRetry={action.retry} />
      <TableWrap>
        <table class="table" aria-label="Opt-out schedule list">
          <thead><tr><th scope="col">Name</th><th scope="col">When collection pauses</th><th scope="col"><span class="visually-hidden">Actions</span></th></tr></thead>
          <tbody>
            {(list.data?.opt_out_schedules ?? []).map((s) => (
              <tr key={s.id}>
                <td><Clip text={s.name} /></td>
                <td><Clip text={scheduleText(s)} /></td>
                <td><Button kind="danger" icon="delete" disabled={action.busy} onClick={() => remove(s.id ?? "", s.name ?? "")}>Delete</Button></td>
              </tr>
            ))}
            {list.data && !list.data.opt_out_schedules?.length && (
              <Empty cols={3} text="No opt-out schedules. Create one below to keep collection away from machines at set hours." />
            )}
          </tbody>
        </table>
      </TableWrap>
      {notice && <p role="status">{notice}</p>}
      <h3 class="section">New schedule</h3>
      <Form label="New opt-out schedule" onSubmit={create} error={form.error} onRetry={form.retry}>
        <TextField label="Name" value={name} onValue={form.bind("name", setName)} required maxLength={NAME_MAX} error={form.errors.name} />
        <fieldset class={form.errors.days ? "days field-invalid" : "days"} aria-invalid={form.errors.days ? "true" : undefined}
          aria-describedby={form.errors.days ? "days-error" : undefined}>
          <legend>Days</legend>
          {DAYS.map((d, i) => (
            <label key={d} class="day">
              <input type="checkbox" checked={days[i]} onChange={() => form.bind("days", setDays)(days.map((v, j) => (j === i ? !v : v)))} /> {d}
            </label>
          ))}
          {form.errors.days && <small id="days-error" class="field-error">{form.errors.days}</small>}
        </fieldset>
        <TextField label="From hour" type="number" value={start} onValue={form.bind("start", setStart)} required error={form.errors.start} />
        <TextField label="To hour" type="number" value={end} onValue={form.bind("end", setEnd)} required error={form.errors.end} />
        <div class="form-actions"><button type="submit" class="button button-primary" disabled={form.busy}>Create schedule</button></div>
      </Form>
    </section>
  );
}

const REPORT_TYPES: [string, string][] = [Report_ReportType.HTML, Report_ReportType.SUMMARY_HTML, Report_ReportType.CSV,
  Report_ReportType.JSON, Report_ReportType.XLSX].map((t) => [String(t), word(Report_ReportType, t)]);

/** Later first; equal times keep their order. */
function newerFirst(a: Timestamp | undefined, b: Timestamp | undefined): number {
  return Number(b?.seconds ?? 0) - Number(a?.seconds ?? 0) || (b?.nanos ?? 0) - (a?.nanos ?? 0);
}

function ReportList() {
  const list = useLoad(() => api.listReports(), []);
  const sel = useSelection();
  const action = useAction();
  const form = useForm({ name: ["Name", "Report name", /report name/i] });
  const [name, setName] = useState("");
  const [type, setType] = useState(REPORT_TYPES[0]![0]);
  // The service lists the oldest first: reversed, reports made in the same second stay newest first.
  const items = [...(list.data?.reports ?? [])].reverse().sort((a, b) => newerFirst(a.create_time, b.create_time));
  const processing = items.some((r) => r.report_status === Report_ReportStatus.PROCESSING);
  usePoll(processing, list.poll);
  const create = () => form.submit(() => required([["name", "Report name", name]]), async () => {
    await api.createReport({ report: { report_name: name.trim(), report_type: Number(type) } });
    setName("");
    list.reload();
  });
  const remove = () => {
    const chosen = items.filter((r) => sel.selected.has(r.id ?? "")).map((r) => r.report_name ?? "");
    if (!confirmed(`Delete ${named(chosen, "the report", "reports")} and ${chosen.length === 1 ? "its file" : "their files"}?`)) return;
    void action.run(async () => {
      await api.deleteReports({ report_ids: sel.ids });
      sel.clear();
      list.reload();
    });
  };
  return (
    <section class="panel" aria-label="Reports">
      <Form label="New report" onSubmit={create} error={form.error} onRetry={form.retry}>
        <TextField label="Report name" value={name} onValue={form.bind("name", setName)} required maxLength={NAME_MAX} error={form.errors.name} />
        <SelectField label="Report type" value={type} onValue={setType} options={REPORT_TYPES} />
        <div class="form-actions"><button type="submit" class="button button-primary" disabled={form.busy}>Create report</button></div>
      </Form>
      <div class="toolbar">
        <Button kind="danger" icon="delete" disabled={sel.selected.size === 0 || action.busy} onClick={remove}>Delete</Button>
        <Button kind="text" icon="refresh" onClick={list.reload}>Refresh</Button>
        <Updating active={processing} busy={list.refreshing} />
      </div>
      <ErrorBox error={action.error} onRetry={action.retry} />
      <ErrorBox error={list.error} onRetry={list.reload} />
      <TableWrap>
        <table class="table" aria-label="Report list">
          <thead><tr><th scope="col"><span class="visually-hidden">Select</span></th><th scope="col">Name</th><th scope="col">Type</th>
            <th scope="col">Status</th><th scope="col">Created</th><th scope="col">Download</th></tr></thead>
          <tbody>
            {items.map((r) => {
              const file = fileNameOf(r.download_link);
              const st = r.report_status ?? 0;
              return (
                <tr key={r.id} data-report-status={word(Report_ReportStatus, st)}>
                  <td><SelectBox id={r.id ?? ""} name={r.report_name ?? ""} sel={sel} /></td>
                  <td><Clip text={r.report_name} /></td>
                  <td>{word(Report_ReportType, r.report_type)}</td>
                  <td><StateChip state={{ word: word(Report_ReportStatus, st), detail: r.report_creation_error || undefined,
                    tone: st === Report_ReportStatus.COMPLETED ? "ok" : st === Report_ReportStatus.FAILED ? "bad"
                      : st === Report_ReportStatus.PROCESSING ? "busy" : "neutral" }} /></td>
                  <td>{formatTime(r.create_time)}</td>
                  <td>{r.download_link && st === Report_ReportStatus.COMPLETED
                    ? <a href={downloadHref(r.download_link)} download={file} title={file}>Download</a>
                    : st === Report_ReportStatus.COMPLETED ? "File removed" : "–"}</td>
                </tr>
              );
            })}
            {list.data && !items.length && <Empty cols={6} text="No reports yet. Name a report above, choose its type and create it." />}
          </tbody>
        </table>
      </TableWrap>
    </section>
  );
}

/** Report files are served below /files/ only. */
export function downloadHref(link: string): string {
  const name = link.replace(/^\/?(files\/)?/, "");
  return "/files/" + name.split("/").map(encodeURIComponent).join("/");
}
