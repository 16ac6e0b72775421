// The clipboard as this web view allows it: reading without a user gesture answers "" through
// the asynchronous interface, while a paste into a hidden text area gives the text.

export async function readClipboardText(): Promise<string> {
  const pasted = pasteIntoHiddenField();
  if (pasted !== null) return pasted;
  try {
    return (await navigator.clipboard?.readText?.()) ?? "";
  } catch {
    return "";
  }
}

function pasteIntoHiddenField(): string | null {
  if (typeof document === "undefined" || typeof document.execCommand !== "function") return null;
  const field = document.createElement("textarea");
  field.setAttribute("aria-hidden", "true");
  field.tabIndex = -1;
  field.style.cssText = "position:fixed;top:0;left:0;width:1px;height:1px;opacity:0;pointer-events:none";
  const focused = document.activeElement as HTMLElement | null;
  // Beside the focused element, so that a focus trap around it (an open dialog) lets the field
  // take the focus instead of pulling it back before the paste.
  const place = focused && focused !== document.body && focused.parentElement ? focused.parentElement : document.body;
  place.appendChild(field);
  try {
    field.focus();
    return document.execCommand("paste") ? field.value : null;
  } catch {
    return null;
  } finally {
    field.remove();
    focused?.focus?.();
  }
}

/** Writing works as the platform offers it; a refusal (no focus, no permission) is silent. */
export async function writeClipboardText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Nothing to show.
  }
}
