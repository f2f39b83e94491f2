#!/usr/bin/env bats
# The Windows diagnosis (DIAGNOSE_ZIVURERORED.cmd, tools/diagnose_windows.ps1). Neither cmd nor
# PowerShell runs here: the wrapper's printed lines are read from its echo commands, the script's
# statements from the tree-sitter PowerShell grammar (npm packages, see package.json).

bats_require_minimum_version 1.5.0

REPO="$(cd "$BATS_TEST_DIRNAME/../.." && pwd)"

# Runs the program on standard input with the given files as a and b; parse(file) answers the
# script's top-level statements without comments (one tree per file), descendants(node) the node
# and all below it, ancestors(node) the nodes that enclose it.
ps_query() {
  local program
  program="$(cat)"
  (cd "$REPO" && node --liftoff-only --input-type=module - "$@" <<JS
import { readFileSync } from 'node:fs';
import { Parser, Language } from 'web-tree-sitter';
await Parser.init();
const parser = new Parser();
parser.setLanguage(await Language.load('node_modules/tree-sitter-powershell/tree-sitter-powershell.wasm'));
const trees = new Map();
const parse = (file) => {
  if (!trees.has(file)) trees.set(file, parser.parse(readFileSync(file, 'utf8').replace(/^\uFEFF/, '')));
  return trees.get(file).rootNode.namedChildren.find((n) => n.type === 'statement_list')
    .namedChildren.filter((n) => n.type !== 'comment');
};
const descendants = (node) => [node, ...node.namedChildren.flatMap(descendants)];
const ancestors = (node) => (node.parent ? [node.parent, ...ancestors(node.parent)] : []);
const [a, b] = process.argv.slice(2);
$program
JS
  )
}

@test "the wrapper prints the banner and nothing else before the report script runs" {
  local version printed=()
  version="$(tr -d '\r\n' <"$REPO/VERSION.txt")"
  while IFS= read -r line; do
    line="${line%$'\r'}"
    [[ $line == *powershell.exe* ]] && break
    case $line in
      echo.*) printed+=("") ;;
      "echo "*) printed+=("${line#echo }") ;;
    esac
  done <"$REPO/DIAGNOSE_ZIVURERORED.cmd"
  local rule
  rule="$(printf '=%.0s' {1..60})"
  [ "${#printed[@]}" -eq 3 ] || { printf '[%s]\n' "${printed[@]}"; false; }
  [ "${printed[0]}" = " $rule" ]
  [ "${printed[1]}" = "      ZIVURERORED $version - SYSTEMDIAGNOSE" ]
  [ "${printed[2]}" = " $rule" ]
}

@test "the report script finds the project root with the setup script's statements, before its fatal-error handler" {
  # The statements from the path helper through the folder check, as top-level statements; for the
  # report script they must come before the try statement whose handler prefixes "Diagnosefehler:".
  root_resolution() {
    ps_query "$1" <<'JS'
const statements = parse(a);
const helper = statements.find((n) => n.type === 'function_statement' && n.text.includes('Get-TrimmedPathText {'));
const first = statements.findIndex((n) => n.text.startsWith('$rootText = Get-TrimmedPathText'));
const last = statements.findIndex((n) => n.text.includes("'Projektordner nicht gefunden: '"));
const handler = statements.findIndex((n) => n.type === 'try_statement' && n.text.includes('Diagnosefehler:'));
if (helper && first >= 0 && last >= first && (handler < 0 || handler > last)) {
  console.log([helper, ...statements.slice(first, last + 1)].map((n) => n.text).join('\n'));
}
JS
  }
  local setup diagnosis
  setup="$(root_resolution tools/install_windows.ps1)"
  diagnosis="$(root_resolution tools/diagnose_windows.ps1)"
  [[ $setup == *"Der Projektordner konnte nicht automatisch ermittelt werden."* ]]
  [ "$diagnosis" = "$setup" ]
}

@test "the report script converts only a drive-letter root, with the service start's test, before wslpath" {
  run ps_query tools/diagnose_windows.ps1 tools/start_windows.ps1 <<'JS'
const guardOf = (file) => parse(file).flatMap(descendants).find((n) => n.type === 'if_statement'
  && n.namedChildren[0].text.includes("'^[A-Za-z]:/'"));
const guard = guardOf(a);
const reference = guardOf(b);
const calls = parse(a).flatMap(descendants).filter((n) => n.type === 'command' && n.text.includes("'wslpath'"));
console.log(JSON.stringify({
  sameTest: Boolean(guard && reference) && guard.namedChildren[0].text === reference.namedChildren[0].text,
  calls: calls.length,
  guarded: calls.every((call) => ancestors(call).some((n) => n.type === 'else_clause' && n.parent.equals(guard))),
}));
JS
  [ "$status" -eq 0 ]
  [ "$output" = '{"sameTest":true,"calls":1,"guarded":true}' ] || { echo "$output"; false; }
}
