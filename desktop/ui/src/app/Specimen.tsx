// Test builds only: one page of the look for the screenshot checks — the theme colours, both
// typefaces in their three weights, machine values inside Arabic text, and the state colours.
import { changeLanguage } from "../i18n";
import { useTranslation } from "../i18n/useTranslation";
import { applyThemeSettings } from "../theme/theme";

/** `?lang=ar&theme=dark&accent=blue` picks what the screenshot shows. */
export function specimenSettings(query: URLSearchParams): void {
  const language = query.get("lang");
  if (language) changeLanguage(language);
  applyThemeSettings({ "general.theme": query.get("theme"), "general.accent": query.get("accent") });
}

const colours = [
  "--bg", "--surface", "--raised", "--line", "--fg", "--muted", "--hover", "--sel", "--accent",
  "--accent-hover", "--accent-fg", "--signal", "--signal-soft", "--sheen", "--ok", "--warn", "--bad",
  "--bad-fg", "--focus",
];

const states = [
  ["downloading", "--signal"],
  ["paused", "--warn"],
  ["completed", "--ok"],
  ["failed", "--bad"],
  ["queued", "--muted"],
] as const;

export function Specimen() {
  const { t } = useTranslation();
  return (
    <div className="specimen" style={{ padding: 16, height: "100%", overflow: "auto", boxSizing: "border-box" }}>
      <div style={{ display: "grid", gridTemplateColumns: "repeat(auto-fill, 120px)", gap: 8 }}>
        {colours.map((c) => (
          <div key={c} style={{ border: "1px solid var(--line)", borderRadius: 8, overflow: "hidden", background: "var(--surface)" }}>
            <div style={{ height: 28, background: `var(${c})` }} />
            <div className="machine mono" style={{ padding: 4 }}>{c}</div>
          </div>
        ))}
      </div>
      {["IBM Plex Sans", "IBM Plex Sans Arabic"].map((family) =>
        [400, 500, 600].map((weight) => (
          <p key={`${family}${weight}`} style={{ fontFamily: `"${family}"`, fontWeight: weight, margin: "6px 0", fontSize: 16 }}>
            {weight} · ORVANE — Download faster, freely. · تنزيل أسرع بحرية ٠١٢ 0123456789
          </p>
        )),
      )}
      <p dir="rtl" lang="ar" style={{ fontSize: 16 }}>
        نزّل الملف <span className="isolate">holiday-photos_2026.zip</span> من العنوان{" "}
        <span className="machine">https://files.example.org/a/b?id=7</span> إلى المجلد{" "}
        <span className="machine">/home/user/Downloads/ORVANE</span>
      </p>
      <div style={{ display: "flex", gap: 16, flexWrap: "wrap" }}>
        {states.map(([state, colour]) => (
          <span key={state} style={{ display: "inline-flex", alignItems: "center", gap: 6 }}>
            <span style={{ width: 10, height: 10, borderRadius: 5, background: `var(${colour})` }} />
            {t(`state.${state}`)}
          </span>
        ))}
      </div>
      <div style={{ marginTop: 12, height: 6, borderRadius: 3, background: "var(--line)", overflow: "hidden" }}>
        <div style={{ width: "62%", height: "100%", background: "var(--signal)" }} />
      </div>
    </div>
  );
}
