// Pickers and labels that several pages share.
import * as api from "../api/api";
import { CollectionStatus, CredentialsTargetType } from "@gen/schema";
import type { Credentials } from "@gen/schema";
import { ErrorBox, SelectField, enumName, useLoad } from "../ui";

export const NONE = "";

/** Credentials of one target kind as a select, "None" first. */
export function CredentialsPicker(props: { label: string; target: number; value: string; onValue: (v: string) => void;
  noneText?: string }) {
  const list = useLoad(() => api.listCredentials({ filter: { target_type: props.target } }), [props.target]);
  const options: [string, string][] = [[NONE, props.noneText ?? "None"]];
  for (const c of list.data?.credentials ?? []) options.push([c.id ?? "", c.name ?? ""]);
  return (
    <>
      <SelectField label={props.label} value={props.value} onValue={props.onValue} options={options} />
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

export function StatusChip({ status }: { status: number | undefined }) {
  const s = status ?? 0;
  const tone = s === CollectionStatus.SUCCESS ? "ok" : s === CollectionStatus.ERROR || s === CollectionStatus.MISSING_CREDENTIALS
    ? "bad" : s === CollectionStatus.WARNING ? "warn" : "neutral";
  return <span class={`chip chip-${tone}`}>{enumName(CollectionStatus, s)}</span>;
}

export function targetName(c: Credentials): string {
  return c.target_type === CredentialsTargetType.VCENTER_TARGET ? "vCenter"
    : c.target_type === CredentialsTargetType.OS_TARGET ? "Operating system"
    : c.target_type === CredentialsTargetType.AWS_TARGET ? "AWS" : "Unspecified";
}

export function credentialsUser(c: Credentials): string {
  return c.user_and_password?.user ?? c.certificate?.user ?? "";
}

/** A confirmation through the browser's own dialog. */
export function confirmed(text: string): boolean {
  return window.confirm(text);
}
