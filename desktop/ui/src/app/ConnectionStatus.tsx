// The connection indicator and the banner shown while the engine is away after a first load.
import { useTranslation } from "../i18n/useTranslation";
import { useUi } from "../store/uiStore";

export type ConnectionState = "starting" | "live" | "engine-lost";

export function connectionState(connected: boolean, loaded: boolean): ConnectionState {
  if (connected) return loaded ? "live" : "starting";
  return loaded ? "engine-lost" : "starting";
}

export function ConnectionIndicator() {
  const { t } = useTranslation();
  const connected = useUi((s) => s.connected);
  return (
    <span className={connected ? "conn conn-up" : "conn conn-down"} data-connected={connected}>
      {t(connected ? "status.connected" : "status.disconnected")}
    </span>
  );
}

export function EngineBanner() {
  const { t } = useTranslation();
  const state = useUi((s) => connectionState(s.connected, s.loaded));
  if (state !== "engine-lost") return null;
  return (
    <div className="engine-banner" role="status">
      <span>{t("engine.down")}</span>
      <button type="button" onClick={() => window.location.reload()}>
        {t("engine.restart")}
      </button>
    </div>
  );
}
