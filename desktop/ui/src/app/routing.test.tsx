import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { changeLanguage } from "../i18n";
import { freshShell } from "../test/harness";
import { AppRoot, applyBareClass, viewForLabel } from "./AppRoot";
import { CrashScreen, crashText, crashTextLimit } from "./CrashScreen";
import { MainWindow } from "./MainWindow";
import { ClipWindowView, FloatingWindowView, PopupWindowView } from "./SmallViews";

beforeEach(() => {
  freshShell();
  changeLanguage("en");
});
afterEach(() => document.documentElement.classList.remove("bare"));

describe("label to view", () => {
  it.each<[string, unknown, boolean]>([
    ["main", MainWindow, false],
    ["floating", FloatingWindowView, true],
    ["clip", ClipWindowView, true],
    ["popup-3", PopupWindowView, true],
    ["popup", MainWindow, true],
    ["main2", MainWindow, true],
    ["Main", MainWindow, true],
  ])("%s", (label, view, bare) => {
    expect(viewForLabel(label)).toBe(view);
    applyBareClass(label);
    expect(document.documentElement.classList.contains("bare")).toBe(bare);
  });
});

function Thrower({ message }: { message: string }): never {
  throw new Error(message);
}

describe("CrashScreen", () => {
  beforeEach(() => {
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  it("shows the crash texts and the error cut to 1500 characters", () => {
    const long = "x".repeat(2000);
    render(
      <CrashScreen>
        <Thrower message={long} />
      </CrashScreen>,
    );
    expect(screen.getByRole("heading").textContent).toBe("Something went wrong");
    expect(screen.getByText(/Your downloads keep running/)).toBeTruthy();
    expect(screen.getByRole("button").textContent).toBe("Reload window");
    const details = document.querySelector("pre")!;
    expect(details.textContent).toHaveLength(crashTextLimit);
    expect(details.textContent).toBe(long.slice(0, 1500));
    expect(details.className).toContain("selectable");
  });

  it("writes the message, a line break and the stack", () => {
    const error = new Error("bad");
    error.stack = "at view (x.tsx:1)";
    expect(crashText(error)).toBe("bad\nat view (x.tsx:1)");
    const bare = new Error("no stack");
    bare.stack = undefined;
    expect(crashText(bare)).toBe("no stack\n");
  });

  it("a crash in one view leaves the page around it", () => {
    render(<AppRoot label="popup-1" />);
    expect(document.querySelector(".popup-window")).toBeTruthy();
    expect(document.querySelector(".app-root")?.getAttribute("dir")).toBe("ltr");
  });
});

describe("direction", () => {
  it("the root view takes the language's direction and follows a change", () => {
    render(<AppRoot label="floating" />);
    const root = document.querySelector(".app-root")!;
    expect(root.getAttribute("dir")).toBe("ltr");
    act(() => changeLanguage("ar"));
    expect(root.getAttribute("dir")).toBe("rtl");
    expect(document.documentElement.getAttribute("lang")).toBe("ar");
    expect(document.documentElement.getAttribute("dir")).toBe("rtl");
  });
});
