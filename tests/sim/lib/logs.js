'use strict';
// Container logs: lines a test appends per container (current and previous run), read with the
// kubelet's options (tailLines, timestamps, sinceSeconds, sinceTime, limitBytes) and followed
// until the container ends.

function stamp(date) {
  return date.toISOString().replace(/\.(\d{3})Z$/, '.$1000000Z');
}

class Logs {
  constructor() {
    this.streams = new Map(); // "ns/pod/container/run" -> {lines: [{time, text}], followers: Set}
  }

  stream(ns, pod, container, previous) {
    const key = `${ns}/${pod}/${container}/${previous ? 'previous' : 'current'}`;
    if (!this.streams.has(key)) this.streams.set(key, { lines: [], followers: new Set(), exists: !previous });
    return this.streams.get(key);
  }

  // With `unfinished`, the last line is written without its line end (a line still being
  // written when the stream breaks off).
  append(ns, pod, container, lines, { previous = false, time, unfinished = false } = {}) {
    const s = this.stream(ns, pod, container, previous);
    s.exists = true;
    for (const [i, text] of lines.entries()) {
      const line = { time: time ? new Date(time) : new Date(), text, open: unfinished && i === lines.length - 1 };
      s.lines.push(line);
      for (const f of s.followers) f.line(line);
    }
  }

  // Ends the followers of a pod's containers (the container stopped or the pod went away).
  end(ns, pod) {
    for (const [key, s] of this.streams) {
      if (key.startsWith(`${ns}/${pod}/`)) for (const f of [...s.followers]) f.end();
    }
  }

  forget(ns, pod) {
    this.end(ns, pod);
    for (const key of [...this.streams.keys()]) if (key.startsWith(`${ns}/${pod}/`)) this.streams.delete(key);
  }

  hasPrevious(ns, pod, container) {
    const s = this.streams.get(`${ns}/${pod}/${container}/previous`);
    return Boolean(s && s.exists);
  }

  select(s, q) {
    let lines = s.lines;
    const since = q.get('sinceSeconds');
    const sinceTime = q.get('sinceTime');
    if (since && /^\d+$/.test(since)) {
      const t = Date.now() - Number(since) * 1000;
      lines = lines.filter((l) => l.time.getTime() >= t);
    } else if (sinceTime && !Number.isNaN(Date.parse(sinceTime))) {
      const t = Date.parse(sinceTime);
      lines = lines.filter((l) => l.time.getTime() >= t);
    }
    const tail = q.get('tailLines');
    if (tail !== null && /^\d+$/.test(tail)) lines = Number(tail) === 0 ? [] : lines.slice(-Number(tail));
    return lines;
  }

  format(line, timestamps) {
    return `${timestamps ? `${stamp(line.time)} ` : ''}${line.text}${line.open ? '' : '\n'}`;
  }
}

module.exports = { Logs };
