// IP ranges: typed ranges and the two CSV uploads, and the scan results of one range.
import { useState } from "preact/hooks";
import * as api from "../api/api";
import { IPRange_ScanStatus, RangeScanResult_ScanResult, RangeScanResult_ValidationFailureReason } from "@gen/schema";
import { Button, ErrorBox, FileField, Form, Loading, Page, TableWrap, TextField, Updating, formatTime, isMissing, useAction, useForm, useLoad,
  usePoll } from "../ui";
import type { FieldErrors } from "../ui";
import { navigate } from "../router";
import { CONFIRM_ABOVE, parseRanges, plural, word } from "../words";
import { confirmed } from "./common";
import { rangeRunning, rangeText } from "./dashboard";

/** What the typed lines hold, said before they are sent. */
export function rangeSummary(count: number, ranges: number, ips: number): string {
  const what = ranges ? plural(ranges, "range") : plural(ips, "single address", "single addresses");
  return `${what}, ${plural(count, "address", "addresses")} in all; the scan of new ranges starts as soon as they are added.`;
}

export function EnterRanges() {
  const [text, setText] = useState("");
  const [notice, setNotice] = useState("");
  const typed = useForm({ text: [/range|address|IPv4/i] });
  const upload = useAction();
  const parsed = parseRanges(text);
  const submit = () => typed.submit((): FieldErrors => (parsed.problems.length ? { text: parsed.problems.join("; ") } : {}), async () => {
    if (parsed.count > CONFIRM_ABOVE &&
      !confirmed(`Scan ${plural(parsed.count, "address", "addresses")}? The scan starts at once and may take a while.`)) return;
    await api.createIPRanges(parsed.ranges.length ? { ip_ranges: { range_pairs: parsed.ranges } } : { list_of_ips: { ips: parsed.ips } });
    navigate("/ip-ranges");
  });
  const ready = text.trim() && !parsed.problems.length;
  return (
    <Page title="Enter IP ranges" back="/ip-ranges">
      <Form label="Typed ranges" onSubmit={submit} error={typed.error} onRetry={typed.retry}>
        <TextField label="Ranges or addresses, one a line" value={text} onValue={typed.bind("text", setText)} multiline={8}
          placeholder={"10.0.0.1-10.0.0.254\nor single addresses: 10.0.1.5"} error={typed.errors.text} maxLength={200000}
          hint={ready ? rangeSummary(parsed.count, parsed.ranges.length, parsed.ips.length)
            : "A range as start-end or start,end, or single addresses; a range holds at most 65,536 addresses."} />
        <div class="form-actions"><button type="submit" class="button button-primary" disabled={typed.busy}>Add and scan</button></div>
      </Form>
      <section class="panel" aria-label="Upload files">
        <h3 class="section">Upload a file</h3>
        <p class="hint">The ranges and addresses of a file are scanned as soon as they are added.</p>
        <FileField label="IP ranges file (CSV)" accept=".csv,text/csv" onError={upload.setError}
          onFile={(name, file) => upload.run(async () => {
            setNotice("");
            await api.uploadIPRangesFile({ file });
            setNotice(`${name} added`);
          })} />
        <p><a href="/assets/IpRangesTemplate.csv" download>Download the IP ranges template</a></p>
        <FileField label="IP addresses file (CSV)" accept=".csv,text/csv" onError={upload.setError}
          onFile={(name, file) => upload.run(async () => {
            setNotice("");
            await api.uploadIPAddressesFile({ file });
            setNotice(`${name} added`);
          })} />
        <p><a href="/assets/IpAddressesTemplate.csv" download>Download the IP addresses template</a></p>
        {upload.busy && <Loading what="the file" />}
        {notice && <p role="status">{notice}</p>}
        <ErrorBox error={upload.error} onRetry={upload.retry} />
        {notice && <Button onClick={() => navigate("/ip-ranges")}>Show the ranges</Button>}
      </section>
    </Page>
  );
}

export function IPAddresses({ id }: { id: string }) {
  const range = useLoad(() => api.getIPRange({ id }), [id]);
  const results = useLoad(() => api.listRangeScanResults({ ip_range_id: id }), [id]);
  const running = !!range.data && rangeRunning(range.data);
  usePoll(running, () => { range.poll(); results.poll(); });
  if (isMissing(range.error)) return <Page title="IP addresses" back="/ip-ranges"><ErrorBox error={range.error} /></Page>;
  const r = range.data;
  const items = results.data?.range_scan_results ?? [];
  return (
    <Page title={r ? rangeText(r) : "IP addresses"} back="/ip-ranges"
      actions={<><Updating active={running} busy={range.refreshing} />
        <Button kind="text" icon="refresh" onClick={() => { range.reload(); results.reload(); }}>Refresh</Button></>}>
      <ErrorBox error={range.error} onRetry={range.reload} />
      <ErrorBox error={results.error} onRetry={results.reload} />
      {r && (
        <p role="status" class="progress">
          {word(IPRange_ScanStatus, r.scan_status)}: {(r.scan_stats?.total_scanned ?? 0).toLocaleString("en-US")} of {plural(r.size ?? 0, "address", "addresses")} scanned,
          {" "}{plural(r.scan_stats?.successful ?? 0, "server")} created{r.error_message ? ` · ${r.error_message}` : ""}
        </p>
      )}
      {results.loading && !results.data && <Loading what="the scan results" />}
      <TableWrap>
        <table class="table" aria-label="Scan results">
          <thead><tr><th scope="col">Address</th><th scope="col">Result</th><th scope="col">Reason</th><th scope="col">Scanned</th></tr></thead>
          <tbody>
            {items.map((x) => (
              <tr key={x.ip_address}>
                <td>{x.ip_address}</td>
                <td>{word(RangeScanResult_ScanResult, x.last_scan_result)}</td>
                <td>{x.validation_failure_reason ? word(RangeScanResult_ValidationFailureReason, x.validation_failure_reason) : "–"}</td>
                <td>{formatTime(x.last_scan_time)}</td>
              </tr>
            ))}
            {results.data && !items.length && <tr><td colSpan={4} class="empty">{running ? "The scan has found nothing yet." : "No address of this range answered."}</td></tr>}
          </tbody>
        </table>
      </TableWrap>
    </Page>
  );
}
