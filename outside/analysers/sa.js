'use strict';
// Java static analyser stand-in, run as "./twl-node ./sa.js". Protocol: see
// protocol.js.
//
// When a JDK is present (JAVA_HOME/bin/java or java on PATH) and the Java
// analyser is built (java-sa/ beside this script), analyses and change
// events go to that analyser, a long-running program on the JDK's own
// compiler (outside/analysers/java/), and its answers are relayed. Its
// answer is awaited until shortly before the server's 200 ms limit (without
// limit when the request sets "forceWait"); when it comes later, when it has
// no answer ("fallback": a cursor it cannot place, a compiler failure), or
// when the program is not running or still starting (it is started with
// this script and takes a second or so to be ready), the scanner below
// answers instead, at once. Every answer says which one answered ("from":
// "java" or "scanner"); one the scanner gave for a compiler failure also
// carries the failure ("error": the exception and the top of its stack).
// VELLPORT_SA_JAVA=0 keeps to the scanner. VELLPORT_SA_TRACE=1 logs, for
// each analysis, which one answered ("sa.js: answer ID from java").
//
// The scanner: the words allowed at the cursor: after "receiver." the
// members of the receiver when it can tell them (classes of the file, common
// JDK types, variables, fields and parameters of those types) and the names
// the file writes after the same receiver; when it cannot, the names that
// follow a "." anywhere in the file (the code before and after the cursor);
// in a package or import line, the packages and types that may come next.
// Elsewhere the names declared in the file and in files seen through change
// events, the imported and common java.lang classes, and the Java keywords.

const path = require('path');
const { serve, strip, closingBrace, log } = require(path.join(__dirname, 'protocol.js'));

const KEYWORDS = ('abstract assert boolean break byte case catch char class const continue default do double else ' +
  'enum extends final finally float for goto if implements import instanceof int interface long native new package ' +
  'private protected public return short static strictfp super switch synchronized this throw throws transient try ' +
  'void volatile while true false null var record yield').split(' ');
const KEYWORD_SET = new Set(KEYWORDS);
const JAVA_LANG = ['String', 'Object', 'System', 'Math', 'Integer', 'Long', 'Double', 'Float', 'Boolean', 'Character',
  'Byte', 'Short', 'StringBuilder', 'Thread', 'Runnable', 'Exception', 'RuntimeException', 'Error', 'Throwable',
  'IllegalArgumentException', 'IllegalStateException', 'NullPointerException', 'Override', 'Deprecated', 'Class',
  'Iterable', 'Comparable', 'Number', 'Void', 'Enum', 'Record', 'CharSequence', 'AutoCloseable'];
