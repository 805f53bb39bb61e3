// Every section of the preferences as a form: appearance, environments with their protection,
// proxy and start on login, terminal, the assistant, and news sources. Problems show beside
// their field; a refused save keeps everything typed.
import {
  Button,
  Callout,
  DialogBody,
  DialogFooter,
  FormGroup,
  HTMLSelect,
  InputGroup,
  NumericInput,
  Spinner,
  Switch,
  Tab,
  Tabs,
  Tag,
} from "@blueprintjs/core";
import { type ReactNode, useEffect, useMemo, useState } from "react";
import * as api from "../../api/commands";
import type { NewsSource, SourceStatus } from "../../api/news";
import * as news from "../../api/news";
import { errorText, isAppError } from "../../bridge";
import {
  type CustomEnvironment,
  type Prefs,
  type Problems,
  type Section,
  fieldOfRefusal,
  get,
  optionalText,
  problemsOf,
  proxyOk,
  messages,
  sectionOf,
  set,
} from "../../lib/preferences";
import { ErrorCallout, useNotices } from "../ui";
import "./tools.css";

export function PreferencesForm({ onClose }: { onClose: () => void }) {
  const [prefs, setPrefs] = useState<Prefs | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [section, setSection] = useState<Section>("appearance");
  const [tried, setTried] = useState(false);
  const [refusal, setRefusal] = useState<{ field: string | null; error: unknown } | null>(null);
  const [busy, setBusy] = useState(false);
  const { tell } = useNotices();
  useEffect(() => {
    api.preferencesGet().then(setPrefs, setLoadError);
  }, []);
  const problems = useMemo(() => (prefs ? problemsOf(prefs) : {}), [prefs]);
  if (!prefs) return <DialogBody>{loadError ? <ErrorCallout error={loadError} /> : <Spinner size={20} />}</DialogBody>;

  const shown: Problems = tried ? { ...problems } : {};
  if (refusal?.field) shown[refusal.field] = errorText(refusal.error);
  const change = (path: string, value: unknown) => {
    setPrefs((p) => p && set(p, path, value));
    if (refusal?.field === path) setRefusal(null);
  };
  const field = { prefs, problems: shown, change };
  const save = async () => {
    setTried(true);
    setRefusal(null);
    const first = Object.keys(problems)[0];
    if (first) {
      setSection(sectionOf(first));
      return;
    }
    setBusy(true);
    try {
      setPrefs(await api.preferencesSet(prefs));
      setTried(false);
      tell("The preferences were saved.");
    } catch (e) {
      const detail = isAppError(e) ? (e.detail ?? null) : null;
      const at = fieldOfRefusal(prefs, isAppError(e) ? e.message : errorText(e), detail);
      setRefusal({ field: at, error: e });
      if (at) setSection(sectionOf(at));
    } finally {
      setBusy(false);
    }
  };
  const count = (s: Section) => Object.keys(shown).filter((p) => sectionOf(p) === s).length;
  const title = (label: string, s: Section) => (
    <span>
      {label}{" "}
      {count(s) > 0 && (
        <Tag minimal round intent="danger">
          {count(s)}
        </Tag>
      )}
    </span>
  );
  return (
    <>
      <DialogBody className="prefs-body">
        <Tabs id="prefs" vertical selectedTabId={section} onChange={(id) => setSection(id as Section)} className="prefs-tabs">
          <Tab id="appearance" title={title("Appearance", "appearance")} panel={<Appearance {...field} />} />
          <Tab id="environments" title={title("Environments", "environments")} panel={<Environments {...field} />} data-testid="prefs-tab-environments" />
          <Tab id="network" title={title("Proxy and start", "network")} panel={<Network {...field} />} data-testid="prefs-tab-network" />
          <Tab id="terminal" title={title("Terminal", "terminal")} panel={<Terminal {...field} />} />
          <Tab id="assistant" title={title("Assistant", "assistant")} panel={<Assistant {...field} />} />
          <Tab id="news" title={title("News", "news")} panel={<News {...field} />} data-testid="prefs-tab-news" />
        </Tabs>
        {refusal && !refusal.field && <ErrorCallout error={refusal.error} title="The preferences were not saved" />}
        {refusal?.field && (
          <Callout intent="danger" className="compact-callout" data-testid="prefs-refused">
            The preferences were not saved: {errorText(refusal.error)}
          </Callout>
        )}
      </DialogBody>
      <DialogFooter
        actions={
          <>
            <Button
              intent="danger"
              variant="minimal"
              onClick={() =>
                api.preferencesReset().then(
                  (p) => {
                    setPrefs(p);
                    setRefusal(null);
                    tell("The preferences were reset.");
                  },
                  (e) => setRefusal({ field: null, error: e }),
                )
              }
            >
              Reset to defaults
            </Button>
            <Button onClick={onClose}>Close</Button>
            <Button intent="primary" loading={busy} onClick={save} data-testid="prefs-save">
              Save
            </Button>
          </>
        }
      />
    </>
  );
}

