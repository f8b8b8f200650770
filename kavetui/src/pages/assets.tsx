// The asset list of the dashboard: pages by token, filter, sort, and the bulk actions.
import { useState } from "preact/hooks";
import * as api from "../api/api";
import { AssetsSortOrder_Column as Column, CredentialsTargetType } from "@gen/schema";
import type { AssetsFilter, ListAssetsRequest } from "@gen/schema";
import { Button, CheckField, Clip, ErrorBox, Link, Loading, TableWrap, TextField, Updating, formatTime, useAction, useLoad, usePoll } from "../ui";
import { awaitsCollection, plural } from "../words";
import { AssetStatus, CredentialsPicker, Empty, NAME_MAX, NONE, SchedulePicker, confirmed, named } from "./common";

const PAGE_SIZE = 25;
const COLUMNS: [string, number][] = [
  ["Name", Column.NAME], ["IP", Column.IP], ["Status", Column.STATUS], ["Errors", Column.ERRORS_COUNT],
  ["Last run", Column.LAST_RUN], ["Credentials", Column.CREDENTIALS_NAME], ["Opt-out schedule", Column.OPT_OUT_SCHEDULE_NAME],
];

export function AssetList() {
  const [freeText, setFreeText] = useState("");
  const [credFilter, setCredFilter] = useState(NONE);
  const [schedFilter, setSchedFilter] = useState(NONE);
  const [hasError, setHasError] = useState(false);
  const [noCreds, setNoCreds] = useState(false);
  const [sort, setSort] = useState<{ column: number; descending: boolean }>({ column: Column.NAME, descending: false });
  const [token, setToken] = useState<string | undefined>(undefined);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [bulkCreds, setBulkCreds] = useState(NONE);
  const [bulkSched, setBulkSched] = useState(NONE);
  const action = useAction();

  const filter: AssetsFilter = {};
  if (freeText.trim()) filter.free_text = freeText.trim();
  if (credFilter) filter.credentials_id = credFilter;
  if (schedFilter) filter.optout_schedule_id = schedFilter;
  if (hasError) filter.has_error = true;
  if (noCreds) filter.has_no_credentials = true;
  const req: ListAssetsRequest = { page_size: PAGE_SIZE, filter, sort_order: sort };
  if (token) req.page_token = token;
  const page = useLoad(() => api.listAssets(req), [JSON.stringify(req)]);
  const items = page.data?.items ?? [];
  // Servers whose first collection is due are watched until it ran.
  const waiting = items.some(awaitsCollection);
  usePoll(waiting, page.poll, 5000);

  // A new filter or order starts again at the first page (a token carries its own query).
  const reset = <T,>(set: (v: T) => void) => (v: T) => { set(v); setToken(undefined); setSelected(new Set()); };
  const toggle = (id: string) => {
    const next = new Set(selected);
    if (next.has(id)) next.delete(id); else next.add(id);
    setSelected(next);
  };
  const allOnPage = items.length > 0 && items.every((a) => selected.has(a.id ?? ""));
  const ids = [...selected];

  const bulk = (fn: () => Promise<unknown>) => action.run(async () => {
    await fn();
    setSelected(new Set());
    page.reload();
  });
  const remove = () => {
    // The selection may hold servers of other pages: those are counted, not named.
    const onPage = items.filter((a) => selected.has(a.id ?? "")).map((a) => a.name ?? "");
    const what = onPage.length === selected.size ? named(onPage, "the server", "servers") : plural(selected.size, "server");
    if (confirmed(`Delete ${what} and what was collected from ${selected.size === 1 ? "it" : "them"}?`)) void bulk(() => api.deleteAssets({ ids }));
  };

  return (
    <section class="panel" aria-label="Assets">
      <div class="toolbar">
        <Link to="/add-machine" class="button button-primary">Add machine</Link>
        <Link to="/enter-ranges" class="button button-text">Enter IP ranges</Link>
        <Button kind="text" icon="refresh" onClick={page.reload}>Refresh</Button>
        <Updating active={waiting} busy={page.refreshing} />
      </div>
      <form class="filters" aria-label="Filter assets" onSubmit={(e) => e.preventDefault()}>
        <TextField label="Search" value={freeText} onValue={reset(setFreeText)} placeholder="Name or IP" maxLength={NAME_MAX} />
        <CredentialsPicker label="Credentials" target={CredentialsTargetType.OS_TARGET} value={credFilter}
          onValue={reset(setCredFilter)} noneText="Any" />
        <SchedulePicker label="Opt-out schedule" value={schedFilter} onValue={reset(setSchedFilter)} noneText="Any" />
        <CheckField label="Has error" checked={hasError} onChecked={reset(setHasError)} />
        <CheckField label="No credentials" checked={noCreds} onChecked={reset(setNoCreds)} />
      </form>
      {selected.size > 0 && (
        <div class="bulk" role="group" aria-label="Selected assets">
          <span>{selected.size} selected</span>
          <Button kind="danger" icon="delete" disabled={action.busy}
            onClick={remove}>Delete</Button>
          <CredentialsPicker label="Set credentials" target={CredentialsTargetType.OS_TARGET} value={bulkCreds} onValue={setBulkCreds} noneText="Choose…" />
          <Button kind="text" disabled={action.busy || !bulkCreds}
            onClick={() => bulk(() => api.updateAssetsCredentials({ asset_ids: ids, credentials: { id: bulkCreds } }))}>Apply credentials</Button>
          <SchedulePicker label="Set opt-out schedule" value={bulkSched} onValue={setBulkSched} noneText="Choose…" />
          <Button kind="text" disabled={action.busy || !bulkSched}
            onClick={() => bulk(() => api.updateAssetsOptOutSchedules({ asset_ids: ids, optout_schedule_id: bulkSched }))}>Apply schedule</Button>
        </div>
      )}
      <ErrorBox error={action.error} onRetry={action.retry} />
      <ErrorBox error={page.error} onRetry={page.reload} />
      {page.loading && !page.data && <Loading what="assets" />}
      <TableWrap>
      <table class="table" aria-label="Asset list">
        <thead>
          <tr>
            <th scope="col">
              <input type="checkbox" aria-label="Select all on this page" checked={allOnPage}
                onChange={() => {
                  const next = new Set(selected);
                  for (const a of items) if (allOnPage) next.delete(a.id ?? ""); else next.add(a.id ?? "");
                  setSelected(next);
                }} />
            </th>
            {COLUMNS.map(([label, col]) => (
              <th scope="col" key={col} aria-sort={sort.column === col ? (sort.descending ? "descending" : "ascending") : "none"}>
                <button type="button" class="sort" onClick={() => reset(setSort)({ column: col, descending: sort.column === col && !sort.descending })}>
                  {label}{sort.column === col ? (sort.descending ? " ▼" : " ▲") : ""}
                </button>
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {items.map((a) => (
            <tr key={a.id} data-asset-id={a.id}>
              <td><input type="checkbox" aria-label={`Select ${a.name ?? ""}`} checked={selected.has(a.id ?? "")} onChange={() => toggle(a.id ?? "")} /></td>
              <td><Link to={`/assets/${encodeURIComponent(a.id ?? "")}`}><Clip text={a.name} /></Link></td>
              <td>{a.ip}</td>
              <td><AssetStatus asset={a} /></td>
              <td>{a.last_collection_result?.errors?.length ?? 0}</td>
              <td>{formatTime(a.last_collection_result?.collection_time)}</td>
              <td class="cell-credentials"><Clip text={a.credentials?.name || "–"} /></td>
              <td><Clip text={a.opt_out_schedule?.name || "–"} /></td>
            </tr>
          ))}
          {page.data && items.length === 0 && (Object.keys(filter).length
            ? <Empty cols={8} text="No asset matches these filters. Clear the search or the filters to see every asset." />
            : <Empty cols={8} text="No assets yet. Add a machine by hand, enter IP ranges to scan, or add a vCenter; add the credentials to log in with first.">
              <Link to="/add-credentials-os" class="button button-text">Add OS credentials</Link>
              <Link to="/add-machine" class="button button-primary">Add machine</Link>
              <Link to="/enter-ranges" class="button button-text">Enter IP ranges</Link>
              <Link to="/add-vcenter" class="button button-text">Add vCenter</Link>
            </Empty>)}
        </tbody>
      </table>
      </TableWrap>
      <nav class="pager" aria-label="Asset pages">
        <span>{page.data ? plural(page.data.total_assets_count ?? 0, "asset") : ""}</span>
        <Button kind="text" disabled={!page.data?.prev_page_token} onClick={() => setToken(page.data?.prev_page_token)}>Previous</Button>
        <Button kind="text" disabled={!page.data?.next_page_token} onClick={() => setToken(page.data?.next_page_token)}>Next</Button>
      </nav>
    </section>
  );
}
