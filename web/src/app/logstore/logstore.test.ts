import { describe, expect, test } from "vitest";
import { alignSeries, fieldOfMessage, flattenLines, levelOf, lokiQueryFor, maxShownLines, rangeTimes, selectorOf, seriesName, volumeStep } from "./logic";

describe("log explorer helpers", () => {
  test("lines of all streams, newest first, with source and level, at most 5,000", () => {
    const shown = flattenLines({
      truncated: false,
      streams: [
        { namespace: "shop", pod: "web-1", container: "app", node: "", unit: "", lines: ["2024-05-01T08:00:01.000000000Z ERROR boom", "2024-05-01T08:00:03.000000000Z ok"] },
        { namespace: "", pod: "", container: "", node: "n1", unit: "kubelet.service", lines: ["2024-05-01T08:00:02.000000000Z warning: slow"] },
      ],
    });
    expect(shown.map((l) => [l.time.slice(17, 19), l.source, l.level])).toEqual([
      ["03", "shop/web-1/app", ""],
      ["02", "kubelet.service", "warn"],
      ["01", "shop/web-1/app", "error"],
    ]);
    const many = flattenLines({ truncated: true, streams: [{ namespace: "a", pod: "", container: "", node: "", unit: "", lines: Array.from({ length: 6000 }, (_, i) => `2024-05-01T08:00:00.${String(i).padStart(9, "0")}Z x`) }] });
    expect(many.length).toBe(maxShownLines);
    expect(levelOf("level=info msg=started")).toBe("info");
    expect(levelOf("[ERR] failed")).toBe("error");
  });

  test("queries, selectors, ranges and steps", () => {
    expect(lokiQueryFor({ namespace: "shop", pod: "web-1" })).toBe('{namespace="shop", pod="web-1"}');
    expect(lokiQueryFor(null)).toBe('{namespace=~".+"}');
    expect(selectorOf('{app="x"} |= "err"')).toBe('{app="x"}');
    expect(selectorOf("rate(x)")).toBeNull();
    expect(rangeTimes(3600, Date.parse("2024-05-01T08:00:00.750Z"))).toEqual({ start: "2024-05-01T07:00:00.000Z", end: "2024-05-01T08:00:00.000Z" });
    expect(volumeStep(60)).toBe(1);
    expect(volumeStep(3600)).toBe(30);
  });

  test("volume columns share one time axis", () => {
    const series = [
      { labels: { detected_level: "error" }, points: [[60, 2]] as [number, number | null][] },
      { labels: { detected_level: "warn" }, points: [[0, 1], [60, 3]] as [number, number | null][] },
    ];
    expect(alignSeries(series)).toEqual([[0, 60], [null, 2], [1, 3]]);
    expect(seriesName(series[0])).toBe("error");
    expect(seriesName({ labels: {}, points: [] })).toBe("lines");
  });

  test("a refusal of the settings is shown beside its field", () => {
    expect(fieldOfMessage("The store needs an https address.")).toBe("url");
    expect(fieldOfMessage("The tenant may use letters, digits, - _ . and |.")).toBe("tenant");
    expect(fieldOfMessage('"bad key" is not a valid Secret key.')).toBe("auth");
    expect(fieldOfMessage("Secret logging/creds has no key token.")).toBe("auth");
    expect(fieldOfMessage("The CA bundle is not valid PEM.")).toBe("caPem");
    expect(fieldOfMessage("Choose the value that names this cluster.")).toBe("labelValue");
    expect(fieldOfMessage("Loki could not be reached.")).toBeNull();
  });
});
