// The backend calls behind each kind of console tab: an exec session into a container, a
// node shell (its own privileged pod), a local terminal prepared for a cluster. Each start
// opens a channel for the session's events; stopping closes it.
import { Channel } from "../../bridge";
import * as api from "../../api/commands";
import type { ExecShell, NodeShellInfo, ShellEvent, TerminalProfile } from "../../api/commands";
import type { SessionDriver } from "./session";

function withChannel<Info>(
  start: (cols: number, rows: number, channel: Channel<ShellEvent>) => Promise<{ session: number; info?: Info }>,
  calls: Pick<SessionDriver, "input" | "resize"> & { stop(session: number): Promise<unknown> },
): SessionDriver<Info> {
  const channels = new Map<number, Channel<ShellEvent>>();
  return {
    async start(cols, rows, onEvent) {
      const channel = new Channel<ShellEvent>(onEvent);
      try {
        const started = await start(cols, rows, channel);
        channels.set(started.session, channel);
        return started;
      } catch (e) {
        channel.close();
        throw e;
      }
    },
    input: calls.input,
    resize: calls.resize,
    async stop(session) {
      try {
        await calls.stop(session);
      } finally {
        channels.get(session)?.close();
        channels.delete(session);
      }
    },
  };
}

export function execDriver(a: {
  clusterId: string;
  namespace: string;
  pod: string;
  container: string;
  shell: ExecShell;
  confirmed: boolean;
}): SessionDriver {
  return withChannel(
    async (cols, rows, onEvent) => ({
      session: await api.execStart({
        id: a.clusterId,
        namespace: a.namespace,
        pod: a.pod,
        container: a.container,
        shell: a.shell,
        cols,
        rows,
        confirmed: a.confirmed,
        onEvent,
      }),
    }),
    { input: api.execInput, resize: api.execResize, stop: api.execStop },
  );
}

export function terminalDriver(a: { clusterId: string; namespace: string | null; profile: TerminalProfile }): SessionDriver {
  return withChannel(
    async (cols, rows, onEvent) => ({
      session: await api.terminalStart({ id: a.clusterId, namespace: a.namespace, profile: a.profile, cols, rows, onEvent }),
    }),
    { input: api.terminalInput, resize: api.terminalResize, stop: api.terminalStop },
  );
}

export function nodeShellDriver(a: {
  clusterId: string;
  node: string;
  registryPrefix: string;
  confirmation: string;
}): SessionDriver<NodeShellInfo> {
  return withChannel<NodeShellInfo>(
    async (cols, rows, onEvent) => {
      const info = await api.nodeShellStart({
        id: a.clusterId,
        node: a.node,
        registryPrefix: a.registryPrefix,
        cols,
        rows,
        confirmation: a.confirmation,
        onEvent,
      });
      return { session: info.session, info };
    },
    // The shell's keys and size go through the exec calls; the stop also deletes the pod.
    { input: api.execInput, resize: api.execResize, stop: api.nodeShellStop },
  );
}

/** The image a node shell's pod runs, as the backend builds it from the registry prefix. */
export function nodeShellImage(prefix: string): string {
  return `${prefix.replace(/\/+$/, "")}/alpine:3.24.2@sha256:294b683cb724975bec92580e1e685676bd4b50bda910ddb8c51d4cabeaec77e6`;
}

export const profileLabel = (p: TerminalProfile) =>
  p.kind === "cmd" ? "Shell" : p.kind === "powerShell" ? "PowerShell" : `WSL ${p.distro}`;
