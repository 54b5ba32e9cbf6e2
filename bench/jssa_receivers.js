'use strict';
// jssa_receivers.js: after a member-access ".", how often the JavaScript
// analyser answers, and where it does not, what kind of receiver stands
// before the "." (an untyped parameter, a call's result, a required package,
// an undeclared global, "this" in a constructor function, ...), read from a
// bench_e2e run's per-cursor lines.
//
//   node bench/jssa_receivers.js --log E2E_STDERR --heldout DIR [--workdir build/workdir]
//       [--script ./jssa.js] [--verbose 1]
//
// E2E_STDERR is what bench_e2e --verbose 1 wrote to stderr, DIR the held-out
// folder it read (bench/heldout.sh chooses it). Each "after" line names the
// file, the cursor's byte offset, the real word, "sort" (the server's ranked
// words) and "greedy" (the model alone). The analyser is started as the
// server starts it and asked what the server asks: the text before the cursor
// and the text from the end of the cursor's line on. The receiver's kind and
// whether its type is known come from TypeScript's checker over that text
// (the library alone, without the analyser's host declarations).
// Prints per receiver kind: cursors, answered, the real word allowed of the
// answered, the real word among the identifiers before the cursor (what the
// engine falls back on when the answer is empty), the model alone right, the
// server right, and the cursors only one of those two gets right.
// --verbose 1 lists the cursors the analyser does not answer.

const path = require('path');
const fs = require('fs');
const { Analyser } = require(path.join(__dirname, 'jssa_client.js'));

const opts = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!opts.log || !opts.heldout) {
  process.stderr.write('usage: node bench/jssa_receivers.js --log E2E_STDERR --heldout DIR [--workdir DIR] ' +
    '[--script ./jssa.js] [--verbose 1]\n');
  process.exit(2);
}
const workdir = path.resolve(opts.workdir || path.join(__dirname, '..', 'build', 'workdir'));
const script = opts.script || './jssa.js';
const verbose = opts.verbose === '1';
const ts = require(path.join(workdir, 'node_modules', 'typescript'));

// file name -> the paths under `dir` with that name
function filesByName(dir, out = new Map()) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) {
      filesByName(p, out);
    } else {
      if (!out.has(e.name)) out.set(e.name, []);
      out.get(e.name).push(p);
    }
  }
  return out;
}

// One language service over one file and the library.
const FILE = '/__receivers__/cursor.js';
let fileText = '';
let fileVersion = 0;
const service = ts.createLanguageService({
  getCompilationSettings: () => ({ allowJs: true, checkJs: false, noEmit: true, types: [], target: ts.ScriptTarget.ES2020,
    lib: ['lib.es2020.d.ts'] }),
  getScriptFileNames: () => [FILE],
  getScriptVersion: () => String(fileVersion),
  getScriptSnapshot: (f) => {
    if (f === FILE) return ts.ScriptSnapshot.fromString(fileText);
    const text = ts.sys.readFile(f);
    return text === undefined ? undefined : ts.ScriptSnapshot.fromString(text);
  },
  getCurrentDirectory: () => '/',
  getDefaultLibFileName: (o) => ts.getDefaultLibFilePath(o),
  fileExists: (f) => f === FILE || ts.sys.fileExists(f),
  readFile: (f) => (f === FILE ? fileText : ts.sys.readFile(f)),
}, ts.createDocumentRegistry());

// The kind of the receiver of the member access that ends at `pos` of `text`.
function receiverKind(text, pos) {
  fileText = text;
  fileVersion++;
  const program = service.getProgram();
  const file = program.getSourceFile(FILE);
  const checker = program.getTypeChecker();
  let node = ts.findPrecedingToken(pos, file);
  for (let up = 0; node && up < 3 && !ts.isPropertyAccessExpression(node); up++) node = node.parent;
  if (!node || !ts.isPropertyAccessExpression(node)) return 'no member access';
  const r = node.expression;
  const typed = (n) => (checker.getTypeAtLocation(n).flags & ts.TypeFlags.Any ? ', any' : ', typed');
  if (r.kind === ts.SyntaxKind.ThisKeyword) {
    let f = r.parent;
    while (f && !ts.isFunctionLike(f) && !ts.isClassLike(f) && !ts.isSourceFile(f)) f = f.parent;
    if (!f || ts.isSourceFile(f)) return 'this, top level';
    if (ts.isClassLike(f) || (f.parent && ts.isClassLike(f.parent))) return 'this, in a class';
    if (ts.isArrowFunction(f)) return 'this, in an arrow function';
    const p = f.parent;
    if (p && ts.isBinaryExpression(p) && /\.prototype\./.test(p.left.getText(file))) return 'this, in a prototype method';
    if (p && (ts.isPropertyAssignment(p) || ts.isMethodDeclaration(f))) return 'this, in an object literal method';
    return 'this, in another function';
  }
  if (ts.isIdentifier(r)) {
    const symbol = checker.getSymbolAtLocation(r);
    const d = symbol && (symbol.declarations || [])[0];
    if (!d) return 'undeclared global';
    if (d.getSourceFile().isDeclarationFile) return 'library global' + typed(r);
    if (ts.isParameter(d)) return 'parameter' + typed(r);
    if (ts.isImportClause(d) || ts.isImportSpecifier(d) || ts.isNamespaceImport(d)) return 'import' + typed(r);
    if (ts.isVariableDeclaration(d)) {
      const init = d.initializer;
      if (!init) return 'variable without a value' + typed(r);
      const call = ts.isPropertyAccessExpression(init) ? init.expression : init;
      if (ts.isCallExpression(call) && call.expression.getText(file) === 'require') return 'variable from require' + typed(r);
      if (ts.isObjectLiteralExpression(init)) return 'variable holding an object literal';
      if (ts.isNewExpression(init)) return 'variable from new' + typed(r);
      if (ts.isCallExpression(init)) return 'variable from a call' + typed(r);
      return 'variable, other value' + typed(r);
    }
    if (ts.isFunctionDeclaration(d) || ts.isClassDeclaration(d)) return 'function or class of the file';
    return 'other name' + typed(r);
  }
  if (ts.isPropertyAccessExpression(r)) {
    if (r.name.text === 'prototype') return 'a prototype';
    return (r.expression.kind === ts.SyntaxKind.ThisKeyword ? 'this.member' : 'member chain') + typed(r);
  }
  if (ts.isCallExpression(r)) return 'call result' + typed(r);
  if (ts.isNewExpression(r)) return 'new expression' + typed(r);
  return 'other expression' + typed(r);
}

