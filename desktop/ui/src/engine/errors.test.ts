import { beforeEach, describe, expect, it } from "vitest";
import { changeLanguage } from "../i18n";
import { uiStore } from "../store/uiStore";
import { freshShell } from "../test/harness";
import type { FakeShell } from "../test/fakeShell";
import { api } from "./api";
import { withErrorDialog } from "./errorDialog";
import { RpcCallError } from "./rpcError";

let shell: FakeShell;
beforeEach(() => {
  shell = freshShell();
  changeLanguage("en");
});

describe("RpcCallError.from", () => {
  it.each([
    [
      "the shell's not-connected object, reason null",
      { code: -32099, message: "the ORVANE engine is not connected", reason: null },
      { code: -32099, message: "the ORVANE engine is not connected", reason: undefined },
    ],
    ["an engine error with a reason", { code: -32000, message: "not found: download x", reason: "not_found" }, { code: -32000, message: "not found: download x", reason: "not_found" }],
    ["a parameter error", { code: -32602, message: "ids: expected a list" }, { code: -32602, message: "ids: expected a list", reason: undefined }],
    ["a text", "only .txt or .log files", { code: -32000, message: "only .txt or .log files", reason: undefined }],
    ["a thrown Error", new Error("boom"), { code: -32000, message: "boom", reason: undefined }],
  ])("%s", (_name, input, expected) => {
    const error = RpcCallError.from(input);
    expect(error).toBeInstanceOf(RpcCallError);
    expect({ code: error.code, message: error.message, reason: error.reason }).toEqual(expected);
    expect("reason" in error).toBe(expected.reason !== undefined);
  });

  it("turns every rejection of an engine call into an RpcCallError", async () => {
    shell.on("rpc", () => {
      throw { code: -32099, message: "the ORVANE engine is not connected", reason: null };
    });
    const failure = await api.info().catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(RpcCallError);
    expect(failure).toMatchObject({ code: -32099 });
  });
});

describe("withErrorDialog", () => {
  it.each([
    [
      "a reason with a text shows that text",
      { code: -32000, message: "request timed out after 60 s", reason: "timeout" },
      { message: "The server took too long to answer.", code: "timeout · request timed out after 60 s" },
    ],
    [
      "a reason without a text shows the message",
      { code: -32000, message: "database is locked", reason: "database" },
      { message: "database is locked", code: "database · database is locked" },
    ],
    [
      "no reason shows the generic text and the message alone",
      { code: -32099, message: "the ORVANE engine is not connected", reason: null },
      { message: "ORVANE could not complete this action.", code: "the ORVANE engine is not connected" },
    ],
    [
      "a shell command's text",
      "only .txt or .log files",
      { message: "ORVANE could not complete this action.", code: "only .txt or .log files" },
    ],
  ])("%s", async (_name, rejection, shown) => {
    const result = await withErrorDialog(Promise.reject(rejection));
    expect(result).toBeUndefined();
    expect(uiStore.getState().dialogs).toEqual([{ kind: "error", title: "Something went wrong", ...shown }]);
  });

  it("passes a success through, null included, and opens nothing", async () => {
    await expect(withErrorDialog(Promise.resolve(null))).resolves.toBeNull();
    await expect(withErrorDialog(() => Promise.resolve(7))).resolves.toBe(7);
    expect(uiStore.getState().dialogs).toEqual([]);
  });

  it("resolves with no value at all on failure, which differs from null", async () => {
    const outcome = await withErrorDialog(Promise.reject("x"));
    expect(outcome === undefined && outcome !== null).toBe(true);
  });

  it("shows the texts of the interface language", async () => {
    changeLanguage("ar");
    await withErrorDialog(Promise.reject({ code: -32000, message: "m", reason: "timeout" }));
    const [dialog] = uiStore.getState().dialogs;
    expect(dialog.message).not.toBe("The server took too long to answer.");
    expect(dialog.code).toBe("timeout · m");
  });
});