const OBJECT = ['equals', 'hashCode', 'toString', 'getClass', 'notify', 'notifyAll', 'wait'];
const JDK = {
  String: ['length', 'charAt', 'substring', 'indexOf', 'lastIndexOf', 'equals', 'equalsIgnoreCase', 'isEmpty',
    'isBlank', 'trim', 'strip', 'split', 'replace', 'replaceAll', 'startsWith', 'endsWith', 'contains', 'toLowerCase',
    'toUpperCase', 'toCharArray', 'getBytes', 'compareTo', 'format', 'valueOf', 'join', 'matches', 'chars', 'repeat',
    'lines', 'concat', 'hashCode', 'toString', 'intern'],
  StringBuilder: ['append', 'insert', 'delete', 'deleteCharAt', 'reverse', 'length', 'charAt', 'setLength', 'toString',
    'indexOf', 'replace', 'setCharAt', 'substring', 'capacity'],
  List: ['add', 'addAll', 'get', 'set', 'remove', 'size', 'isEmpty', 'contains', 'indexOf', 'clear', 'iterator',
    'stream', 'forEach', 'sort', 'subList', 'toArray', 'removeIf', 'of', 'equals', 'hashCode'],
  Map: ['put', 'get', 'getOrDefault', 'containsKey', 'containsValue', 'remove', 'size', 'isEmpty', 'keySet', 'values',
    'entrySet', 'putIfAbsent', 'computeIfAbsent', 'computeIfPresent', 'merge', 'forEach', 'clear', 'of'],
  Set: ['add', 'addAll', 'remove', 'contains', 'size', 'isEmpty', 'iterator', 'stream', 'forEach', 'clear', 'toArray',
    'removeIf', 'of'],
  System: ['out', 'err', 'in', 'currentTimeMillis', 'nanoTime', 'arraycopy', 'exit', 'getProperty', 'getenv',
    'lineSeparator', 'identityHashCode', 'gc', 'setProperty'],
  PrintStream: ['println', 'print', 'printf', 'format', 'flush', 'write', 'close', 'checkError', 'append'],
  Math: ['abs', 'max', 'min', 'pow', 'sqrt', 'floor', 'ceil', 'round', 'random', 'sin', 'cos', 'tan', 'log', 'exp',
    'log10', 'signum', 'hypot', 'floorDiv', 'floorMod', 'PI', 'E'],
  Integer: ['parseInt', 'valueOf', 'toString', 'MAX_VALUE', 'MIN_VALUE', 'compare', 'intValue', 'toBinaryString',
    'toHexString', 'sum', 'max', 'min', 'longValue', 'doubleValue', 'compareTo', 'equals', 'hashCode', 'parseUnsignedInt',
    'bitCount', 'signum', 'numberOfLeadingZeros', 'numberOfTrailingZeros', 'highestOneBit', 'lowestOneBit', 'reverse',
    'rotateLeft', 'rotateRight', 'toOctalString', 'decode', 'SIZE', 'BYTES'],
  Object: [],
  Optional: ['get', 'isPresent', 'isEmpty', 'ifPresent', 'ifPresentOrElse', 'orElse', 'orElseGet', 'orElseThrow', 'map',
    'flatMap', 'filter', 'or', 'stream', 'of', 'ofNullable', 'empty'],
  Stream: ['filter', 'map', 'mapToInt', 'mapToLong', 'mapToDouble', 'mapToObj', 'flatMap', 'forEach', 'forEachOrdered',
    'collect', 'reduce', 'count', 'sorted', 'distinct', 'limit', 'skip', 'peek', 'anyMatch', 'allMatch', 'noneMatch',
    'findFirst', 'findAny', 'min', 'max', 'toArray', 'toList', 'iterator', 'boxed', 'sum', 'average', 'takeWhile',
    'dropWhile', 'parallel', 'sequential', 'unordered', 'onClose', 'close', 'of', 'empty', 'iterate', 'generate',
    'concat'],
  Iterator: ['hasNext', 'next', 'remove', 'forEachRemaining'],
};
// The members of java.util.Collection.
const COLLECTION = ['add', 'addAll', 'remove', 'removeAll', 'retainAll', 'contains', 'containsAll', 'size', 'isEmpty',
  'iterator', 'stream', 'parallelStream', 'forEach', 'clear', 'toArray', 'removeIf', 'spliterator', 'equals', 'hashCode'];
// The interfaces' own members; the classes that implement them add theirs
// (a sorted set's or map's, an ArrayList's, a LinkedList's deque members).
JDK.List = [...JDK.List, 'lastIndexOf', 'listIterator', 'replaceAll', 'containsAll', 'removeAll', 'retainAll',
  'copyOf', 'parallelStream', 'spliterator'];
JDK.Set = [...JDK.Set, 'containsAll', 'removeAll', 'retainAll', 'copyOf', 'parallelStream', 'spliterator'];
JDK.Map = [...JDK.Map, 'compute', 'replace', 'replaceAll', 'entry', 'copyOf', 'ofEntries', 'putAll'];
const SORTED_SET = ['first', 'last', 'headSet', 'tailSet', 'subSet', 'ceiling', 'floor', 'higher', 'lower', 'pollFirst',
  'pollLast', 'comparator', 'descendingSet', 'descendingIterator'];
