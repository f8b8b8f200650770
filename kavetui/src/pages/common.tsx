// Pickers, labels, empty-list rows and delete texts that several pages share.
import type { ComponentChildren } from "preact";
import * as api from "../api/api";
import { CredentialsTargetType } from "@gen/schema";
import type { Asset, Credentials } from "@gen/schema";
import { ErrorBox, SelectField, useLoad } from "../ui";
import { assetState, word } from "../words";
import type { State } from "../words";

export const NONE = "";

/** Credentials of one target kind as a select, "None" first. */
export function CredentialsPicker(props: { label: string; target: number; value: string; onValue: (v: string) => void;
  noneText?: string; error?: string; hint?: string; required?: boolean }) {
  const list = useLoad(() => api.listCredentials({ filter: { target_type: props.target } }), [props.target]);
  const options: [string, string][] = [[NONE, props.noneText ?? "None"]];
  for (const c of list.data?.credentials ?? []) options.push([c.id ?? "", c.name ?? ""]);
  return (
    <>
      <SelectField label={props.label} value={props.value} onValue={props.onValue} options={options} error={props.error}
        hint={props.hint} required={props.required} />
      <ErrorBox error={list.error} onRetry={list.reload} />
    </>
  );
}

export function SchedulePicker(props: { label: string; value: string; onValue: (v: string) => void; noneText?: string }) {
  const list = useLoad(() => api.listOptOutSchedules(), []);
  const options: [string, string][] = [[NONE, props.noneText ?? "None"]];
  for (const s of list.data?.opt_out_schedules ?? []) options.push([s.id ?? "", s.name ?? ""]);
  return (
    <>
      <SelectField label={props.label} value={props.value} onValue={props.onValue} options={options} />
      <ErrorBox error={list.error} onRetry={list.reload} />
    </>
  );
}

/** A state as a coloured word, its detail (the error) beside it. */
export function StateChip({ state, full }: { state: State; full?: boolean }) {
  return (
    <span class="state">
      <span class={`chip chip-${state.tone}`} data-state={state.word}>{state.word}</span>
      {state.detail && (full ? <span class="state-detail">{state.detail}</span>
        : <span class="clip state-detail" title={state.detail}>{state.detail}</span>)}
    </span>
  );
}

export function AssetStatus({ asset, full }: { asset: Asset; full?: boolean }) {
  return <StateChip state={assetState(asset)} full={full} />;
}

export function targetName(c: Credentials): string {
  return word(CredentialsTargetType, c.target_type);
}

export function credentialsUser(c: Credentials): string {
  return c.user_and_password?.user ?? c.certificate?.user ?? "";
}

/** A confirmation through the browser's own dialog. */
export function confirmed(text: string): boolean {
  return window.confirm(text);
}

/** The longest name a text field takes. */
export const NAME_MAX = 256;

/** What an empty list says: what to do first, with the button to do it. */
export function Empty({ cols, text, children }: { cols: number; text: string; children?: ComponentChildren }) {
  return (
    <tr><td colSpan={cols} class="empty">
      <p>{text}</p>
      {children && <div class="empty-actions">{children}</div>}
    </td></tr>
  );
}

/** "the credentials "a"" or "3 credentials ("a", "b", "c")": what a delete names. */
export function named(items: string[], one: string, many: string): string {
  if (items.length === 1) return `${one} "${items[0]}"`;
  const shown = items.slice(0, 5).map((n) => `"${n}"`).join(", ");
  return `${items.length.toLocaleString("en-US")} ${many} (${shown}${items.length > 5 ? ", …" : ""})`;
}

