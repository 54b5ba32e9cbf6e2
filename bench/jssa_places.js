'use strict';
// jssa_places.js: where the JavaScript analyser gives no word, or misses the
// real one, inside an identifier and at a line start, by the syntactic place
// of the real word (an object literal's key, a parameter, a name declared
// later in the file, an assignment to an undeclared name, ...).
//
//   node bench/jssa_places.js --heldout DIR [--workdir build/workdir] [--script ./jssa.js]
//       [--files N] [--per-kind K] [--typed short|half] [--verbose 1]
//
// The analyser is started as the server starts it ("./twl-node SCRIPT" in the
// work folder) and asked over the line protocol. Cursors as bench_e2e picks
// them: inside an identifier of at least four bytes with 1 to 3 of its bytes
// typed (--typed half: its first half, as bench_java_analyser), and at the
// first word of a line; K of each kind per file (default 4), chosen by a
// fixed seed. The request holds the text before the cursor and the text from
// the end of the cursor's line on. The place is read from the whole file's
// syntax tree (TypeScript's parser, from the work folder's node_modules).
// Prints per cursor kind and place: cursors, answers with no word, answers
// that miss the real word, and answers that allow it. --verbose 1 lists each
// empty or missing answer with its place and line.

const path = require('path');
const fs = require('fs');
const { Analyser } = require(path.join(__dirname, 'jssa_client.js'));

const opts = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
if (!opts.heldout) {
  process.stderr.write('usage: node bench/jssa_places.js --heldout DIR [--workdir DIR] [--script ./jssa.js] ' +
    '[--files N] [--per-kind K] [--typed short|half] [--verbose 1]\n');
  process.exit(2);
}
const workdir = path.resolve(opts.workdir || path.join(__dirname, '..', 'build', 'workdir'));
const script = opts.script || './jssa.js';
const maxFiles = Number(opts.files || 100000);
const perKind = Number(opts['per-kind'] || 4);
const half = opts.typed === 'half';
const verbose = opts.verbose === '1';
const ts = require(path.join(workdir, 'node_modules', 'typescript'));

function listFiles(dir) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) out.push(...listFiles(p));
    else if (/\.(js|mjs|cjs)$/.test(e.name)) out.push(p);
  }
  return out;
}

const identStart = (c) => /[A-Za-z_$]/.test(c);
const identByte = (c) => /[A-Za-z0-9_$]/.test(c);

// Which bytes of t are code (not comments, strings or templates).
function codeBytes(t) {
  const code = new Array(t.length).fill(true);
  const mark = (a, b) => { for (let k = a; k < b && k < t.length; k++) code[k] = false; };
  let i = 0;
  while (i < t.length) {
    if (t.startsWith('//', i)) {
      let e = t.indexOf('\n', i);
      if (e < 0) e = t.length;
      mark(i, e);
      i = e;
    } else if (t.startsWith('/*', i)) {
      let e = t.indexOf('*/', i + 2);
      e = e < 0 ? t.length : e + 2;
      mark(i, e);
      i = e;
    } else if (t[i] === '`' || t[i] === '"' || t[i] === "'") {
      let k = i + 1;
      while (k < t.length && t[k] !== t[i] && (t[i] === '`' || t[k] !== '\n')) k += t[k] === '\\' ? 2 : 1;
      mark(i, k + 1);
      i = k + 1;
    } else {
      i++;
    }
  }
  return code;
}

// Cursors {kind, start, at, real} of the text, in text order.
function candidates(t) {
  const code = codeBytes(t);
  const out = [];
  for (let i = 0; i < t.length; i++) {
    if (!code[i] || !identStart(t[i]) || (i > 0 && identByte(t[i - 1]))) continue;
    let end = i;
    while (end < t.length && identByte(t[end])) end++;
    const real = t.slice(i, end);
    if (end - i >= 4) {
      const typed = half ? Math.floor((end - i) / 2) : 1 + Number(((BigInt(i) * 2654435761n) >> 7n) % 3n);
      out.push({ kind: 'inside identifier', start: i, at: i + typed, real });
    }
    let ls = i;
    while (ls > 0 && (t[ls - 1] === ' ' || t[ls - 1] === '\t')) ls--;
    if (ls > 0 && t[ls - 1] === '\n') out.push({ kind: 'line start', start: i, at: i, real });
    i = end - 1;
  }
  return out;
}

