// React hooks over the live-list and window models: open on mount, close on unmount, mark
// idle while the page is hidden.
import { useEffect, useRef, useState } from "react";
import * as api from "../../api/commands";
import type { ListEvent, WatchTarget, WindowContext, WindowEvent, WindowView } from "../../api/commands";
import { Channel } from "../../bridge";
import { LiveList } from "../../lib/liveList";
import { noteError } from "../../lib/session";
import { WindowModel } from "../../lib/windowModel";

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

export function useLiveList(clusterId: string, target: WatchTarget, namespaces: string[], hidden: boolean) {
  const [round, redraw] = useFrameRedraw();
  const [openError, setOpenError] = useState<unknown>(null);
  const [model, setModel] = useState<LiveList | null>(null);
  const key = `${clusterId}|${target.group}|${target.plural}|${namespaces.join(",")}`;
  useEffect(() => {
    let subscription: number | null = null;
    let closed = false;
    const list = new LiveList(
      {
        ack: (seq) => (subscription === null ? Promise.resolve() : api.resourceWatchAck(subscription, seq)),
        idle: (idle) => (subscription === null ? Promise.resolve() : api.resourceWatchIdle(subscription, idle)),
      },
      redraw,
      noteError,
    );
    // Events can arrive before the call answers: they wait here until the id is known.
    const early: ListEvent[] = [];
    const channel = new Channel<ListEvent>((event) => {
      if (subscription === null) early.push(event);
      else list.apply(event);
    });
    setModel(list);
    setOpenError(null);
    api.resourceWatch(clusterId, target, namespaces, channel).then(
      (id) => {
        if (closed) {
          void api.resourceUnwatch(id);
          return;
        }
        subscription = id;
        for (const event of early.splice(0)) list.apply(event);
      },
      (e) => {
        noteError(e);
        setOpenError(e);
      },
    );
    return () => {
      closed = true;
      channel.close();
      if (subscription !== null) void api.resourceUnwatch(subscription).catch(noteError);
    };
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
  const subscription = useRef<number | null>(null);
  const first = useRef({ view, context });
  first.current = { view, context };
  const key = `${clusterId}|${target.group}|${target.plural}|${namespaces.join(",")}`;
  useEffect(() => {
    let closed = false;
    subscription.current = null;
    const win = new WindowModel(
      {
        ack: (seq) => (subscription.current === null ? Promise.resolve() : api.resourceWatchAck(subscription.current, seq)),
        idle: (idle) => (subscription.current === null ? Promise.resolve() : api.resourceWatchIdle(subscription.current, idle)),
      },
      redraw,
      noteError,
    );
    const early: WindowEvent[] = [];
    const channel = new Channel<WindowEvent>((event) => {
      if (subscription.current === null) early.push(event);
      else win.apply(event);
    });
    setModel(win);
    setOpenError(null);
    api.resourceWindowWatch(clusterId, target, namespaces, first.current.view, first.current.context, channel).then(
      (id) => {
        if (closed) {
          void api.resourceUnwatch(id);
          return;
        }
        subscription.current = id;
        for (const event of early.splice(0)) win.apply(event);
        // Settings changed while the window opened are sent now.
        void api.resourceWindowView(id, first.current.view).catch(noteError);
      },
      (e) => {
        noteError(e);
        setOpenError(e);
      },
    );
    return () => {
      closed = true;
      channel.close();
      if (subscription.current !== null) void api.resourceUnwatch(subscription.current).catch(noteError);
      subscription.current = null;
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
