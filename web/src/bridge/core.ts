// The page side of the command bridge: calls with promises, per-call channels and app events,
// over a shell object that carries text only. Kept free of QWebChannel so it can be tested.

/** A signal of the shell object, as QWebChannel exposes Qt signals. */
export interface ShellSignal<Args extends unknown[]> {
  connect(handler: (...args: Args) => void): void;
}

/** The object the desktop shell publishes to the main page. */
export interface ShellObject {
  call(key: string, payload: string, callId: number): void;
  replied: ShellSignal<[callId: number, ok: boolean, json: string]>;
  channelMessage: ShellSignal<[channelId: number, json: string]>;
  appEvent: ShellSignal<[name: string, json: string]>;
}

/** The error record of a command that ran and failed. */
export interface AppError {
  code: string;
  message: string;
  detail: string | null;
  hint: string | null;
}

export function isAppError(value: unknown): value is AppError {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as AppError).code === "string" &&
    typeof (value as AppError).message === "string"
  );
}

/** The text a failed call shows a person: the error's message, or the refusal text. */
export function errorText(error: unknown): string {
  if (isAppError(error)) return error.hint ? `${error.message} ${error.hint}` : error.message;
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

const channelPrefix = "__CHANNEL__:";

interface Pending {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

// Call and channel numbers start at a random point per document, so a late answer meant for
// the document before a reload cannot be taken for one of this document's.
function randomBase(limit: number): number {
  const words = new Uint32Array(1);
  crypto.getRandomValues(words);
  return 1 + (words[0] % limit);
}

export class Bridge {
  private nextCallId = randomBase(2 ** 30) * 1024;
  private nextChannelId = randomBase(2 ** 30);
  private readonly pending = new Map<number, Pending>();
  private readonly channels = new Map<number, (message: unknown) => void>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly shell: Promise<ShellObject>;

  constructor(shell: Promise<ShellObject>) {
    this.shell = shell.then((object) => {
      object.replied.connect((id, ok, json) => this.settle(id, ok, json));
      object.channelMessage.connect((id, json) => this.deliver(id, json));
      object.appEvent.connect((name, json) => this.emitLocal(name, json));
      return object;
    });
    // A page outside the shell gets the refusal from each call; nothing is left unhandled.
    this.shell.catch(() => {});
  }

  /** Calls a command or shell key; resolves with its JSON result, rejects with its error. */
  async invoke<T = unknown>(key: string, args: Record<string, unknown> = {}): Promise<T> {
    const object = await this.shell;
    const id = this.nextCallId++;
    // Channels serialise themselves as "__CHANNEL__:N" through toJSON.
    const payload = JSON.stringify(args);
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      object.call(key, payload, id);
    });
  }

  /** Registers a channel handler; returns the channel's number. */
  openChannel(handler: (message: unknown) => void): number {
    const id = this.nextChannelId++;
    this.channels.set(id, handler);
    return id;
  }

  closeChannel(id: number): void {
    this.channels.delete(id);
  }

  /** Listens to an app event; returns the function that stops listening. */
  listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    const h = handler as (payload: unknown) => void;
    set.add(h);
    return () => set.delete(h);
  }

  private settle(id: number, ok: boolean, json: string): void {
    const call = this.pending.get(id);
    if (!call) return;
    this.pending.delete(id);
    let value: unknown;
    try {
      value = JSON.parse(json);
    } catch {
      call.reject(`The shell sent an unreadable reply: ${json}`);
      return;
    }
    if (ok) call.resolve(value);
    else call.reject(value);
  }

  private deliver(id: number, json: string): void {
    const handler = this.channels.get(id);
    if (handler) handler(JSON.parse(json));
  }

  private emitLocal(name: string, json: string): void {
    const set = this.listeners.get(name);
    if (!set) return;
    const payload = JSON.parse(json);
    for (const handler of [...set]) handler(payload);
  }
}

/** A per-call event channel: pass it as a command argument, receive the command's events. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  private readonly bridge: Bridge;

  constructor(bridge: Bridge, onmessage: (message: T) => void = () => {}) {
    this.bridge = bridge;
    this.onmessage = onmessage;
    this.id = bridge.openChannel((message) => this.onmessage(message as T));
  }

  /** Stops delivery to this page; the command that sends on it is stopped by its own call. */
  close(): void {
    this.bridge.closeChannel(this.id);
  }

  toJSON(): string {
    return `${channelPrefix}${this.id}`;
  }
}