const SORTED_MAP = ['firstKey', 'lastKey', 'headMap', 'tailMap', 'subMap', 'firstEntry', 'lastEntry', 'ceilingKey',
  'floorKey', 'higherKey', 'lowerKey', 'ceilingEntry', 'floorEntry', 'higherEntry', 'lowerEntry', 'pollFirstEntry',
  'pollLastEntry', 'navigableKeySet', 'descendingMap', 'descendingKeySet', 'comparator'];
const DEQUE = ['addFirst', 'addLast', 'getFirst', 'getLast', 'removeFirst', 'removeLast', 'offer', 'offerFirst',
  'offerLast', 'peek', 'peekFirst', 'peekLast', 'poll', 'pollFirst', 'pollLast', 'push', 'pop', 'element',
  'descendingIterator'];
JDK.String = [...JDK.String, 'codePointAt', 'compareToIgnoreCase', 'contentEquals', 'regionMatches', 'replaceFirst',
  'stripLeading', 'stripTrailing', 'formatted', 'indent', 'copyValueOf', 'codePoints', 'describeConstable'];
JDK.StringBuilder = [...JDK.StringBuilder, 'appendCodePoint', 'lastIndexOf', 'chars', 'codePointAt', 'ensureCapacity',
  'trimToSize', 'subSequence', 'compareTo', 'isEmpty'];
JDK.Collection = COLLECTION;
JDK.Entry = ['getKey', 'getValue', 'setValue', 'comparingByKey', 'comparingByValue'];
JDK.StringBuffer = JDK.StringBuilder;
JDK.IntStream = JDK.Stream;
JDK.ListIterator = [...JDK.Iterator, 'hasPrevious', 'previous', 'nextIndex', 'previousIndex', 'set', 'add'];
JDK.ArrayList = [...JDK.List, 'ensureCapacity', 'trimToSize', 'clone'];
JDK.LinkedList = [...JDK.List, ...DEQUE, 'clone'];
JDK.HashMap = [...JDK.Map, 'clone'];
JDK.LinkedHashMap = JDK.HashMap;
JDK.SortedMap = [...JDK.Map, ...SORTED_MAP];
JDK.NavigableMap = JDK.SortedMap;
JDK.TreeMap = [...JDK.SortedMap, 'clone'];
JDK.HashSet = [...JDK.Set, 'clone'];
JDK.LinkedHashSet = JDK.HashSet;
JDK.SortedSet = [...JDK.Set, ...SORTED_SET];
JDK.NavigableSet = JDK.SortedSet;
JDK.TreeSet = [...JDK.SortedSet, 'clone'];
JDK.Deque = [...COLLECTION, ...DEQUE];
JDK.ArrayDeque = [...JDK.Deque, 'clone'];

const IDENT = '[A-Za-z_$][\\w$]*';
const TYPE = '(?:' + IDENT + '(?:\\s*\\.\\s*' + IDENT + ')*)(?:\\s*<[^;{}()=]*?>)?(?:\\s*\\[\\s*\\])*';
const DECL_RE = new RegExp('\\b(' + TYPE + ')\\s+(' + IDENT + ')\\s*(?=[=;,):]|\\[)', 'g');
const METHOD_RE = new RegExp('\\b(?:' + TYPE + ')\\s+(' + IDENT + ')\\s*\\(', 'g');
const CLASS_RE = new RegExp('\\b(?:class|interface|enum|record)\\s+(' + IDENT + ')', 'g');
const IMPORT_RE = new RegExp('^\\s*import\\s+(static\\s+)?([\\w$.]+?)(\\.\\*)?\\s*;', 'gm');
const LAMBDA_RE = new RegExp('\\(?\\s*(' + IDENT + '(?:\\s*,\\s*' + IDENT + ')*)\\s*\\)?\\s*->', 'g');

const projectNames = new Map();  // file -> names declared there, from change events

