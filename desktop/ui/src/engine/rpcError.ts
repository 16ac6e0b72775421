// The error of every failed engine or shell call.

export class RpcCallError extends Error {
  readonly code: number;
  readonly reason?: string;

  constructor(message: string, code: number, reason?: string | null) {
    super(message);
    this.name = "RpcCallError";
    this.code = code;
    if (typeof reason === "string" && reason !== "") this.reason = reason;
  }

  /** From what a shell command rejects with: the engine's error object, or a text. */
  static from(error: unknown): RpcCallError {
    if (error instanceof RpcCallError) return error;
    if (typeof error === "string") return new RpcCallError(error, -32000);
    if (error instanceof Error) return new RpcCallError(error.message, -32000);
    if (error !== null && typeof error === "object") {
      const { code, message, reason } = error as { code?: unknown; message?: unknown; reason?: unknown };
      if (typeof message === "string") {
        return new RpcCallError(
          message,
          typeof code === "number" ? code : -32000,
          typeof reason === "string" ? reason : null,
        );
      }
    }
    return new RpcCallError(String(error), -32000);
  }
}
