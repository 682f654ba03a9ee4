import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, posix, relative, resolve } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

// The modules a source loads when it runs: static and lazy imports and
// re-exports, without those that only bring types.
function runtimeImports(name: string, text: string): string[] {
  const file = ts.createSourceFile(name, text, ts.ScriptTarget.ES2022, false, ts.ScriptKind.TSX);
  const found: string[] = [];
  const visit = (node: ts.Node) => {
    if (ts.isImportDeclaration(node) && ts.isStringLiteral(node.moduleSpecifier)) {
      const clause = node.importClause;
      const named = clause?.namedBindings;
      const typesOnly =
        clause?.isTypeOnly ||
        (clause && !clause.name && named && ts.isNamedImports(named) && named.elements.length > 0 &&
          named.elements.every((e) => e.isTypeOnly));
      if (!typesOnly) found.push(node.moduleSpecifier.text);
    } else if (ts.isExportDeclaration(node) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
      if (!node.isTypeOnly) found.push(node.moduleSpecifier.text);
    } else if (
      ts.isCallExpression(node) &&
      node.expression.kind === ts.SyntaxKind.ImportKeyword &&
      node.arguments[0] &&
      ts.isStringLiteral(node.arguments[0])
    ) {
      found.push(node.arguments[0].text);
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  return found;
}

// Every circle of runtime imports among `sources` (path -> text, paths
// relative, with "/"), each as the paths along it, first repeated at the end.
function importCircles(sources: Record<string, string>): string[][] {
  const target = (from: string, imported: string) => {
    if (!imported.startsWith(".")) return null;
    const base = posix.normalize(posix.join(posix.dirname(from), imported));
    return [base, `${base}.ts`, `${base}.tsx`, `${base}/index.ts`].find((c) => c in sources) ?? null;
  };
  const edges = new Map(
    Object.entries(sources).map(([path, text]) => [
      path,
      runtimeImports(path, text).flatMap((s) => target(path, s) ?? []),
    ]),
  );
  const circles: string[][] = [];
  const open: string[] = [];
  const done = new Set<string>();
  const walk = (path: string) => {
    open.push(path);
    for (const next of edges.get(path) ?? []) {
      const at = open.indexOf(next);
      if (at >= 0) circles.push([...open.slice(at), next]);
      else if (!done.has(next)) walk(next);
    }
    open.pop();
    done.add(path);
  };
  for (const path of edges.keys()) if (!done.has(path)) walk(path);
  return circles;
}

describe("import circles", () => {
  it.each<[string, Record<string, string>, string[][]]>([
    [
      "a lazy parent whose child imports it back",
      {
        "parent.tsx": 'const Child = lazy(() => import("./child").then((m) => m.Child));',
        "child.tsx": 'import { VALUE } from "./parent";',
      },
      [["parent.tsx", "child.tsx", "parent.tsx"]],
    ],
    [
      "three modules round, one through a re-export",
      { "a.ts": 'import "./b";', "b.ts": 'export { c } from "./c";', "c.ts": 'import { a } from "./a";' },
      [["a.ts", "b.ts", "c.ts", "a.ts"]],
    ],
    [
      "modules in folders",
      { "api.ts": 'import { m } from "./mock/commands";', "mock/commands.ts": 'import { api } from "../api";' },
      [["api.ts", "mock/commands.ts", "api.ts"]],
    ],
    [
      "types only, which leave nothing at run time",
      {
        "a.ts": 'import type { B } from "./b";\nimport { type C } from "./c";',
        "b.ts": 'import { a } from "./a";',
        "c.ts": 'export type { A } from "./a";',
      },
      [],
    ],
    [
      "two borrowers of one shared module",
      {
        "trial.tsx": 'import { Field } from "./form";',
        "find.tsx": 'import { Field } from "./form";',
        "first.tsx": 'lazy(() => import("./trial")); lazy(() => import("./find"));',
        "form.tsx": 'import { useState } from "preact/hooks";',
      },
      [],
    ],
  ])("%s", (_, sources, circles) => {
    expect(importCircles(sources)).toEqual(circles);
  });

  it("the page's modules have none", () => {
    const root = resolve(__dirname, "../src");
    const sources: Record<string, string> = {};
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const path = join(dir, name);
        if (statSync(path).isDirectory()) walk(path);
        else if (/\.tsx?$/.test(name)) sources[relative(root, path).split("\\").join("/")] = readFileSync(path, "utf8");
      }
    };
    walk(root);
    expect(Object.keys(sources).length).toBeGreaterThan(30);
    expect(importCircles(sources)).toEqual([]);
  });
});
