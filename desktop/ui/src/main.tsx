import "./theme/fonts.css";
import "./theme/theme.css";
import "./theme/page.css";
import "./app/app.css";
import { createRoot } from "react-dom/client";
import { AppRoot, applyBareClass } from "./app/AppRoot";
import { changeLanguage, resolveLanguage } from "./i18n";
import { windowLabel } from "./shell/bridge";
import { exposeForTests } from "./testHook";

changeLanguage(resolveLanguage("system"));
const label = windowLabel();
applyBareClass(label);
if (__ORVANE_AUTOMATION__) exposeForTests();
const root = createRoot(document.getElementById("root")!);
if (__ORVANE_AUTOMATION__ && location.hash === "#specimen") {
  void import("./app/Specimen").then(({ Specimen, specimenSettings }) => {
    specimenSettings(new URLSearchParams(location.search));
    root.render(<Specimen />);
  });
} else {
  root.render(<AppRoot label={label} />);
}