interface FieldProps {
  prefs: Prefs;
  problems: Problems;
  change: (path: string, value: unknown) => void;
}

function Row({ label, path, problems, help, children }: { label: string; path: string; problems: Problems; help?: string; children: ReactNode }) {
  const problem = problems[path];
  return (
    <FormGroup label={label} inline className="prefs-row" intent={problem ? "danger" : "none"} helperText={problem ?? help}>
      <div data-testid={`pref-${path}`} data-problem={problem ?? ""}>
        {children}
      </div>
    </FormGroup>
  );
}

function NumberField({ path, prefs, problems, change }: FieldProps & { path: string }) {
  const value = get(prefs, path);
  return (
    <NumericInput
      value={typeof value === "number" ? value : ""}
      intent={problems[path] ? "danger" : "none"}
      allowNumericCharactersOnly
      onValueChange={(v) => change(path, Number.isFinite(v) ? v : null)}
      className="prefs-number"
    />
  );
}

function TextField({ path, prefs, problems, change, placeholder }: FieldProps & { path: string; placeholder?: string }) {
  const value = get(prefs, path);
  return (
    <InputGroup
      value={typeof value === "string" ? value : ""}
      placeholder={placeholder}
      intent={problems[path] ? "danger" : "none"}
      onValueChange={(v) => change(path, optionalText(v))}
    />
  );
}

function SwitchField({ path, prefs, change, label }: FieldProps & { path: string; label: string }) {
  return <Switch checked={get(prefs, path) === true} label={label} onChange={(e) => change(path, e.currentTarget.checked)} />;
}

function Appearance(props: FieldProps) {
  const { prefs, problems, change } = props;
  return (
    <div className="prefs-panel">
      <Row label="Theme" path="theme" problems={problems}>
        <HTMLSelect
          value={String(get(prefs, "theme"))}
          onChange={(e) => change("theme", e.currentTarget.value)}
          options={[
            { value: "dark", label: "Dark" },
            { value: "light", label: "Light" },
            { value: "system", label: "As the system" },
          ]}
        />
      </Row>
      <Row label="Cluster colours" path="app.colorizedClusters" problems={problems}>
        <SwitchField {...props} path="app.colorizedClusters" label="Show each cluster in its colour" />
      </Row>
      <Row label="Time zone" path="app.timezone" problems={problems} help="Empty: the computer's time zone.">
        <TextField {...props} path="app.timezone" placeholder="Europe/Paris" />
      </Row>
      <Row label="Table row height" path="tables.rowHeight" problems={problems}>
        <NumberField {...props} path="tables.rowHeight" />
      </Row>
      <h4>Editor</h4>
      <Row label="Font size" path="editor.fontSize" problems={problems}>
        <NumberField {...props} path="editor.fontSize" />
      </Row>
      <Row label="Tab size" path="editor.tabSize" problems={problems}>
        <NumberField {...props} path="editor.tabSize" />
      </Row>
      <Row label="Font" path="editor.fontFamily" problems={problems} help="Empty: the default font.">
        <TextField {...props} path="editor.fontFamily" placeholder="JetBrains Mono" />
      </Row>
      <Row label="Line numbers" path="editor.lineNumbers" problems={problems}>
        <SwitchField {...props} path="editor.lineNumbers" label="Show line numbers" />
      </Row>
    </div>
  );
}

