// The bridge of this page to the Velor backend, over the QWebChannel that the desktop shell
// gives the main window. Import from here: invoke, Channel, listen, appWindow, openDialog.
import { Bridge, Channel as ChannelBase, type ShellObject } from "./core";

export { errorText, isAppError } from "./core";
export type { AppError } from "./core";

interface QtChannel {
  objects: Record<string, unknown>;
}

declare global {
  interface Window {
    qt?: { webChannelTransport?: unknown };
    QWebChannel?: new (transport: unknown, ready: (channel: QtChannel) => void) => unknown;
  }
}

// The shell serves Qt's QWebChannel client under the page's own origin.
function loadWebChannelClient(): Promise<void> {
  if (window.QWebChannel) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = "/qwebchannel.js";
    script.onload = () => resolve();
    script.onerror = () => reject("This page is not connected to Velor.");
    document.head.appendChild(script);
  });
}

async function connectShell(): Promise<ShellObject> {
  const transport = window.qt?.webChannelTransport;
  if (!transport) throw "This page is not connected to Velor.";
  await loadWebChannelClient();
  const QWebChannel = window.QWebChannel;
  if (!QWebChannel) throw "This page is not connected to Velor.";
  return new Promise<ShellObject>((resolve, reject) => {
    new QWebChannel(transport, (channel) => {
      const shell = channel.objects.velor;
      if (shell) resolve(shell as ShellObject);
      else reject("This page is not connected to Velor.");
    });
  });
}

export const bridge = new Bridge(connectShell());

export function invoke<T = unknown>(key: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge.invoke<T>(key, args);
}

export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  return bridge.listen<T>(event, handler);
}

export class Channel<T = unknown> extends ChannelBase<T> {
  constructor(onmessage?: (message: T) => void) {
    super(bridge, onmessage);
  }
}

/** The main window, for a title bar drawn by the page. */
export const appWindow = {
  minimize: () => invoke<null>("plugin:window|minimize"),
  toggleMaximize: () => invoke<null>("plugin:window|toggle_maximize"),
  /** Sends the close request: the window hides (or the program quits without a tray). */
  close: () => invoke<null>("plugin:window|close"),
  /** Ends the program. */
  destroy: () => invoke<null>("plugin:window|destroy"),
  /** Moves the window with the pointer; call from a mousedown handler. */
  startDragging: () => invoke<null>("plugin:window|start_dragging"),
};

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The native chooser for one file or one folder; null when the user cancels. */
export function openDialog(options: OpenDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|open", { options });
}

declare global {
  interface Window {
    velor?: { invoke: typeof invoke; listen: typeof listen; Channel: typeof Channel };
  }
}

// The same functions for scripts that the shell runs in the page (diagnosis, the end-to-end
// test); they reach nothing that the page itself could not.
Object.defineProperty(window, "velor", {
  value: Object.freeze({ invoke, listen, Channel }),
  enumerable: false,
});