function baseType(type) {
  return type.replace(/<.*$/s, '').replace(/\[.*$/s, '').replace(/\s+/g, '').split('.').pop();
}

// Declarations of stripped code: names, each variable's type, and each
// class's members (its own depth-one fields and methods).
function scan(code) {
  const names = new Set();
  const types = new Map();
  const classes = new Map();
  let m;
  CLASS_RE.lastIndex = 0;
  while ((m = CLASS_RE.exec(code))) {
    names.add(m[1]);
    const open = code.indexOf('{', m.index);
    const members = new Set();
    if (open >= 0) {
      const close = closingBrace(code, open);
      const body = code.slice(open + 1, close < 0 ? code.length : close);
      // Only what stands at depth one of the body belongs to the class.
      // Parameter lists are left out too, keeping their parentheses.
      let flat = '';
      let depth = 0;
      let parens = 0;
      for (const ch of body) {
        if (ch === '{') depth++;
        if (ch === ')') parens--;
        if (depth === 0 && parens <= 0) flat += ch;
        if (ch === '(') parens++;
        if (ch === '}') depth--;
      }
      let d;
      const decl = new RegExp(DECL_RE.source, 'g');
      while ((d = decl.exec(flat))) if (!KEYWORD_SET.has(d[2])) members.add(d[2]);
      const meth = new RegExp(METHOD_RE.source, 'g');
      while ((d = meth.exec(flat))) if (!KEYWORD_SET.has(d[1])) members.add(d[1]);
      const enumBody = /\benum\s/.test(code.slice(m.index, m.index + 6)) ? flat.split(';')[0] : '';
      for (const constant of enumBody.match(new RegExp(IDENT, 'g')) || []) members.add(constant);
    }
    classes.set(m[1], { start: open, members });
  }
  DECL_RE.lastIndex = 0;
  while ((m = DECL_RE.exec(code))) {
    const type = baseType(m[1]);
    if (KEYWORD_SET.has(m[2]) || ['return', 'new', 'throw', 'else', 'case', 'package', 'import'].includes(type)) continue;
    names.add(m[2]);
    types.set(m[2], type);
  }
  METHOD_RE.lastIndex = 0;
  while ((m = METHOD_RE.exec(code))) if (!KEYWORD_SET.has(m[1])) names.add(m[1]);
  IMPORT_RE.lastIndex = 0;
  while ((m = IMPORT_RE.exec(code))) if (!m[3]) names.add(m[2].split('.').pop());
  LAMBDA_RE.lastIndex = 0;
  while ((m = LAMBDA_RE.exec(code))) for (const p of m[1].split(',')) names.add(p.trim());
  for (const k of KEYWORD_SET) names.delete(k);
  return { names, types, classes };
}

function membersOfType(type, classes) {
  if (classes.has(type)) return [...classes.get(type).members, ...OBJECT];
  if (JDK[type]) return [...JDK[type], ...OBJECT];
  return null;
}

// Members of the receiver expression, or null when it cannot tell.
function receiverMembers(receiver, scanned, code) {
  const { types, classes } = scanned;
  if (receiver === 'this') {
    let owner = null;
    for (const [name, cls] of classes) {
      if (cls.start >= 0 && cls.start < code.length && closingBrace(code, cls.start) < 0) owner = name;
    }
    return owner ? [...classes.get(owner).members, ...OBJECT] : null;
  }
  if (receiver === '""') return membersOfType('String', classes);
  if (receiver === 'System.out' || receiver === 'System.err') return membersOfType('PrintStream', classes);
  if (receiver.startsWith('this.')) receiver = receiver.slice(5);
  if (types.has(receiver)) return membersOfType(types.get(receiver), classes);
  if (classes.has(receiver) || JDK[receiver]) return membersOfType(receiver, classes);
  return null;
}

const DOTTED_RE = new RegExp('\\.\\s*(' + IDENT + ')', 'g');
const HEADER_LINE_RE = /^[ \t]*(?:import|package)\b[^\n]*/gm;
// The keywords that may stand after a ".".
const AFTER_DOT_KEYWORDS = new Set(['class', 'this', 'super', 'new']);

// Adds to `into` the names that follow a "." in stripped `code`, outside its
// package and import lines.
function namesAfterDots(code, into) {
  const text = code.replace(HEADER_LINE_RE, '');
  let m;
  DOTTED_RE.lastIndex = 0;
  while ((m = DOTTED_RE.exec(text))) {
    if (!KEYWORD_SET.has(m[1]) || AFTER_DOT_KEYWORDS.has(m[1])) into.add(m[1]);
  }
  return into;
}

// The names that follow "receiver." in `code` and `later`.
function namesAfterReceiver(receiver, code, later) {
  if (receiver === '""') return [];
  const parts = receiver.split('.').map((p) => p.replace(/\$/g, '\\$'));
  const re = new RegExp('(?<![\\w$.])' + parts.join('\\s*\\.\\s*') + '\\s*\\.\\s*(' + IDENT + ')', 'g');
  const names = [];
  for (const text of [code, later]) {
    let m;
    while ((m = re.exec(text))) if (!KEYWORD_SET.has(m[1])) names.push(m[1]);
  }
  return names;
}

// The subpackages of the common JDK packages.
const PACKAGES = {
  java: ['lang', 'util', 'io', 'nio', 'net', 'time', 'math', 'text', 'security', 'beans', 'sql'],
  javax: ['crypto', 'net', 'security', 'annotation'],
  jdk: ['internal'],
  'java.lang': ['annotation', 'invoke', 'ref', 'reflect', 'constant', 'module', 'runtime'],
  'java.util': ['concurrent', 'function', 'stream', 'regex', 'random', 'spi', 'jar', 'zip'],
  'java.util.concurrent': ['atomic', 'locks'],
  'java.nio': ['channels', 'charset', 'file'],
  'java.nio.file': ['attribute', 'spi'],
  'java.security': ['cert', 'spec', 'interfaces'],
  'java.time': ['chrono', 'format', 'temporal', 'zone'],
  'jdk.internal': ['misc', 'vm', 'access', 'util', 'reflect', 'ref', 'event'],
};
const HEADER_PATH_RE = /^[ \t]*(?:import|package)\s+(?:static\s+)?([\w$]+(?:\s*\.\s*[\w$]+)*)/gm;
const TYPE_NAME_RE = /\b[A-Z][\w$]*/g;

// The names that may follow the package or type path `prefix` in a package
// or import line: the next parts of the paths of the file's own package and
// import lines, the subpackages of a common JDK package, and the type names
// the file uses (what such a line imports).
function packageMembers(prefix, code, later) {
  const names = new Set(PACKAGES[prefix] || []);
  const parts = prefix.split('.');
  for (const text of [code, later]) {
    let m;
    HEADER_PATH_RE.lastIndex = 0;
    while ((m = HEADER_PATH_RE.exec(text))) {
      const path = m[1].replace(/\s+/g, '').split('.');
      if (path.length > parts.length && parts.every((p, i) => path[i] === p)) names.add(path[parts.length]);
    }
  }
  if (/^[a-z]/.test(parts[parts.length - 1]) && parts.length > 1) {
    for (const text of [code, later]) for (const t of text.replace(HEADER_LINE_RE, '').match(TYPE_NAME_RE) || []) names.add(t);
  }
  return [...names];
}

function analyse(request) {
  const code = strip(request.code, ['"', "'"]);
  const scanned = scan(code);
  const m = new RegExp('((?:' + IDENT + '|"")(?:\\s*\\.\\s*' + IDENT + ')*)\\s*\\.\\s*$').exec(code);
  // A call or an element as the receiver ("f(x).", "a[i].") is one whose
  // type it cannot tell.
  const call = m ? null : /[)\]]\s*\.\s*$/.exec(code);
  if (m || call) {
    const later = typeof request.laterCode === 'string' ? strip(request.laterCode, ['"', "'"]) : '';
    const receiver = m ? m[1].replace(/\s+/g, '') : '';
    const known = m ? receiverMembers(receiver, scanned, code) : null;
    // What the file itself writes after the same receiver belongs to it too
    // (inherited members, a name declared twice with different types).
    if (known) return [...known, ...namesAfterReceiver(receiver, code, later)];
    const lineStart = code.lastIndexOf('\n', (m || call).index) + 1;
    if (m && /^\s*(?:import|package)\b/.test(code.slice(lineStart))) {
      return packageMembers(receiver, code, later);
    }
    // An unknown receiver: the members the file itself uses.
    const names = namesAfterDots(code, new Set());
    namesAfterDots(later, names);
    return [...names];
  }
  const words = [...scanned.names, ...OBJECT, ...JAVA_LANG, ...KEYWORDS];
  for (const [file, names] of projectNames) if (file !== request.file) words.push(...names);
  return words;
}

