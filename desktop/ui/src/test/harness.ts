// Puts a fresh fake shell and an empty store in place for each test.
import { useShellBinding } from "../shell/bridge";
import { initialData, uiStore } from "../store/uiStore";
import { FakeShell } from "./fakeShell";

export function freshShell(label = "main"): FakeShell {
  const fake = new FakeShell(label);
  useShellBinding(fake);
  uiStore.getState().flushEvents();
  uiStore.setState({ ...initialData(), openExternal: (d) => uiStore.getState().open(d) });
  return fake;
}

/** Lets pending promise callbacks run; no timers involved. */
export async function settle(rounds = 10): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
