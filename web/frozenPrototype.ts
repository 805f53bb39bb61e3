// The page freezes Object.prototype before its scripts run, so assigning a property that the
// prototype already has (toString) to a plain object throws. The terminal library's key-code
// namespace does that once at load; this build step turns it into a property definition.
import type { Plugin } from "vite";

const assignment = /([A-Za-z_$][\w$]*)\.toString=([A-Za-z_$][\w$]*);/g;

export function frozenPrototypeCompat(): Plugin {
  return {
    name: "velor-frozen-prototype",
    transform(code, id) {
      if (!/[\\/]@xterm[\\/]xterm[\\/]/.test(id)) return null;
      const fixed = code.replace(
        assignment,
        (_, target: string, value: string) =>
          `Object.defineProperty(${target},"toString",{value:${value},writable:!0,configurable:!0,enumerable:!0});`,
      );
      return fixed === code ? null : { code: fixed, map: null };
    },
  };
}
