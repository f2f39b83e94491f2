// Syntax check of every PowerShell script of the repository with the tree-sitter PowerShell
// grammar (PowerShell itself does not run on the build machines). A script fails on any ERROR or
// missing node, reported with its line and column. The grammar is not PowerShell's own parser:
// constructs it cannot read are listed in ALLOWED with the reason, per file and line text.
//
//   node --liftoff-only tests/scripts/check-powershell.mjs <repository root>

import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { Parser, Language } from 'web-tree-sitter';

// { file, text, reason }: an error node on a line whose text contains `text` is accepted.
const ALLOWED = [];

const root = path.resolve(process.argv[2] ?? '.');
const files = execFileSync('git', ['ls-files', '--cached', '--others', '--exclude-standard', '--', '*.ps1'],
  { cwd: root, encoding: 'utf8' }).split('\n').filter(Boolean);

await Parser.init();
const grammar = await Language.load(path.join(root, 'node_modules/tree-sitter-powershell/tree-sitter-powershell.wasm'));
const parser = new Parser();
parser.setLanguage(grammar);

let failures = 0;
for (const file of files) {
  const text = readFileSync(path.join(root, file), 'utf8').replace(/^\uFEFF/, '');
  const lines = text.split(/\r?\n/);
  const tree = parser.parse(text);
  const walk = (node) => {
    if (node.isError || node.isMissing) {
      const row = node.startPosition.row;
      const allowed = ALLOWED.find((a) => a.file === file && lines[row].includes(a.text));
      if (!allowed) {
        failures++;
        const kind = node.isMissing ? `missing ${node.type}` : 'syntax error';
        console.error(`${file}:${row + 1}:${node.startPosition.column + 1}: ${kind}: ${lines[row].trim()}`);
      }
      if (node.isError) return;
    }
    for (const child of node.children) walk(child);
  };
  walk(tree.rootNode);
}
if (files.length === 0) {
  console.error('no PowerShell scripts found');
  process.exitCode = 1;
}
console.log(`powershell syntax: ${files.length} scripts, ${failures} errors`);
if (failures !== 0) process.exitCode = 1;