// A small fixed-seed generator, so that runs pick the same cursors.
let seed = 17;
function random() {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
}

function pick(all) {
  const out = [];
  for (const kind of ['inside identifier', 'line start']) {
    const of = all.filter((c) => c.kind === kind);
    for (let i = of.length - 1; i > 0; i--) {
      const j = Math.floor(random() * (i + 1));
      [of[i], of[j]] = [of[j], of[i]];
    }
    out.push(...of.slice(0, perKind));
  }
  return out.sort((a, b) => a.at - b.at);
}

// The declarations of the file: name -> positions of the names declaring it.
function declarations(file) {
  const found = new Map();
  const add = (id) => {
    if (!id || !ts.isIdentifier(id)) return;
    if (!found.has(id.text)) found.set(id.text, []);
    found.get(id.text).push(id.getStart(file));
  };
  const visit = (n) => {
    if (ts.isVariableDeclaration(n) || ts.isParameter(n) || ts.isBindingElement(n) || ts.isFunctionDeclaration(n) ||
        ts.isFunctionExpression(n) || ts.isClassDeclaration(n) || ts.isClassExpression(n) || ts.isImportSpecifier(n) ||
        ts.isNamespaceImport(n) || ts.isImportClause(n) || ts.isImportEqualsDeclaration(n)) {
      add(n.name);
    }
    if (ts.isCatchClause(n) && n.variableDeclaration) add(n.variableDeclaration.name);
    ts.forEachChild(n, visit);
  };
  visit(file);
  return found;
}

// The place of the token that starts at `start` of `file`.
function placeOf(file, decls, start, text) {
  const token = ts.getTokenAtPosition(file, start);
  if (!token || token.getStart(file) !== start) return 'no token';
  if (token.kind !== ts.SyntaxKind.Identifier && token.kind !== ts.SyntaxKind.PrivateIdentifier) {
    return ts.isKeyword(token.kind) ? 'keyword' : 'other token';
  }
  const p = token.parent;
  const objectOrClass = (o) => (ts.isObjectLiteralExpression(o) ? 'object literal' : ts.isClassLike(o) ? 'class' : 'other');
  if (ts.isPropertyAccessExpression(p) && p.name === token) return 'member after "."';
  if (ts.isPropertyAssignment(p) && p.name === token) return 'object literal key';
  if (ts.isShorthandPropertyAssignment(p)) return 'object literal shorthand';
  if ((ts.isMethodDeclaration(p) || ts.isPropertyDeclaration(p) || ts.isGetAccessor(p) || ts.isSetAccessor(p)) &&
      p.name === token) {
    return objectOrClass(p.parent) + ' member key';
  }
  if (ts.isParameter(p) && p.name === token) return 'parameter';
  if (ts.isBindingElement(p)) return 'destructured name';
  if (ts.isVariableDeclaration(p) && p.name === token) return 'variable declared';
  if ((ts.isFunctionDeclaration(p) || ts.isFunctionExpression(p) || ts.isClassLike(p)) && p.name === token) {
    return 'function or class name';
  }
  if (ts.isImportSpecifier(p) || ts.isImportClause(p) || ts.isNamespaceImport(p)) return 'import';
  if (ts.isExportSpecifier(p)) return 'export';
  if (ts.isLabeledStatement(p) || ts.isBreakOrContinueStatement(p)) return 'label';
  if (ts.isQualifiedName(p) || ts.isTypeReferenceNode(p)) return 'type name';
  // A name used in an expression.
  const at = decls.get(token.text) || [];
  const assigned = ts.isBinaryExpression(p) && p.left === token && p.operatorToken.kind === ts.SyntaxKind.EqualsToken;
  const use = assigned ? 'assigned' : 'used';
  if (at.some((d) => d < start)) return 'name declared before, ' + use;
  if (at.length) return 'name declared only after, ' + use;
  const before = text.slice(0, start);
  const elsewhere = new RegExp('(^|[^\\w$])' + token.text.replace(/\$/g, '\\$') + '($|[^\\w$])');
  const where = elsewhere.test(before) ? 'used before' : 'not before';
  return 'undeclared (' + where + '), ' + use;
}