// The identifiers of `code`, comments and strings left out.
function identifiersOf(code) {
  const words = new Set();
  const re = /\/\/[^\n]*|\/\*[\s\S]*?\*\/|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'|`(?:\\.|[^`\\])*`|([\p{L}_$][\p{L}\p{N}_$]*)/gu;
  let m;
  while ((m = re.exec(code))) if (m[1]) words.add(m[1]);
  return words;
}

async function main() {
  const byName = filesByName(path.resolve(opts.heldout));
  const cursors = [];
  for (const line of fs.readFileSync(opts.log, 'utf8').split('\n')) {
    if (!line.startsWith('after ')) continue;
    const m = / real=(\S*) .* sort=(\S*) greedy=(\S*) .* file=(\S+) at=(\d+)$/.exec(line);
    if (m) cursors.push({ real: m[1], sort: m[2].split(',')[0], greedy: m[3].split(',')[0], name: m[4], at: Number(m[5]) });
  }
  const analyser = new Analyser(workdir, script);
  const table = new Map();
  const total = { n: 0, answered: 0, allowed: 0, before: 0, greedy: 0, sort: 0, greedyOnly: 0, sortOnly: 0 };
  let lost = 0;
  for (const c of cursors) {
    // The log names the file only; the cursor's "." and real word tell
    // same-named files apart.
    let bytes = null;
    for (const p of byName.get(c.name) || []) {
      const b = fs.readFileSync(p);
      if (b[c.at - 1] === 0x2e && b.slice(c.at, c.at + Buffer.byteLength(c.real)).toString() === c.real) bytes = b;
      if (bytes) break;
    }
    if (!bytes) {
      lost++;
      continue;
    }
    let lineEnd = bytes.indexOf(0x0a, c.at);
    if (lineEnd < 0) lineEnd = bytes.length;
    const before = bytes.slice(0, c.at).toString();
    const after = bytes.slice(lineEnd).toString();
    const answer = await analyser.ask({ code: before, current: '', file: c.name, language: 'javascript', laterCode: after,
      forceWait: true, project: '' });
    const words = (answer.result || []).map((r) => r.text);
    const kind = words.length ? 'answered' : receiverKind(before + after, before.length);
    const row = table.get(kind) || { n: 0, answered: 0, allowed: 0, before: 0, greedy: 0, sort: 0, greedyOnly: 0, sortOnly: 0 };
    const inBefore = identifiersOf(before).has(c.real);
    for (const t of [row, total]) {
      t.n++;
      t.answered += words.length > 0;
      t.allowed += words.includes(c.real);
      t.before += inBefore;
      t.greedy += c.greedy === c.real;
      t.sort += c.sort === c.real;
      t.greedyOnly += c.greedy === c.real && c.sort !== c.real;
      t.sortOnly += c.sort === c.real && c.greedy !== c.real;
    }
    table.set(kind, row);
    if (verbose && !words.length) {
      const text = before.slice(before.lastIndexOf('\n') + 1).trim().slice(-70);
      process.stderr.write(`${kind} | real=${c.real} sort=${c.sort} greedy=${c.greedy} | ${text} | ${c.name}\n`);
    }
  }
  analyser.close();
  const pct = (a, b) => (b ? (100 * a / b).toFixed(1) + '%' : '-').padStart(7);
  console.log(`jssa_receivers: ${total.n} cursors after "." (${lost} of the log not found in the folder); ` +
    `answered ${pct(total.answered, total.n).trim()}, the real word allowed in ${pct(total.allowed, total.answered).trim()} ` +
    'of the answered');
  console.log(['receiver'.padEnd(36), 'n'.padStart(5), 'answered', 'allowed|a', 'before', 'greedy', 'sort',
    'greedy only', 'sort only'].join(' '));
  for (const [kind, t] of [...table.entries(), ['all', total]].sort((a, b) => (a[0] === 'all') - (b[0] === 'all') || b[1].n - a[1].n)) {
    console.log([kind.padEnd(36), String(t.n).padStart(5), pct(t.answered, t.n).padStart(8), pct(t.allowed, t.answered).padStart(9),
      pct(t.before, t.n).padStart(6), pct(t.greedy, t.n).padStart(6), pct(t.sort, t.n).padStart(6),
      String(t.greedyOnly).padStart(11), String(t.sortOnly).padStart(9)].join(' '));
  }
  console.log('(before: the real word is among the identifiers before the cursor; greedy: the model alone\'s top word is ' +
    'the real one; sort: the server\'s; greedy only / sort only: cursors only that one gets right)');
}

main().catch((e) => {
  process.stderr.write(`jssa_receivers: ${e.stack}\n`);
  process.exit(1);
});
