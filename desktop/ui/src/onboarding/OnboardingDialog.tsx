// The first-run guide: language, look, folder, the browser extension, and a test download.
import { Check, FolderOpen } from "lucide-react";
import { useRef, useState, type ReactNode } from "react";
import { Logo } from "../app/Logo";
import { Button, Checkbox, IconButton, TextInput } from "../blocks/controls";
import { DialogFrame } from "../blocks/DialogFrame";
import { registerDialog, type DialogProps } from "../dialogs/kinds";
import { api } from "../engine/api";
import { succeeded, withErrorDialog } from "../engine/errorDialog";
import { offeredLanguages } from "../i18n";
import { useTranslation } from "../i18n/useTranslation";
import { settingOr } from "../lib/format";
import { shellOps } from "../shell/commands";
import { uiStore, useUi } from "../store/uiStore";
import { testDownload } from "./testDownload";
import "./onboarding.css";

const steps = ["language", "theme", "folder", "extension", "ready"] as const;

const save = (key: string, value: unknown) => void withErrorDialog(uiStore.getState().setSettings({ [key]: value }));

function ChoiceRow({ pressed, label, preview, onClick }: { pressed: boolean; label: string; preview?: ReactNode; onClick: () => void }) {
  return (
    <button type="button" className={`choice-row${pressed ? " pressed" : ""}`} aria-pressed={pressed} onClick={onClick}>
      {preview}
      <span className="choice-label">{label}</span>
      <span className="choice-mark" aria-hidden>
        {pressed ? <Check size={12} /> : null}
      </span>
    </button>
  );
}

const themes = [
  { value: "system", key: "settings.themeSystem" },
  { value: "light", key: "settings.themeLight" },
  { value: "dark", key: "settings.themeDark" },
] as const;

function ThemeSwatch({ value }: { value: string }) {
  return <span className={`theme-swatch theme-swatch-${value}`} aria-hidden />;
}

export function OnboardingDialog({ close }: DialogProps) {
  const { t } = useTranslation();
  const settings = useUi((s) => s.settings);
  const [step, setStep] = useState(0);
  // What already succeeded is not done again when the user leaves a second time.
  const marked = useRef(false);
  const tested = useRef(false);
  const leaving = useRef(false);

  const leave = async (withTest: boolean) => {
    if (leaving.current) return;
    leaving.current = true;
    if (!marked.current) marked.current = await succeeded(() => uiStore.getState().setSettings({ "general.onboarded": true }));
    if (withTest && !tested.current) tested.current = await succeeded(() => api.add(testDownload()));
    leaving.current = false;
    if (marked.current && (!withTest || tested.current)) close();
  };

  const browse = async () => {
    const current = String(settingOr(settings, "download.dir", ""));
    const picked = await withErrorDialog(
      shellOps.openFileDialog(current === "" ? { directory: true } : { directory: true, defaultPath: current }),
    );
    if (typeof picked === "string" && picked !== "") save("download.dir", picked);
  };

  const name = steps[step];
  const last = step === steps.length - 1;
  return (
    <DialogFrame
      title={step === 0 ? t("onboarding.welcome") : t(`onboarding.${name}`)}
      onClose={() => void leave(false)}
      width={520}
      footer={
        <>
          <span className="step-dots" aria-hidden>
            {steps.map((s, i) => (
              <span key={s} className={`step-dot${i === step ? " now" : i < step ? " done" : ""}`} />
            ))}
          </span>
          <span className="sr-only">{`${step + 1} / ${steps.length}`}</span>
          <span className="footer-gap" />
          {step > 0 ? <Button onClick={() => setStep(step - 1)}>{t("onboarding.back")}</Button> : null}
          {!last ? (
            <>
              <Button variant="ghost" onClick={() => void leave(false)}>
                {t("onboarding.skip")}
              </Button>
              <Button variant="primary" autoFocus key={`next-${step}`} onClick={() => setStep(step + 1)}>
                {t("onboarding.next")}
              </Button>
            </>
          ) : (
            <>
              <Button onClick={() => void leave(true)}>{t("onboarding.tryIt")}</Button>
              <Button variant="primary" autoFocus onClick={() => void leave(false)}>
                {t("onboarding.finish")}
              </Button>
            </>
          )}
        </>
      }
    >
      <div className="onboarding-body">
        {name === "language" ? (
          <>
            <div className="onboarding-brand">
              <Logo size={64} />
              <div>
                <div className="onboarding-app">{t("app.full")}</div>
                <div className="muted">{t("app.tagline")}</div>
              </div>
            </div>
            <p className="muted">{t("onboarding.language")}</p>
            <div className="choice-list">
              {offeredLanguages.map((l) => (
                <ChoiceRow
                  key={l.code}
                  label={l.name}
                  pressed={settings["general.language"] === l.code}
                  onClick={() => save("general.language", l.code)}
                />
              ))}
            </div>
          </>
        ) : null}
        {name === "theme" ? (
          <div className="choice-list">
            {themes.map((th) => (
              <ChoiceRow
                key={th.value}
                label={t(th.key)}
                preview={<ThemeSwatch value={th.value} />}
                pressed={settings["general.theme"] === th.value}
                onClick={() => save("general.theme", th.value)}
              />
            ))}
          </div>
        ) : null}
        {name === "folder" ? (
          <>
            <div className="onboarding-folder">
              <TextInput readOnly dir="ltr" value={String(settingOr(settings, "download.dir", ""))} aria-label={t("onboarding.folder")} />
              <IconButton label={t("fileinfo.browse")} icon={<FolderOpen size={16} />} onClick={() => void browse()} />
            </div>
            <Checkbox
              label={t("onboarding.subdir")}
              checked={settingOr(settings, "download.subdir_by_category", true) === true}
              onChange={(on) => save("download.subdir_by_category", on)}
            />
          </>
        ) : null}
        {name === "extension" ? <p>{t("onboarding.extensionBody")}</p> : null}
        {name === "ready" ? <p>{t("onboarding.readyBody")}</p> : null}
      </div>
    </DialogFrame>
  );
}

registerDialog("onboarding", OnboardingDialog);
