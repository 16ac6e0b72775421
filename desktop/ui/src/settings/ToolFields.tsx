// The entries of the settings dialog with a control of their own: the line editors, the adapter,
// the API token, the proxy password, the plugins and the update check.
import { Copy, Eye, EyeOff, RefreshCw } from "lucide-react";
import { useEffect, useState } from "react";
import { Button, Field, SelectBox, TextInput } from "../blocks/controls";
import { api } from "../engine/api";
import { withErrorDialog } from "../engine/errorDialog";
import { useTranslation } from "../i18n/useTranslation";
import { writeClipboardText } from "../lib/clipboard";
import { settingOr } from "../lib/format";
import { shellCommands, shellOps, type UpdateInfo } from "../shell/commands";
import { uiStore, useUi } from "../store/uiStore";
import type { FormEntry } from "./form";
import { fieldId, saveSetting, succeeded, useLocked, useSaveOnLeave } from "./save";
import { adapterChoices, formatHostmap, formatSchedule, parseHostmap, parseSchedule, type NetworkInterface } from "./tools";

interface ToolProps {
  entry: FormEntry;
}

const useStored = (key: string) => useUi((s) => s.settings[key]);

/** The per-site and the speed-window editor: parsed as typed, saved on leaving when valid. */
export function LineEditor({ entry }: ToolProps) {
  const { t } = useTranslation();
  const locked = useLocked();
  const stored = useStored(entry.key);
  const hostmap = entry.type === "hostmap";
  const [text, setText] = useState(() => (hostmap ? formatHostmap(stored) : formatSchedule(stored)));
  const parsed = hostmap ? parseHostmap(text) : parseSchedule(text);
  const saver = useSaveOnLeave(entry.key);
  const id = fieldId(entry.key);
  return (
    <Field
      label={t(`settings.${entry.label}`)}
      htmlFor={id}
      hint={t(hostmap ? "settings.perHostHint" : "settings.speedScheduleHint")}
      error={parsed.ok ? undefined : t("settings.linesInvalid")}
    >
      <textarea
        id={id}
        className={`text-area machine${parsed.ok ? "" : " invalid"}`}
        aria-invalid={parsed.ok ? undefined : true}
        rows={3}
        dir="ltr"
        spellCheck={false}
        disabled={locked}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          saver.edited();
        }}
        onBlur={() => {
          if (parsed.ok) void saver.leave(parsed.value);
        }}
      />
    </Field>
  );
}

export function InterfaceField({ entry }: ToolProps) {
  const { t } = useTranslation();
  const locked = useLocked();
  const stored = String(useStored(entry.key) ?? "");
  const [list, setList] = useState<NetworkInterface[] | null>(null);
  useEffect(() => {
    let live = true;
    api.netInterfaces().then(
      (answer) => live && setList(Array.isArray(answer) ? (answer as NetworkInterface[]) : []),
      () => live && setList([]),
    );
    return () => {
      live = false;
    };
  }, []);
  const options = adapterChoices(stored, list).map((c) => ({
    value: c.value,
    disabled: c.disabled,
    label:
      "key" in c.label
        ? t(c.label.key)
        : c.label.down
          ? `${c.label.text} (${t("settings.netInterfaceDown")})`
          : c.label.text,
  }));
  const id = fieldId(entry.key);
  return (
    <Field label={t(`settings.${entry.label}`)} htmlFor={id} hint={t("settings.netInterfaceHint")}>
      <SelectBox
        id={id}
        options={options}
        value={stored}
        disabled={locked}
        onChange={(e) => void saveSetting(entry.key, e.target.value)}
      />
    </Field>
  );
}

export function TokenField({ entry }: ToolProps) {
  const { t } = useTranslation();
  const locked = useLocked();
  const token = String(useStored(entry.key) ?? "");
  const [shown, setShown] = useState(false);
  const id = fieldId(entry.key);
  const display = token === "" ? t("settings.apiTokenNone") : shown ? token : "\u2022".repeat(24);
  return (
    <Field label={t(`settings.${entry.label}`)} htmlFor={id} hint={t("settings.apiTokenHint")}>
      <div className="setting-row">
        <TextInput id={id} readOnly dir="ltr" className="mono" value={display} disabled={locked} />
        <Button disabled={locked || token === ""} onClick={() => setShown(!shown)}>
          {shown ? <EyeOff size={14} /> : <Eye size={14} />}
          {t(shown ? "logins.hide" : "logins.show")}
        </Button>
        <Button disabled={locked || token === ""} onClick={() => void writeClipboardText(token).catch(() => {})}>
          <Copy size={14} />
          {t("log.copy")}
        </Button>
        <Button disabled={locked} onClick={() => void saveSetting(entry.key, "")}>
          <RefreshCw size={14} />
          {t("settings.apiRegenerate")}
        </Button>
      </div>
    </Field>
  );
}

