// A stand-in for the shell in unit tests: records every call and lets the test emit app events.
import type { ShellBinding, Unlisten } from "../shell/bridge";

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
}

type Responder = (args: Record<string, unknown> | undefined) => unknown;

export class FakeShell implements ShellBinding {
  readonly calls: RecordedCall[] = [];
  readonly listened: string[] = [];
  private handlers = new Map<string, Set<(payload: unknown) => void>>();
  private responders = new Map<string, Responder>();

  constructor(readonly label = "main") {}

  /** What a command answers; a responder that throws makes the command reject with that value. */
  on(cmd: string, responder: Responder): this {
    this.responders.set(cmd, responder);
    return this;
  }

  /** Answers an engine method through `rpc`. */
  onRpc(method: string, responder: Responder): this {
    const previous = this.responders.get("rpc");
    return this.on("rpc", (args) => {
      if (args?.method === method) return responder(args.params as Record<string, unknown> | undefined);
      if (previous) return previous(args);
      throw { code: -32601, message: `unknown method: ${String(args?.method)}`, reason: null };
    });
  }

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    // The real binding sends JSON text; copying through JSON shows what would arrive.
    const sent = args === undefined ? undefined : (JSON.parse(JSON.stringify(args)) as Record<string, unknown>);
    this.calls.push({ cmd, args: sent });
    const responder = this.responders.get(cmd);
    if (!responder) return Promise.resolve(null);
    const asJson = (value: unknown) => (value === undefined ? null : JSON.parse(JSON.stringify(value)));
    try {
      return Promise.resolve(responder(sent)).then(asJson);
    } catch (error) {
      return Promise.reject(error);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    this.listened.push(event);
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(() => set!.delete(handler));
  }

  emit(event: string, payload?: unknown): void {
    for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
  }

  rpcCalls(method?: string): Record<string, unknown>[] {
    return this.calls
      .filter((c) => c.cmd === "rpc" && (method === undefined || c.args?.method === method))
      .map((c) => c.args!);
  }

  commands(cmd: string): (Record<string, unknown> | undefined)[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }
}
