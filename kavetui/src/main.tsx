// The application: the feature check, the login, the session dialog and the route table.
import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { login } from "./api/client";
import { CredentialsTargetType } from "@gen/schema";
import { AppBar, ErrorBox, Page, SessionDialog } from "./ui";
import { match, navigate, usePath } from "./router";
import { AssetDetails, MachineForm } from "./pages/machine";
import { CredentialsDetails, CredentialsForm } from "./pages/credentials";
import { Dashboard, TABS } from "./pages/dashboard";
import { EnterRanges, IPAddresses } from "./pages/ranges";
import { Onboarding, Start, Unsupported, UpdateSAKey } from "./pages/onboarding";
import { VCenterDetails, VCenterForm } from "./pages/vcenter";

const OS = CredentialsTargetType.OS_TARGET, VC = CredentialsTargetType.VCENTER_TARGET;
type Params = { [name: string]: string };
const ROUTES: [string, (p: Params, path: string) => preact.JSX.Element][] = [
  ["/", () => <Start />],
  ["dashboard", (_, path) => <Dashboard path={path} />],
  ["onboarding", () => <Onboarding />],
  ["update-sa-key", () => <UpdateSAKey />],
  ["add-machine", () => <MachineForm />],
  ["edit-machine/:id", (p) => <MachineForm key={p.id} id={p.id} />],
  ["assets/:id", (p) => <AssetDetails key={p.id} id={p.id!} />],
  ["add-credentials-os", () => <CredentialsForm target={OS} />],
  ["edit-credentials-os/:id", (p) => <CredentialsForm key={p.id} id={p.id} target={OS} />],
  ["add-credentials-vcenter", () => <CredentialsForm target={VC} />],
  ["edit-credentials-vcenter/:id", (p) => <CredentialsForm key={p.id} id={p.id} target={VC} />],
  ["credentials/:id", (p) => <CredentialsDetails key={p.id} id={p.id!} />],
  ["add-vcenter", () => <VCenterForm />],
  ["edit-vcenter/:id", (p) => <VCenterForm key={p.id} id={p.id} />],
  ["vcenter/:id", (p) => <VCenterDetails key={p.id} id={p.id!} />],
  ["enter-ranges", () => <EnterRanges />],
  ["ip-addresses/:id", (p) => <IPAddresses key={p.id} id={p.id!} />],
  ["unsupported-browser", () => <Unsupported />],
  // The dashboard's tabs are routes of their own.
  ...TABS.flatMap(([tab]): [string, (p: Params, path: string) => preact.JSX.Element][] =>
    [[tab, (_, path) => <Dashboard path={path} />], [`${tab}/:sub`, (_, path) => <Dashboard path={path} />]]),
];

function Router() {
  const path = usePath();
  for (const [pattern, view] of ROUTES) {
    const p = pattern === "/" ? (path === "/" ? {} : null) : match(pattern, path);
    if (p) return view(p, path);
  }
  return <Page title="Page not found"><p>There is no page at {path}.</p><a href="/dashboard" onClick={(e) => { e.preventDefault(); navigate("/dashboard"); }}>Go to the dashboard</a></Page>;
}

function App() {
  const [state, setState] = useState<{ ready: boolean; error?: unknown }>({ ready: false });
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    login().then(() => setState({ ready: true }), (error: unknown) => setState({ ready: false, error }));
  }, [attempt]);
  return (
    <>
      <AppBar />
      {state.ready ? <Router /> : state.error ? (
        <Page title="Trevanta Discovery Client"><ErrorBox error={state.error} onRetry={() => { setState({ ready: false }); setAttempt(attempt + 1); }} /></Page>
      ) : <p class="loading" role="status">Signing in…</p>}
      <SessionDialog />
    </>
  );
}

/** What the bundle relies on; without it the unsupported-browser page is shown. */
function supported(): boolean {
  return typeof fetch === "function" && typeof Promise === "function" && typeof TextEncoder === "function" &&
    typeof window.history?.pushState === "function" && typeof Set === "function" && typeof URLSearchParams === "function";
}

const root = document.getElementById("root");
if (root) {
  if (!supported()) {
    if (window.location.pathname !== "/unsupported-browser") window.location.replace("/unsupported-browser");
    else render(<><AppBar /><Unsupported /></>, root);
  } else {
    render(<App />, root);
  }
}