function Environments({ prefs, problems, change }: FieldProps) {
  const list = (get(prefs, "environments") as CustomEnvironment[] | undefined) ?? [];
  const put = (next: CustomEnvironment[]) => change("environments", next);
  return (
    <div className="prefs-panel" data-testid="prefs-environments">
      <p className="muted">
        Your own environments beside PROD, PREPROD, TEST and VYN. Their protection guards their clusters like production or
        like test clusters; it cannot change once saved.
      </p>
      {problems.environments && <Callout intent="danger" className="compact-callout">{problems.environments}</Callout>}
      {list.map((e, i) => (
        <div key={i} className="prefs-entry" data-testid={`prefs-environment-${i}`}>
          <FormGroup label="Name" intent={problems[`environments.${i}.name`] ? "danger" : "none"} helperText={problems[`environments.${i}.name`]}>
            <InputGroup
              value={e.name}
              data-testid={`pref-environments.${i}.name`}
              intent={problems[`environments.${i}.name`] ? "danger" : "none"}
              onValueChange={(name) => put(list.map((x, j) => (j === i ? { ...x, name } : x)))}
            />
          </FormGroup>
          <FormGroup label="Colour" intent={problems[`environments.${i}.color`] ? "danger" : "none"} helperText={problems[`environments.${i}.color`]}>
            <InputGroup
              value={e.color}
              className="mono"
              leftElement={<span className="colour-dot" style={{ backgroundColor: e.color }} />}
              intent={problems[`environments.${i}.color`] ? "danger" : "none"}
              onValueChange={(color) => put(list.map((x, j) => (j === i ? { ...x, color } : x)))}
            />
          </FormGroup>
          <FormGroup
            label="Protection"
            intent={problems[`environments.${i}.protection`] ? "danger" : "none"}
            helperText={problems[`environments.${i}.protection`]}
          >
            <HTMLSelect
              value={e.protection}
              onChange={(ev) => put(list.map((x, j) => (j === i ? { ...x, protection: ev.currentTarget.value as "prod" | "test" } : x)))}
              options={[
                { value: "prod", label: "like production" },
                { value: "test", label: "like test" },
              ]}
            />
          </FormGroup>
          <Button variant="minimal" icon="trash" aria-label="Remove the environment" onClick={() => put(list.filter((_, j) => j !== i))} />
        </div>
      ))}
      <Button icon="add" size="small" data-testid="prefs-add-environment" onClick={() => put([...list, { name: "", color: "#8f99a8", protection: "test" }])}>
        Add an environment
      </Button>
    </div>
  );
}

function Network(props: FieldProps) {
  const { prefs, problems } = props;
  const [checked, setChecked] = useState<string | null>(null);
  const proxy = get(prefs, "proxy.httpProxy");
  return (
    <div className="prefs-panel">
      <Row
        label="Proxy"
        path="proxy.httpProxy"
        problems={problems}
        help={checked ?? "For every outside connection; empty: none. Without user name and password: they would be stored in plain text."}
      >
        <div className="prefs-inline">
          <TextField {...props} path="proxy.httpProxy" placeholder="http://proxy.example.com:8080" />
          <Button
            size="small"
            data-testid="proxy-test"
            onClick={() =>
              setChecked(
                typeof proxy !== "string"
                  ? "No proxy is set: connections go out directly."
                  : proxyOk(proxy)
                    ? "This address is accepted."
                    : messages.proxy,
              )
            }
          >
            Test
          </Button>
        </div>
      </Row>
      <Row label="Start on login" path="app.startOnLogin" problems={problems}>
        <SwitchField {...props} path="app.startOnLogin" label="Start Velor when I log in" />
      </Row>
    </div>
  );
}

function Terminal(props: FieldProps) {
  const { prefs, problems, change } = props;
  return (
    <div className="prefs-panel">
      <Row label="Font size" path="terminal.fontSize" problems={problems}>
        <NumberField {...props} path="terminal.fontSize" />
      </Row>
      <Row label="Font" path="terminal.fontFamily" problems={problems} help="Empty: the default font.">
        <TextField {...props} path="terminal.fontFamily" placeholder="JetBrains Mono" />
      </Row>
      <Row label="Colours" path="terminal.theme" problems={problems}>
        <HTMLSelect
          value={String(get(prefs, "terminal.theme"))}
          onChange={(e) => change("terminal.theme", e.currentTarget.value)}
          options={[
            { value: "match", label: "As the window" },
            { value: "dark", label: "Dark" },
            { value: "light", label: "Light" },
          ]}
        />
      </Row>
      <Row label="Copy" path="terminal.copyOnSelect" problems={problems}>
        <SwitchField {...props} path="terminal.copyOnSelect" label="Copy the selected text" />
      </Row>
    </div>
  );
}