async function main() {
  const files = listFiles(path.resolve(opts.heldout)).sort().slice(0, maxFiles);
  const analyser = new Analyser(workdir, script);
  const table = new Map();
  const times = [];
  for (const name of files) {
    const text = fs.readFileSync(name, 'utf8');
    const file = ts.createSourceFile(name, text, ts.ScriptTarget.ES2020, true, ts.ScriptKind.JS);
    const decls = declarations(file);
    let first = true;
    for (const c of pick(candidates(text))) {
      let lineEnd = text.indexOf('\n', c.at);
      if (lineEnd < 0) lineEnd = text.length;
      const before = text.slice(0, c.start);
      const current = text.slice(c.start, c.at);
      const later = text.slice(lineEnd);
      if (first) await analyser.ask({ type: 'changedEvent', code: before + current + later, file: name });
      const t0 = process.hrtime.bigint();
      const answer = await analyser.ask({ code: before, current, file: name, forceWait: false, language: 'javascript',
        laterCode: later, mavenUserSettings: '', project: '' });
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      if (!first) times.push(ms);
      first = false;
      const words = new Set((answer.result || []).map((r) => r.text));
      const place = placeOf(file, decls, c.start, text);
      const key = c.kind + '\t' + place;
      if (!table.has(key)) table.set(key, { n: 0, empty: 0, miss: 0, allowed: 0, size: [] });
      const row = table.get(key);
      row.n++;
      if (words.size === 0) row.empty++;
      else if (words.has(c.real)) row.allowed++;
      else row.miss++;
      if (words.size) row.size.push(words.size);
      if (verbose && !words.has(c.real)) {
        const ls = before.lastIndexOf('\n') + 1;
        process.stderr.write(`${words.size ? 'MISS' : 'EMPTY'} ${c.kind} | ${place} | real=${c.real} typed=${current} ` +
          `n=${words.size} | ${(before.slice(ls) + current).slice(-80)}|${text.slice(c.at, lineEnd).slice(0, 40)} | ` +
          `${path.relative(opts.heldout, name)}\n`);
      }
    }
  }
  analyser.close();
  const pct = (a, b) => (b ? (100 * a / b).toFixed(1) + '%' : '-');
  const median = (v) => (v.length ? v.sort((a, b) => a - b)[Math.floor((v.length - 1) / 2)] : 0);
  console.log(`jssa_places: ${files.length} files, script ${script}, typed ${half ? 'half' : '1 to 3 bytes'}`);
  console.log(['kind', 'place', 'n', 'empty', 'miss', 'allowed', 'size50'].join('\t'));
  for (const kind of ['inside identifier', 'line start']) {
    const rows = [...table.entries()].filter(([k]) => k.startsWith(kind + '\t')).sort((a, b) => b[1].n - a[1].n);
    const total = { n: 0, empty: 0, miss: 0, allowed: 0, size: [] };
    for (const [key, r] of rows) {
      console.log([key, r.n, pct(r.empty, r.n), pct(r.miss, r.n), pct(r.allowed, r.n), median(r.size)].join('\t'));
      for (const f of ['n', 'empty', 'miss', 'allowed']) total[f] += r[f];
      total.size.push(...r.size);
    }
    console.log([kind, 'all', total.n, pct(total.empty, total.n), pct(total.miss, total.n), pct(total.allowed, total.n),
      median(total.size)].join('\t'));
  }
  times.sort((a, b) => a - b);
  console.log(`answer ms (without each file's first): median ${times[Math.floor(times.length / 2)].toFixed(1)}, ` +
    `p99 ${times[Math.floor(0.99 * (times.length - 1))].toFixed(1)}`);
}

main().catch((e) => {
  process.stderr.write(String(e && e.stack) + '\n');
  process.exit(1);
});
