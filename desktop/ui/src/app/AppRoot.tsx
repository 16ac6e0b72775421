// Every window loads this page; its label picks the view.
import type { ComponentType } from "react";
import { useTranslation } from "../i18n/useTranslation";
import { CrashScreen } from "./CrashScreen";
import { MainWindow } from "./MainWindow";
import { ClipWindowView, FloatingWindowView, PopupWindowView } from "./SmallViews";

export function viewForLabel(label: string): ComponentType {
  if (label === "floating") return FloatingWindowView;
  if (label === "clip") return ClipWindowView;
  if (label.startsWith("popup-")) return PopupWindowView;
  return MainWindow;
}

/** Only the window labelled exactly "main" keeps a painted, scrolling page. */
export function applyBareClass(label: string, root: HTMLElement = document.documentElement): void {
  root.classList.toggle("bare", label !== "main");
}

export function AppRoot({ label }: { label: string }) {
  const { dir } = useTranslation();
  const View = viewForLabel(label);
  return (
    <div className="app-root" dir={dir}>
      <CrashScreen>
        <View />
      </CrashScreen>
    </div>
  );
}
