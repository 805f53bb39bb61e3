// React hooks over the live-list and window models: open on mount, close on unmount, mark
// idle while the page is hidden.
import { useEffect, useRef, useState } from "react";
import * as api from "../../api/commands";
import type { ListEvent, WatchTarget, WindowContext, WindowEvent, WindowView } from "../../api/commands";
import { Channel } from "../../bridge";
import { LiveList } from "../../lib/liveList";
import { noteError } from "../../lib/session";
import { WindowModel } from "../../lib/windowModel";

/** A filter box that the "/" key focuses, unless the person is typing somewhere already. */
export function useSlashFocus() {
  const box = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      const typing = document.activeElement?.tagName === "INPUT" || document.activeElement?.tagName === "TEXTAREA";
      if (e.key === "/" && !typing) {
        e.preventDefault();
        box.current?.focus();
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);
  return box;
}

/** True while the window is minimised or otherwise hidden. */
export function usePageHidden(): boolean {
  const [hidden, setHidden] = useState(document.visibilityState === "hidden");
  useEffect(() => {
    const update = () => setHidden(document.visibilityState === "hidden");
    document.addEventListener("visibilitychange", update);
    return () => document.removeEventListener("visibilitychange", update);
  }, []);
  return hidden;
}

// Draws at most once per animation frame however many events arrive.
function useFrameRedraw(): [number, () => void] {
  const [round, setRound] = useState(0);
  const pending = useRef(false);
  const redraw = () => {
    if (pending.current) return;
    pending.current = true;
    requestAnimationFrame(() => {
      pending.current = false;
      setRound((r) => r + 1);
    });
  };
  return [round, redraw];
}

/** One open live list or window: its subscription once the backend answered. */
interface Stream {
  id: number | null;
  close(): void;
}

/**
 * Opens a stream whose events may arrive before its subscription number does: they wait and
 * are applied in order once it is known. Closing before the answer closes it on arrival.
 */
function openStream<E>(
  open: (channel: Channel<E>) => Promise<number>,
  apply: (event: E) => void,
  opened: (id: number) => void,
  failed: (error: unknown) => void,
): Stream {
  let closed = false;
  const early: E[] = [];
  const stream: Stream = {
    id: null,
    close: () => {
      closed = true;
      channel.close();
      if (stream.id !== null) void api.resourceUnwatch(stream.id).catch(noteError);
      stream.id = null;
    },
  };
  const channel = new Channel<E>((event) => {
    if (stream.id === null) early.push(event);
    else apply(event);
  });
  open(channel).then(
    (id) => {
      if (closed) {
        void api.resourceUnwatch(id);
        return;
      }
      stream.id = id;
      for (const event of early.splice(0)) apply(event);
      opened(id);
    },
    (e) => {
      noteError(e);
      failed(e);
    },
  );
  return stream;
}

/** Acknowledgements and idle marks of the stream in `holder`, once it has its number. */
function streamLink(holder: { current: Stream | null }) {
  const id = () => holder.current?.id ?? null;
  return {
    ack: (seq: number) => {
      const at = id();
      return at === null ? Promise.resolve() : api.resourceWatchAck(at, seq);
    },
    idle: (idle: boolean) => {
      const at = id();
      return at === null ? Promise.resolve() : api.resourceWatchIdle(at, idle);
    },
  };
}

export function useLiveList(clusterId: string, target: WatchTarget, namespaces: string[], hidden: boolean) {
  const [round, redraw] = useFrameRedraw();
  const [openError, setOpenError] = useState<unknown>(null);
  const [model, setModel] = useState<LiveList | null>(null);
  const key = `${clusterId}|${target.group}|${target.plural}|${namespaces.join(",")}`;
  useEffect(() => {
    const holder: { current: Stream | null } = { current: null };
    const list = new LiveList(streamLink(holder), redraw, noteError);
    setModel(list);
    setOpenError(null);
    holder.current = openStream<ListEvent>(
      (channel) => api.resourceWatch(clusterId, target, namespaces, channel),
      (event) => list.apply(event),
      () => {},
      setOpenError,
    );
    return () => holder.current?.close();
    // The key holds everything the list depends on.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  useEffect(() => model?.setHidden(hidden), [model, hidden]);
  return { model, openError, round };
}

export function useWindow(
  clusterId: string,
  target: WatchTarget,
  namespaces: string[],
  view: WindowView,
  context: WindowContext,
  hidden: boolean,
) {
  const [round, redraw] = useFrameRedraw();
  const [openError, setOpenError] = useState<unknown>(null);
  const [model, setModel] = useState<WindowModel | null>(null);
  const stream = useRef<Stream | null>(null);
  const subscription = { get current() { return stream.current?.id ?? null; } };
  const first = useRef({ view, context });
  first.current = { view, context };
  const key = `${clusterId}|${target.group}|${target.plural}|${namespaces.join(",")}`;
  useEffect(() => {
    const win = new WindowModel(streamLink(stream), redraw, noteError);
    setModel(win);
    setOpenError(null);
    stream.current = openStream<WindowEvent>(
      (channel) =>
        api.resourceWindowWatch(clusterId, target, namespaces, first.current.view, first.current.context, channel),
      (event) => win.apply(event),
      // Settings changed while the window opened are sent now.
      (id) => void api.resourceWindowView(id, first.current.view).catch(noteError),
      setOpenError,
    );
    return () => {
      stream.current?.close();
      stream.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  const viewText = JSON.stringify(view);
  useEffect(() => {
    if (subscription.current !== null) void api.resourceWindowView(subscription.current, view).catch(noteError);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [viewText]);
  const contextText = JSON.stringify(context);
  useEffect(() => {
    if (subscription.current !== null) void api.resourceWindowContext(subscription.current, context).catch(noteError);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [contextText]);
  useEffect(() => model?.setHidden(hidden), [model, hidden]);
  return { model, openError, round, subscription };
}
