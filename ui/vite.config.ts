import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import type { Plugin } from "vite";

// The page names its font files for preloading, so text is drawn in Geist from the first frame.
function preloadFonts(): Plugin {
  return {
    name: "olmex-preload-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        const fonts = Object.keys(ctx.bundle ?? {}).filter((f) => f.endsWith(".woff2")).sort();
        return {
          html,
          tags: fonts.map((f) => ({
            tag: "link",
            attrs: { rel: "preload", href: `/${f}`, as: "font", type: "font/woff2", crossorigin: "" },
            injectTo: "head" as const,
          })),
        };
      },
    },
  };
}

// One page ("/") plus the hand-written splash page, which is copied from public/ unchanged so
// that its inline script keeps the exact characters the desktop build hashes.
export default defineConfig({
  plugins: [react(), tailwindcss(), preloadFonts()],
  base: "/",
  build: {
    outDir: "out-build",
    emptyOutDir: true,
    assetsDir: "assets",
    // Fonts and pictures stay files: the page policy allows data: fonts, but files compress and
    // cache better in the embedded asset table.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: { port: 3400, strictPort: true, host: "127.0.0.1" },
  test: {
    environment: "jsdom",
    globals: true,
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    setupFiles: ["src/test/setup.ts"],
    testTimeout: 20000,
  },
});
