/// <reference types="vitest/config" />
import { existsSync, readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// The program's icon is drawn on the desktop branch; the page builds without it and says so.
const iconPath = fileURLToPath(new URL("../data/icon.png", import.meta.url));
const logoModule = "virtual:orvane-logo";

function programIcon(): Plugin {
  let building = false;
  return {
    name: "orvane-program-icon",
    configResolved(config) {
      building = config.command === "build";
    },
    resolveId(id) {
      return id === logoModule ? "\0" + logoModule : null;
    },
    load(id) {
      if (id !== "\0" + logoModule) return null;
      if (!existsSync(iconPath)) {
        if (building) this.warn("desktop/data/icon.png is missing: the page has no logo and no /icon.png");
        return "export default null;";
      }
      if (!building) return 'export default "/icon.png";';
      const ref = this.emitFile({ type: "asset", name: "128x128@2x.png", source: readFileSync(iconPath) });
      return `export default import.meta.ROLLUP_FILE_URL_${ref};`;
    },
    generateBundle() {
      if (existsSync(iconPath)) {
        this.emitFile({ type: "asset", fileName: "icon.png", source: readFileSync(iconPath) });
      }
    },
  };
}

export default defineConfig(({ mode }) => ({
  plugins: [react(), programIcon()],
  define: {
    // Only a test build hands the window's store to WebDriver; a release bundle has no trace of it.
    __ORVANE_AUTOMATION__: JSON.stringify(mode === "automation"),
    // The build passes its configured host; a bare `npm run build` takes the usual one.
    __ORVANE_TEST_DOWNLOAD_HOST__: JSON.stringify(process.env.ORVANE_TEST_DOWNLOAD_HOST || "speed.quindel.com"),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2021",
    // The modulepreload polyfill would be a second script the page's policy has no digest for.
    modulePreload: { polyfill: false },
    // One script asset for the page's policy, test builds included.
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["src/test/setup.ts"],
    include: ["src/**/*.test.{ts,tsx}"],
  },
}));
