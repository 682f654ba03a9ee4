import { readFileSync } from "node:fs";
import { defineConfig, type Plugin } from "vite";

// The built-in showcase pictures ship with every build, hashed like every
// other asset; the page finds them by their file names.
function showcasePictures(): Plugin {
  const ids = ["tovan-mobile", "tovan-team"];
  return {
    name: "showcase-pictures",
    apply: "build",
    generateBundle() {
      for (const id of ids) {
        this.emitFile({
          type: "asset",
          name: `${id}.png`,
          source: readFileSync(new URL(`./src/assets/showcase/${id}.png`, import.meta.url)),
        });
      }
    },
  };
}

// `vite build` makes the page the window embeds; `--mode demo` (and the dev
// server) the demonstration build, with its backend and the address's words.
export default defineConfig(({ mode }) => ({
  base: "/",
  define: { __DEMO__: JSON.stringify(mode !== "production") },
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  plugins: [showcasePictures()],
  build: {
    outDir: mode === "production" ? "../dist" : "../dist-demo",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    // The flows loaded on demand bring their own stylesheets.
    cssCodeSplit: true,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: (info) => {
          const name = info.names?.[0] ?? info.name ?? "";
          if (name.startsWith("Geist-Variable")) return "assets/geist-var-[hash][extname]";
          if (name.endsWith(".css")) return name === "index.css" ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]";
          return "assets/[name]-[hash][extname]";
        },
      },
    },
  },
}));