// The Java analyser child: started on the first request, restarted when it
// ends (a few times at most); null while there is none to ask.
const JAVA_DIR = path.join(__dirname, 'java-sa');
// The Java analyser's memory bounds (see outside/analysers/java/README.md):
// a 256 MB heap, collected by G1 with two threads (short pauses); bounded
// class metadata and compiled code; a deep stack for the compiler's recursion
// on long expressions.
// VELLPORT_SA_JAVA_OPTIONS (options separated by blanks) replaces them.
const JAVA_OPTIONS = process.env.VELLPORT_SA_JAVA_OPTIONS
  ? process.env.VELLPORT_SA_JAVA_OPTIONS.split(/\s+/).filter((o) => o)
  : ['-Xmx256m', '-XX:+UseG1GC', '-XX:ParallelGCThreads=2', '-XX:ConcGCThreads=1', '-XX:MaxMetaspaceSize=128m',
    '-XX:ReservedCodeCacheSize=64m', '-XX:CICompilerCount=3', '-Xss16m'];
const JAVA_EXPORTS = ['api', 'code', 'comp', 'main', 'model', 'platform', 'tree', 'util'].map(
  (p) => '--add-exports=jdk.compiler/com.sun.tools.javac.' + p + '=ALL-UNNAMED');
// What the server waits (200 ms) less room for the relay and the pipes.
const BUDGET_MS = 170;
const FORCED_MS = 60000;
const MAX_STARTS = 4;
const MAX_LATE = 50;

