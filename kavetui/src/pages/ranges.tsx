// IP ranges: typed ranges and the two CSV uploads, and the scan results of one range.
import { useState } from "preact/hooks";
import * as api from "../api/api";
import { RangeScanResult_ScanResult, RangeScanResult_ValidationFailureReason } from "@gen/schema";
import { Button, ErrorBox, FileField, Form, Loading, Page, enumName, formatTime, useAction, useLoad } from "../ui";
import { navigate } from "../router";
import { rangeText } from "./dashboard";

/** Typed lines: "a-b" or "a,b" ranges, or single addresses; never both kinds at once. */
export function parseRanges(text: string): { ranges: { start: string; end: string }[]; ips: string[] } {
  const ranges: { start: string; end: string }[] = [], ips: string[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line) continue;
    const m = line.match(/^([^\s,-]+)\s*[-,]\s*([^\s,-]+)$/);
    if (m) ranges.push({ start: m[1]!, end: m[2]! });
    else ips.push(line);
  }
  return { ranges, ips };
}

export function EnterRanges() {
  const [text, setText] = useState("");
  const [notice, setNotice] = useState("");
  const typed = useAction();
  const upload = useAction();
  const submit = () => typed.run(async () => {
    const { ranges, ips } = parseRanges(text);
    if (!ranges.length && !ips.length) throw new Error("Enter at least one range or address");
    if (ranges.length && ips.length) throw new Error("Enter either ranges or single addresses, not both at once");
    await api.createIPRanges(ranges.length ? { ip_ranges: { range_pairs: ranges } } : { list_of_ips: { ips } });
    navigate("/ip-ranges");
  });
  return (
    <Page title="Enter IP ranges" back="/ip-ranges">
      <Form label="Typed ranges" onSubmit={submit}>
        <div class="field">
          <label for="ranges-text">Ranges or addresses, one a line</label>
          <textarea id="ranges-text" rows={8} value={text} placeholder={"10.0.0.1-10.0.0.254\nor single addresses: 10.0.1.5"}
            onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
        </div>
        <ErrorBox error={typed.error} onRetry={typed.retry} />
        <div class="form-actions"><button type="submit" class="button button-primary" disabled={typed.busy}>Add</button></div>
      </Form>
      <section class="panel" aria-label="Upload files">
        <h3 class="section">Upload a file</h3>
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
  return (
    <Page title={range.data ? rangeText(range.data) : "IP addresses"} back="/ip-ranges"
      actions={<Button kind="text" icon="refresh" onClick={() => { range.reload(); results.reload(); }}>Refresh</Button>}>
      <ErrorBox error={range.error} onRetry={range.reload} />
      <ErrorBox error={results.error} onRetry={results.reload} />
      {results.loading && !results.data && <Loading what="the scan results" />}
      <table class="table" aria-label="Scan results">
        <thead><tr><th scope="col">Address</th><th scope="col">Result</th><th scope="col">Reason</th><th scope="col">Scanned</th></tr></thead>
        <tbody>
          {(results.data?.range_scan_results ?? []).map((r) => (
            <tr key={r.ip_address}>
              <td>{r.ip_address}</td>
              <td>{enumName(RangeScanResult_ScanResult, r.last_scan_result)}</td>
              <td>{r.validation_failure_reason ? enumName(RangeScanResult_ValidationFailureReason, r.validation_failure_reason) : "–"}</td>
              <td>{formatTime(r.last_scan_time)}</td>
            </tr>
          ))}
          {results.data && !results.data.range_scan_results?.length && <tr><td colSpan={4} class="empty">No results yet</td></tr>}
        </tbody>
      </table>
    </Page>
  );
}
