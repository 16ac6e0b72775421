// The page's one way to the shell: the object the shell's start script puts on the window.

export type Unlisten = () => void;

export interface ShellBinding {
  readonly label: string;
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __ORVANE__?: ShellBinding;
  }
}

/** A page opened outside the program (a plain browser): every call fails as the shell would. */
const absentShell: ShellBinding = {
  label: "main",
  invoke: (cmd) => Promise.reject(`Command ${cmd} not available outside ORVANE`),
  listen: () => Promise.resolve(() => {}),
};

let current: ShellBinding | null = null;

export function shell(): ShellBinding {
  if (current) return current;
  return (typeof window !== "undefined" && window.__ORVANE__) || absentShell;
}

/** Tests put their fake in place of the window's binding. */
export function useShellBinding(binding: ShellBinding | null): void {
  current = binding;
}

/** The window's label, read once; one that cannot be read counts as "main". */
export function windowLabel(): string {
  try {
    const label = shell().label;
    return typeof label === "string" && label !== "" ? label : "main";
  } catch {
    return "main";
  }
}

/** Arguments cross as JSON: a field left undefined is absent, never null. */
export function jsonArgs(args: Record<string, unknown> | undefined): Record<string, unknown> | undefined {
  if (args === undefined) return undefined;
  return JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
}

export function invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
  return shell().invoke(cmd, jsonArgs(args));
}

export function listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  return shell().listen(event, handler);
}