function findJava() {
  const fs = require('fs');
  const candidates = [];
  if (process.env.JAVA_HOME) candidates.push(path.join(process.env.JAVA_HOME, 'bin', 'java'));
  for (const dir of (process.env.PATH || '').split(path.delimiter)) if (dir) candidates.push(path.join(dir, 'java'));
  for (const c of candidates) {
    try {
      fs.accessSync(c, fs.constants.X_OK);
      if (fs.statSync(c).isFile()) return c;
    } catch (e) {
      // not there
    }
  }
  return null;
}

class JavaAnalyser {
  constructor(java) {
    this.java = java;
    this.child = null;
    this.starts = 0;
    this.nextId = 1;
    this.waiting = new Map();  // id -> resolve
    this.late = 0;  // answers missed in a row
  }

  running() {
    if (this.child) return true;
    if (this.starts >= MAX_STARTS) return false;
    this.starts++;
    const { spawn } = require('child_process');
    const child = spawn(this.java, [...JAVA_OPTIONS, ...JAVA_EXPORTS, '-cp', JAVA_DIR, 'sa.Main'],
      { stdio: ['pipe', 'pipe', 'inherit'] });
    this.child = child;
    child.on('error', (e) => {
      log('sa.js', 'cannot run the Java analyser:', e.message);
      this.ended(child);
    });
    child.on('exit', (code) => {
      log('sa.js', 'the Java analyser ended with', String(code));
      // One that ends before it is ready (no compiler in this runtime) is not started again.
      if (!child.ready) this.starts = MAX_STARTS;
      this.ended(child);
    });
    child.stdin.on('error', () => this.ended(child));
    const rl = require('readline').createInterface({ input: child.stdout, terminal: false });
    rl.on('line', (line) => {
      let answer;
      try {
        answer = JSON.parse(line);
      } catch (e) {
        return;
      }
      if (answer && answer.ready) child.ready = true;
      const resolve = answer && this.waiting.get(answer.id);
      if (resolve) {
        this.waiting.delete(answer.id);
        resolve(answer);
      }
    });
    return true;
  }

