import { defineConfig } from "vitest/config";
import { velorFonts } from "./fonts";
import { frozenPrototypeCompat } from "./frozenPrototype";

// The build output is compiled into the desktop program and served under its own origin with
// a strict content security policy, so: one script, no inline assets (fonts would become data:
// addresses that font-src refuses), and syntax for the Chromium 102 of Qt 6.4 WebEngine.
export default defineConfig({
  base: "/",
  plugins: [velorFonts(), frozenPrototypeCompat()],
  build: {
    target: "chrome102",
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      input: { main: "index.html", splash: "splash.html" },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        // Lazily loaded library code (icon paths) stays inside the one application script.
        manualChunks: (id) => (/splash/.test(id) ? undefined : "main"),
      },
    },
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  test: { environment: "node" },
});