function Assistant(props: FieldProps) {
  return (
    <div className="prefs-panel">
      <Row label="Assistant" path="externalTools.askVelor" problems={props.problems} help="While off, no assistant chat or terminal starts.">
        <SwitchField {...props} path="externalTools.askVelor" label="Let me ask the assistant" />
      </Row>
      <Row label="Private AI" path="privateAi.enabled" problems={props.problems}>
        <SwitchField {...props} path="privateAi.enabled" label="Use the private AI gateway" />
      </Row>
    </div>
  );
}

function News(props: FieldProps) {
  const { prefs, problems, change } = props;
  const [sources, setSources] = useState<SourceStatus[] | null>(null);
  const [sourcesError, setSourcesError] = useState<unknown>(null);
  useEffect(() => {
    news.newsReport(false).then((r) => setSources(r.sources), setSourcesError);
  }, []);
  const disabled = (get(prefs, "news.disabled") as string[] | undefined) ?? [];
  const custom = (get(prefs, "news.custom") as NewsSource[] | undefined) ?? [];
  const toggle = (id: string, on: boolean) => change("news.disabled", on ? disabled.filter((d) => d !== id) : [...disabled, id]);
  const putCustom = (next: NewsSource[]) => change("news.custom", next);
  const p = (i: number, key: string) => problems[`news.custom.${i}.${key}`];
  return (
    <div className="prefs-panel" data-testid="prefs-news">
      <Row label="Check every" path="news.intervalMinutes" problems={problems}>
        <HTMLSelect
          value={String(get(prefs, "news.intervalMinutes"))}
          onChange={(e) => change("news.intervalMinutes", Number(e.currentTarget.value))}
          options={[
            ...(![60, 360, 1440].includes(Number(get(prefs, "news.intervalMinutes"))) ? [{ value: String(get(prefs, "news.intervalMinutes")), label: "—" }] : []),
            { value: "60", label: "hour" },
            { value: "360", label: "6 hours" },
            { value: "1440", label: "day" },
          ]}
        />
      </Row>
      <h4>Built-in sources</h4>
      {!sources && !sourcesError && <Spinner size={16} />}
      {sourcesError !== null && <ErrorCallout error={sourcesError} title="The sources could not be read" />}
      {sources
        ?.filter((s) => s.builtIn)
        .map((s) => (
          <Switch key={s.source.id} checked={!disabled.includes(s.source.id)} label={s.source.name} onChange={(e) => toggle(s.source.id, e.currentTarget.checked)} />
        ))}
      <h4>Your own sources</h4>
      {problems["news.custom"] && <Callout intent="danger" className="compact-callout">{problems["news.custom"]}</Callout>}
      {custom.map((s, i) => (
        <div key={i} className="prefs-entry prefs-source" data-testid={`prefs-source-${i}`}>
          <FormGroup label="Id" intent={p(i, "id") ? "danger" : "none"} helperText={p(i, "id")}>
            <InputGroup value={s.id} onValueChange={(id) => putCustom(custom.map((x, j) => (j === i ? { ...x, id } : x)))} />
          </FormGroup>
          <FormGroup label="Name" intent={p(i, "name") ? "danger" : "none"} helperText={p(i, "name")}>
            <InputGroup value={s.name} onValueChange={(name) => putCustom(custom.map((x, j) => (j === i ? { ...x, name } : x)))} />
          </FormGroup>
          <FormGroup label="Feed address" intent={p(i, "url") ? "danger" : "none"} helperText={p(i, "url")} className="wide">
            <InputGroup value={s.url} placeholder="https://" onValueChange={(url) => putCustom(custom.map((x, j) => (j === i ? { ...x, url } : x)))} />
          </FormGroup>
          <FormGroup label="Components" intent={p(i, "components") ? "danger" : "none"} helperText={p(i, "components") ?? "Separated by spaces; empty: general news."}>
            <InputGroup
              value={s.components.join(" ")}
              onValueChange={(t) => {
                const components = t.split(/[\s,]+/).filter(Boolean);
                putCustom(custom.map((x, j) => (j === i ? { ...x, components, general: components.length === 0 } : x)));
              }}
            />
          </FormGroup>
          <Switch
            checked={!disabled.includes(s.id)}
            label="on"
            onChange={(e) => toggle(s.id, e.currentTarget.checked)}
          />
          <Button variant="minimal" icon="trash" aria-label="Remove the source" onClick={() => putCustom(custom.filter((_, j) => j !== i))} />
        </div>
      ))}
      <Button icon="add" size="small" onClick={() => putCustom([...custom, { id: "", name: "", url: "https://", general: true, components: [] }])}>
        Add a feed
      </Button>
    </div>
  );
}
