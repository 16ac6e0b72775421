import { afterEach, describe, expect, it } from "vitest";
import { applyFontScale, applyThemeSettings } from "./theme";

const root = document.documentElement;
afterEach(() => {
  root.removeAttribute("data-theme");
  root.removeAttribute("data-accent");
  root.style.removeProperty("--font-scale");
});

describe("applyThemeSettings", () => {
  it.each<[string, Record<string, unknown>, string | null, string | null]>([
    ["dark and blue", { "general.theme": "dark", "general.accent": "blue" }, "dark", "blue"],
    ["system removes both", { "general.theme": "system", "general.accent": "system" }, null, null],
    ["null counts as system", { "general.theme": null, "general.accent": null }, null, null],
    ["an absent key leaves its attribute", { "general.accent": "pink" }, "light", "pink"],
    ["any other value is set as it is", { "general.theme": "sepia" }, "sepia", "green"],
  ])("%s", (_name, values, theme, accent) => {
    root.setAttribute("data-theme", "light");
    root.setAttribute("data-accent", "green");
    applyThemeSettings(values);
    expect(root.getAttribute("data-theme")).toBe(theme);
    expect(root.getAttribute("data-accent")).toBe(accent);
  });
});

describe("applyFontScale", () => {
  it.each<[Record<string, unknown>, string]>([
    [{ "general.font_scale": 130 }, "1.3"],
    [{ "general.font_scale": 90 }, "0.9"],
    [{}, "1"],
    [{ "general.font_scale": null }, "1"],
    [{ "general.font_scale": "big" }, "1"],
  ])("%j", (settings, scale) => {
    applyFontScale(settings);
    expect(root.style.getPropertyValue("--font-scale")).toBe(scale);
  });
});
