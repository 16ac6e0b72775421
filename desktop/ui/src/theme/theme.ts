// The page attributes that pick the theme colours, the accent and the text size.
import { settingOr } from "../lib/format";
import type { Settings } from "../engine/types";

const pairs = [
  ["data-theme", "general.theme"],
  ["data-accent", "general.accent"],
] as const;

/** Sets or removes `data-theme` and `data-accent` for the keys present in `values`. */
export function applyThemeSettings(values: Settings, root: HTMLElement = document.documentElement): void {
  for (const [attribute, key] of pairs) {
    if (!(key in values)) continue;
    const value = values[key] === null ? "system" : String(values[key]);
    if (value === "system") root.removeAttribute(attribute);
    else root.setAttribute(attribute, value);
  }
}

export function applyFontScale(settings: Settings, root: HTMLElement = document.documentElement): void {
  const scale = Number(settingOr(settings, "general.font_scale", 100)) / 100;
  root.style.setProperty("--font-scale", String(Number.isFinite(scale) && scale > 0 ? scale : 1));
}
