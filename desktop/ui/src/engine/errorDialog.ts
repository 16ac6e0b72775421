// The one place where a failed user action becomes an error dialog.
import { errorDetailLine, errorText, translate } from "../i18n";
import { uiStore } from "../store/uiStore";
import { RpcCallError } from "./rpcError";

export function errorDialogFor(error: unknown) {
  const failure = RpcCallError.from(error);
  const shown = { code: failure.reason, message: failure.message };
  return {
    kind: "error",
    title: translate("dialog.errorTitle"),
    message: errorText("dialog", shown),
    code: errorDetailLine(shown),
  };
}

/**
 * The call's value, or nothing at all after a failure, which has then been shown. Nothing is not
 * null: some calls answer null on success.
 */
export async function withErrorDialog<T>(pending: Promise<T> | (() => Promise<T>)): Promise<T | undefined> {
  try {
    return await (typeof pending === "function" ? pending() : pending);
  } catch (error) {
    uiStore.getState().open(errorDialogFor(error));
    return undefined;
  }
}

/** Runs the call through the error dialog; true when it succeeded. */
export async function succeeded(run: Promise<unknown> | (() => Promise<unknown>)): Promise<boolean> {
  return (
    (await withErrorDialog(async () => {
      await (typeof run === "function" ? run() : run);
      return true;
    })) === true
  );
}
