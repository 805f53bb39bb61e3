import { describe, expect, it } from "vitest";
import type { PortForwardInfo, SavedForwardStatus } from "../../api/commands";
import { forwardAddress, forwardRows, objectPorts, readLocalPort } from "./model";

const info = (id: number, over: Partial<PortForwardInfo> = {}): PortForwardInfo => ({
  id,
  clusterId: "c1",
  namespace: "shop",
  target: "service/web",
  pod: "web-1",
  remotePort: 80,
  localPort: 40000 + id,
  saved: "",
  https: false,
  ...over,
});
const saved = (id: string, running: PortForwardInfo | null, error: string | null = null): SavedForwardStatus => ({
  saved: { id, clusterId: "c1", namespace: "shop", kind: "service", name: "web", port: 80, localPort: 8080, https: false },
  running,
  error,
});

describe("forward rows", () => {
  it("joins remembered and running forwards with their state", () => {
    const r1 = info(1, { saved: "a", localPort: 8080, https: true });
    const rows = forwardRows("c1", [saved("a", r1), saved("b", null, "Local port 8080 is not free."), saved("c", null)], [
      r1,
      info(2, { target: "pod/db-0", remotePort: 5432 }),
      info(3, { clusterId: "other" }),
    ]);
    expect(rows.map((r) => [r.key, r.status, r.localPort, r.https, r.error])).toEqual([
      ["saved-a", "running", 8080, true, null],
      ["saved-b", "failed", 8080, false, "Local port 8080 is not free."],
      ["saved-c", "stopped", 8080, false, null],
      ["running-2", "running", 40002, false, null],
    ]);
    expect(rows[3]).toMatchObject({ kind: "pod", name: "db-0", port: 5432, saved: null });
  });

  it("writes the local address with its scheme", () => {
    expect(forwardAddress(8443, true)).toBe("https://127.0.0.1:8443/");
    expect(forwardAddress(8080, false)).toBe("http://127.0.0.1:8080/");
  });

  it("offers the ports an object declares, once each", () => {
    const pod = { spec: { containers: [{ name: "app", ports: [{ containerPort: 8080, name: "http" }, { containerPort: 8080 }] }, { name: "side" }] } };
    expect(objectPorts("pod", pod)).toEqual([{ port: 8080, label: "8080 · http · app · TCP" }]);
    const svc = { spec: { ports: [{ port: 443, name: "https" }, { port: 0 }] } };
    expect(objectPorts("service", svc)).toEqual([{ port: 443, label: "443 · https · TCP" }]);
    expect(objectPorts("service", {})).toEqual([]);
  });

  it.each([
    ["", 0],
    [" 8080 ", 8080],
    ["65535", 65535],
    ["65536", null],
    ["0", null],
    ["80a", null],
  ])("reads the local port %j as %j", (text, port) => {
    expect(readLocalPort(text)).toBe(port);
  });
});
