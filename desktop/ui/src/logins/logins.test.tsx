import "../test/domStubs";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { DialogHost } from "../dialogs/DialogHost";
import { changeLanguage } from "../i18n";
import { uiStore } from "../store/uiStore";
import type { FakeShell } from "../test/fakeShell";
import { freshShell, settle } from "../test/harness";

let shell: FakeShell;
let logins: { id: number; pattern: string; username: string; cleartext: boolean }[];
beforeEach(() => {
  shell = freshShell();
  changeLanguage("en");
  logins = [{ id: 3, pattern: "ftp.a.test", username: "bob", cleartext: true }];
  shell.onRpc("logins.list", () => logins);
  shell.onRpc("logins.set", () => ({ id: 4 }));
  shell.onRpc("logins.delete", (p) => {
    logins = logins.filter((l) => l.id !== p!.id);
    return { ok: true };
  });
});

async function openLogins() {
  uiStore.getState().open({ kind: "logins" });
  render(<DialogHost />);
  await act(() => settle());
}
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const input = (name: string) => screen.getByLabelText(name) as HTMLInputElement;
const sent = () => shell.rpcCalls("logins.set").map((c) => c.params);

describe("site logins", () => {
  it.each<[string, boolean, Record<string, unknown>]>([
    ["off by default", false, { pattern: "*.A.test", username: "ann", password: "pw", cleartext: false }],
    ["ticked", true, { pattern: "*.A.test", username: "ann", password: "pw", cleartext: true }],
  ])("a new login with the clear-text box %s", async (_n, tick, params) => {
    await openLogins();
    fireEvent.click(button("Add a login"));
    const box = screen.getByRole("checkbox", { name: "Also send over unencrypted connections (http, ftp)" }) as HTMLInputElement;
    expect(box.checked).toBe(false);
    fireEvent.change(input("Site"), { target: { value: "*.A.test" } });
    fireEvent.change(input("User name"), { target: { value: "ann" } });
    expect(button("Save").disabled).toBe(true);
    fireEvent.change(input("Password"), { target: { value: "pw" } });
    if (tick) fireEvent.click(box);
    fireEvent.click(button("Save"));
    await act(() => settle());
    expect(sent()).toEqual([params]);
    expect(shell.rpcCalls("logins.list")).toHaveLength(2);
  });

  it("editing keeps the stored password when the box stays empty and shows the login's clear-text choice", async () => {
    await openLogins();
    fireEvent.click(button("Edit"));
    expect([input("Site").value, input("User name").value, input("Password").value]).toEqual(["ftp.a.test", "bob", ""]);
    expect(screen.getByText("Leave empty to keep the saved password.")).toBeTruthy();
    expect((screen.getByRole("checkbox", { name: /unencrypted/ }) as HTMLInputElement).checked).toBe(true);
    fireEvent.click(button("Save"));
    await act(() => settle());
    expect(sent()).toEqual([{ id: 3, pattern: "ftp.a.test", username: "bob", cleartext: true }]);
  });

  it("Cancel returns to the list without a call; deleting the last login shows the empty note", async () => {
    await openLogins();
    fireEvent.click(button("Add a login"));
    fireEvent.click(button("Cancel"));
    expect(sent()).toEqual([]);
    fireEvent.click(button("Delete"));
    await act(() => settle());
    expect(shell.rpcCalls("logins.delete")[0]!.params).toEqual({ id: 3 });
    expect(screen.getByText("No saved logins yet.")).toBeTruthy();
  });

  it("a refusal keeps the form as typed", async () => {
    shell.onRpc("logins.set", () => {
      throw { code: -32602, message: "a site is a host or *. and a host", reason: "invalid" };
    });
    await openLogins();
    fireEvent.click(button("Add a login"));
    fireEvent.change(input("Site"), { target: { value: "a b" } });
    fireEvent.change(input("User name"), { target: { value: "x" } });
    fireEvent.change(input("Password"), { target: { value: "y" } });
    fireEvent.click(button("Save"));
    await act(() => settle());
    expect(uiStore.getState().dialogs.map((d) => d.kind)).toEqual(["logins", "error"]);
    expect(input("Site").value).toBe("a b");
  });
});
