// What a window shows instead of its view once drawing the view has failed.
import { Component, type ReactNode } from "react";
import { useTranslation } from "../i18n/useTranslation";

export const crashTextLimit = 1500;

export function crashText(error: unknown): string {
  const e = error instanceof Error ? error : new Error(String(error));
  return `${e.message}\n${e.stack ?? ""}`.slice(0, crashTextLimit);
}

function CrashView({ error }: { error: unknown }) {
  const { t } = useTranslation();
  return (
    <div className="crash" role="alert">
      <h1>{t("errors.crashTitle")}</h1>
      <p>{t("errors.crashBody")}</p>
      <pre className="crash-details selectable machine mono">{crashText(error)}</pre>
      <button type="button" onClick={() => window.location.reload()}>
        {t("errors.crashReload")}
      </button>
    </div>
  );
}

interface State {
  error: unknown;
  crashed: boolean;
}

export class CrashScreen extends Component<{ children: ReactNode }, State> {
  state: State = { error: null, crashed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, crashed: true };
  }

  render() {
    return this.state.crashed ? <CrashView error={this.state.error} /> : this.props.children;
  }
}