export function SecretField({ entry }: ToolProps) {
  const { t } = useTranslation();
  const locked = useLocked();
  const [text, setText] = useState("");
  const [saved, setSaved] = useState(false);
  const id = fieldId(entry.key);
  const save = async () => {
    if (await succeeded(() => api.setProxyPassword(text))) {
      setText("");
      setSaved(true);
    }
  };
  return (
    <Field label={t(`settings.${entry.label}`)} htmlFor={id} hint={t(saved ? "settings.secretSaved" : "settings.secretHint")}>
      <div className="setting-row">
        <TextInput
          id={id}
          type="password"
          dir="ltr"
          autoComplete="new-password"
          disabled={locked}
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            setSaved(false);
          }}
        />
        <Button disabled={locked} onClick={() => void save()}>
          {t("logins.save")}
        </Button>
      </div>
    </Field>
  );
}

interface PluginInfo {
  id: string;
  name: string;
  version?: string;
  description?: string;
  matches?: string[];
  hosts?: string[];
}

export function PluginsField({ entry }: ToolProps) {
  const { t } = useTranslation();
  const locked = useLocked();
  const [list, setList] = useState<PluginInfo[] | null>(null);
  const reload = () =>
    api.plugins().then(
      (answer) => setList(Array.isArray(answer) ? (answer as unknown as PluginInfo[]) : []),
      () => setList([]),
    );
  useEffect(() => {
    void reload();
  }, []);
  const install = async () => {
    const chosen = await shellOps
      .openFileDialog({ multiple: false, filters: [{ name: "WebAssembly", extensions: ["wasm"] }] })
      .catch(() => null);
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path !== "string" || path === "") return;
    if (await succeeded(() => api.pluginInstall(path))) await reload();
  };
  const remove = async (id: string) => {
    if (await succeeded(() => api.pluginRemove(id))) await reload();
  };
  return (
    <div className="field">
      <div className="setting-row">
        <span className="field-label grow">{t(`settings.${entry.label}`)}</span>
        <Button disabled={locked} onClick={() => void install()}>
          {t("settings.pluginInstall")}
        </Button>
      </div>
      <p className="field-hint">{t("settings.pluginsHint")}</p>
      {list === null ? null : list.length === 0 ? (
        <p className="muted">{t("settings.pluginNone")}</p>
      ) : (
        list.map((p) => (
          <div key={p.id} className="plugin-block" aria-label={p.name} role="group">
            <div>
              <strong>{p.name}</strong>{" "}
              <span className="muted machine" dir="ltr">
                {p.version ?? ""}
              </span>
            </div>
            {p.description ? <div>{p.description}</div> : null}
            <div>
              {t("settings.pluginHandles")}: <span className="machine">{(p.matches ?? []).join(", ")}</span>
            </div>
            <div>
              {t("settings.pluginHosts")}:{" "}
              {p.hosts && p.hosts.length > 0 ? (
                <span className="machine">{p.hosts.join(", ")}</span>
              ) : (
                <span>{t("settings.pluginNoNetwork")}</span>
              )}
            </div>
            <div>
              <Button disabled={locked} onClick={() => void remove(p.id)}>
                {t("settings.pluginRemove")}
              </Button>
            </div>
          </div>
        ))
      )}
    </div>
  );
}

export function UpdateCheckField({ entry }: ToolProps) {
  const { t } = useTranslation();
  const locked = useLocked();
  const [state, setState] = useState<"idle" | "busy" | "none">("idle");
  const check = async () => {
    setState("busy");
    const channel = String(settingOr(uiStore.getState().settings, "update.channel", "stable"));
    const answer = await withErrorDialog(async () => ({ info: await shellCommands.checkUpdate(channel) }));
    if (answer === undefined) return setState("idle");
    if (answer.info === null || answer.info === undefined) return setState("none");
    setState("idle");
    uiStore.getState().open({ kind: "update", info: answer.info as UpdateInfo });
  };
  return (
    <div className="setting-row">
      <Button disabled={locked || state === "busy"} onClick={() => void check()}>
        {t(`settings.${entry.label}`)}
      </Button>
      {state === "none" ? <span className="ok-text">{t("settings.upToDate")}</span> : null}
    </div>
  );
}