  // True when the analyser is running and has said it is ready; starts it
  // when it is not running.
  ready() {
    return this.running() && this.child.ready === true;
  }

  ended(child) {
    if (this.child !== child) return;
    this.child = null;
    for (const resolve of this.waiting.values()) resolve(null);
    this.waiting.clear();
  }

  // A promise of the analyser's answer to `message`, or null when it gives
  // none within `ms` (0: no limit). The message carries its deadline, so that
  // the analyser skips a request that has waited past it in its queue. One
  // that has missed MAX_LATE deadlines in a row is taken as stuck and ended
  // (the next request starts another).
  ask(message, ms) {
    if (!this.running()) return Promise.resolve(null);
    const id = this.nextId++;
    const child = this.child;
    const sent = Object.assign({}, message, { id });
    if (ms > 0) sent.deadline = Date.now() + ms;
    return new Promise((resolve) => {
      const timer = ms > 0 ? setTimeout(() => {
        this.waiting.delete(id);
        if (++this.late >= MAX_LATE) {
          log('sa.js', 'the Java analyser missed', String(this.late), 'answers in a row; ending it');
          this.late = 0;
          child.kill('SIGKILL');
        }
        resolve(null);
      }, ms) : null;
      this.waiting.set(id, (answer) => {
        if (timer) clearTimeout(timer);
        this.late = 0;
        resolve(answer);
      });
      child.stdin.write(JSON.stringify(sent) + '\n');
    });
  }
}

const javaPath = process.env.VELLPORT_SA_JAVA === '0' ? null : findJava();
const javaAnalyser = javaPath && require('fs').existsSync(path.join(JAVA_DIR, 'sa', 'Main.class'))
  ? new JavaAnalyser(javaPath) : null;
if (javaAnalyser) javaAnalyser.running();

function scannerAnswer(request, error) {
  const extra = { from: 'scanner' };
  if (typeof error === 'string') extra.error = error;
  return { words: analyse(request), extra };
}

const TRACE = process.env.VELLPORT_SA_TRACE === '1';

function traced(request, answer) {
  if (TRACE) log('sa.js', 'answer', String(request.id), 'from', answer.extra.from);
  return answer;
}

serve('sa.js', {
  analyse(request) {
    // A request that forces waiting waits for a starting analyser too.
    const wait = request.forceWait === true;
    if (!javaAnalyser || (!wait && !javaAnalyser.ready())) return Promise.resolve(traced(request, scannerAnswer(request)));
    const message = {
      code: request.code, current: request.current, file: request.file, laterCode: request.laterCode,
      language: request.language, project: request.project,
    };
    return javaAnalyser.ask(message, wait ? FORCED_MS : BUDGET_MS).then((answer) => {
      if (answer && Array.isArray(answer.result)) {
        return traced(request, { words: answer.result.map((r) => String(r.text)), extra: { from: 'java' } });
      }
      return traced(request, scannerAnswer(request, answer && answer.error));
    });
  },
  changed(request) {
    if (typeof request.code === 'string') projectNames.set(String(request.file), scan(strip(request.code, ['"', "'"])).names);
    if (javaAnalyser && typeof request.code === 'string') {
      javaAnalyser.ask({ type: 'changedEvent', code: request.code, file: request.file, project: request.project }, 0);
    }
  },
});
