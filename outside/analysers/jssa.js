'use strict';
// JavaScript and TypeScript static analyser stand-in, run as
// "./twl-node ./jssa.js". Protocol: see protocol.js.
//
// With the TypeScript 5 compiler API (node_modules/typescript in the work
// folder) it asks a language service for the completions at the cursor of
// the file made of "code", "current" and "laterCode": declared names,
// members of the receiver, globals and keywords. Each language has a
// service of its own whose program holds that one file and the library
// (lib.es2020 and the host globals below: a few of Node's globals, its path,
// fs, assert, util, os, events, child_process, url, crypto, http, https,
// stream and vm modules, whatever loads them; an AMD loader's
// define; the test runners' APIs: tape's, node-tap's and ava's test object,
// QUnit, the describe/it family, and a global expect with the matchers of
// jest and jasmine and the chains of chai and expect.js), so a file sees
// only its own globals and the library's.
// After a "." in a JavaScript file only the members the checker knows are
// answered, and only for a receiver whose members it knows all (a declared
// type or a class of the file): the names TypeScript adds from the rest of
// the file when it does not know the receiver's type are left out, and an
// unknown receiver, or one that scripts give new members (the file's own
// objects), gets an empty answer. Elsewhere (a class body, an import list, a
// binding pattern, an object literal's key) those names of the file stay.
// Where the checker offers nothing but a name the file uses is being typed
// (a parameter, a later declarator of a list, an import or export list),
// the answer is the file's other names. The name being typed is answered
// only when it stands elsewhere too (an import being typed declares it).
// Without the compiler, or when the service fails, a scanner gives the names
// declared in the file, the members of a few known receivers and of "this",
// and the keywords. Only identifiers are answered. A change event loads the
// file into its service ahead of the analyses.

const path = require('path');
const { serve, strip, closingBrace, log } = require(path.join(__dirname, 'protocol.js'));

let ts = null;
for (const where of [path.join(__dirname, 'node_modules', 'typescript'), 'typescript']) {
  try {
    ts = require(where);
    break;
  } catch (e) {
    // try the next place
  }
}
if (!ts) log('jssa.js', 'typescript not found; using the scanner');

const JS_KEYWORDS = ('await break case catch class const continue debugger default delete do else export extends ' +
  'false finally for function if import in instanceof let new null return super switch this throw true try typeof ' +
  'var void while with yield async of static get set undefined').split(' ');
const TS_KEYWORDS = JS_KEYWORDS.concat(('interface type enum implements private protected public readonly abstract ' +
  'declare namespace module keyof any unknown never string number boolean symbol bigint object as is infer ' +
  'satisfies override').split(' '));
const KNOWN = {
  console: ['log', 'error', 'warn', 'info', 'debug', 'trace', 'table', 'time', 'timeEnd', 'assert', 'dir', 'group', 'groupEnd', 'count'],
  Math: ['abs', 'max', 'min', 'floor', 'ceil', 'round', 'random', 'sqrt', 'pow', 'sin', 'cos', 'tan', 'log', 'exp', 'sign', 'trunc', 'hypot', 'PI', 'E'],
  JSON: ['parse', 'stringify'],
  Object: ['keys', 'values', 'entries', 'assign', 'freeze', 'create', 'defineProperty', 'fromEntries', 'getPrototypeOf'],
  Array: ['isArray', 'from', 'of'],
  Promise: ['resolve', 'reject', 'all', 'allSettled', 'race', 'any'],
  '""': ['length', 'charAt', 'charCodeAt', 'indexOf', 'lastIndexOf', 'includes', 'startsWith', 'endsWith', 'slice',
    'substring', 'split', 'trim', 'trimStart', 'trimEnd', 'toLowerCase', 'toUpperCase', 'replace', 'replaceAll',
    'match', 'matchAll', 'padStart', 'padEnd', 'repeat', 'concat', 'at', 'localeCompare', 'normalize', 'search'],
  '[]': ['length', 'push', 'pop', 'shift', 'unshift', 'slice', 'splice', 'map', 'filter', 'reduce', 'forEach',
    'find', 'findIndex', 'some', 'every', 'includes', 'indexOf', 'join', 'concat', 'sort', 'reverse', 'flat',
    'flatMap', 'fill', 'keys', 'values', 'entries', 'at'],
};
// The type keywords an annotation may name.
const TYPE_KEYWORDS = ['any', 'bigint', 'boolean', 'never', 'null', 'number', 'object', 'string', 'symbol', 'undefined',
  'unknown', 'void'];
// What TypeScript offers where a class member begins, besides the names.
const CLASS_MEMBER_KEYWORDS = ['accessor', 'async', 'constructor', 'get', 'set', 'static'];
const IDENTIFIER = /^[\p{L}_$][\p{L}\p{N}_$]*$/u;

const HOST_FILE = '/__vellport__/host.d.ts';
const HOST_GLOBALS = `
interface Console {
  log(...data: any[]): void; error(...data: any[]): void; warn(...data: any[]): void; info(...data: any[]): void;
  debug(...data: any[]): void; trace(...data: any[]): void; table(data: any): void; dir(item: any): void;
  time(label?: string): void; timeEnd(label?: string): void; assert(condition?: boolean, ...data: any[]): void;
  group(...data: any[]): void; groupEnd(): void; count(label?: string): void;
}
declare var console: Console;
declare function setTimeout(handler: (...args: any[]) => void, timeout?: number, ...args: any[]): number;
declare function clearTimeout(id: number | undefined): void;
declare function setInterval(handler: (...args: any[]) => void, timeout?: number, ...args: any[]): number;
declare function clearInterval(id: number | undefined): void;
declare function queueMicrotask(callback: () => void): void;
declare function fetch(input: string, init?: any): Promise<any>;
declare function setImmediate(callback: (...args: any[]) => void, ...args: any[]): any;
declare function clearImmediate(id: any): void;
interface NodeRequire {
  (id: string): any; resolve(id: string, options?: any): string; cache: { [id: string]: any }; main: NodeModule | undefined;
}
interface NodeModule {
  exports: any; require: NodeRequire; id: string; filename: string; loaded: boolean; parent: NodeModule | null;
  children: NodeModule[]; paths: string[]; path: string;
}
interface HostStream {
  write(chunk: any, encoding?: string, callback?: () => void): boolean; end(chunk?: any): void; isTTY?: boolean;
  columns: number; rows: number; fd: number; on(event: string, listener: (...args: any[]) => void): this;
  once(event: string, listener: (...args: any[]) => void): this; setEncoding(encoding: string): this;
  pipe(destination: any, options?: any): any; resume(): this; pause(): this; read(size?: number): any;
  removeListener(event: string, listener: (...args: any[]) => void): this;
}
interface HostProcess {
  argv: string[]; argv0: string; execArgv: string[]; execPath: string; env: { [key: string]: string | undefined };
  exitCode: number | undefined; pid: number; ppid: number; platform: string; arch: string; version: string;
  versions: { [name: string]: string }; title: string; release: any; config: any; features: any; browser: boolean;
  stdout: HostStream; stderr: HostStream; stdin: HostStream; mainModule: NodeModule | undefined;
  exit(code?: number): never; cwd(): string; chdir(directory: string): void; nextTick(callback: (...args: any[]) => void, ...args: any[]): void;
  on(event: string, listener: (...args: any[]) => void): this; once(event: string, listener: (...args: any[]) => void): this;
  off(event: string, listener: (...args: any[]) => void): this; emit(event: string, ...args: any[]): boolean;
  addListener(event: string, listener: (...args: any[]) => void): this;
  removeListener(event: string, listener: (...args: any[]) => void): this; removeAllListeners(event?: string): this;
  listeners(event: string): Function[]; hrtime: { (time?: [number, number]): [number, number]; bigint(): bigint };
  memoryUsage(): any; cpuUsage(previous?: any): any; uptime(): number; kill(pid: number, signal?: string | number): true;
  umask(mask?: number): number; getuid(): number; getgid(): number; geteuid(): number; getegid(): number;
  emitWarning(warning: string | Error, ...args: any[]): void; binding(name: string): any; abort(): never;
}
interface ErrorConstructor {
  captureStackTrace(target: object, constructorOpt?: Function): void; stackTraceLimit: number;
}
interface BufferConstructor {
  from(data: any, encodingOrOffset?: any, length?: number): Buffer; alloc(size: number, fill?: any, encoding?: string): Buffer;
  allocUnsafe(size: number): Buffer; isBuffer(obj: any): obj is Buffer; byteLength(data: any, encoding?: string): number;
  concat(list: readonly Uint8Array[], totalLength?: number): Buffer; isEncoding(encoding: string): boolean;
  compare(a: Uint8Array, b: Uint8Array): number; new (data: any, encoding?: string): Buffer;
}
interface Buffer extends Uint8Array {
  toString(encoding?: string, start?: number, end?: number): string; write(text: string, ...args: any[]): number;
  slice(start?: number, end?: number): Buffer; subarray(start?: number, end?: number): Buffer; equals(other: Uint8Array): boolean;
  copy(target: Uint8Array, targetStart?: number, sourceStart?: number, sourceEnd?: number): number; toJSON(): any;
  readUInt8(offset?: number): number; readUInt16LE(offset?: number): number; readUInt16BE(offset?: number): number;
  readUInt32LE(offset?: number): number; readUInt32BE(offset?: number): number; readInt8(offset?: number): number;
  readInt32LE(offset?: number): number; readInt32BE(offset?: number): number; writeUInt8(value: number, offset?: number): number;
  writeUInt16LE(value: number, offset?: number): number; writeUInt32LE(value: number, offset?: number): number;
  writeUInt32BE(value: number, offset?: number): number; writeInt32LE(value: number, offset?: number): number;
  compare(other: Uint8Array): number;
}
declare var Buffer: BufferConstructor;
declare var require: NodeRequire;
declare var module: NodeModule;
declare var exports: any;
declare var global: typeof globalThis;
declare var process: HostProcess;
declare var __dirname: string;
declare var __filename: string;
// jest's own object, of unknown type: nothing is offered after its ".". The
// other globals of the test runners are declared with their APIs below.
declare var jest: any;
type HostFunction = (...args: any[]) => any;
declare module 'path' {
  interface PlatformPath {
    sep: string; delimiter: string; basename: HostFunction; dirname: HostFunction; extname: HostFunction;
    format: HostFunction; isAbsolute: HostFunction; join: HostFunction; normalize: HostFunction; parse: HostFunction;
    relative: HostFunction; resolve: HostFunction; toNamespacedPath: HostFunction; posix: PlatformPath;
    win32: PlatformPath;
  }
  const path: PlatformPath;
  export = path;
}
declare module 'fs' {
  export const access: HostFunction, accessSync: HostFunction, appendFile: HostFunction, appendFileSync: HostFunction,
    chmod: HostFunction, chmodSync: HostFunction, chown: HostFunction, chownSync: HostFunction, close: HostFunction,
    closeSync: HostFunction, copyFile: HostFunction, copyFileSync: HostFunction, cp: HostFunction, cpSync: HostFunction,
    createReadStream: HostFunction, createWriteStream: HostFunction, exists: HostFunction, existsSync: HostFunction,
    fchmod: HostFunction, fchmodSync: HostFunction, fchown: HostFunction, fchownSync: HostFunction,
    fdatasync: HostFunction, fdatasyncSync: HostFunction, fstat: HostFunction, fstatSync: HostFunction,
    fsync: HostFunction, fsyncSync: HostFunction, ftruncate: HostFunction, ftruncateSync: HostFunction,
    futimes: HostFunction, futimesSync: HostFunction, lchmod: HostFunction, lchmodSync: HostFunction,
    lchown: HostFunction, lchownSync: HostFunction, link: HostFunction, linkSync: HostFunction, lstat: HostFunction,
    lstatSync: HostFunction, lutimes: HostFunction, lutimesSync: HostFunction, mkdir: HostFunction,
    mkdirSync: HostFunction, mkdtemp: HostFunction, mkdtempSync: HostFunction, open: HostFunction,
    openSync: HostFunction, opendir: HostFunction, opendirSync: HostFunction, read: HostFunction, readSync: HostFunction,
    readdir: HostFunction, readdirSync: HostFunction, readFile: HostFunction, readFileSync: HostFunction,
    readlink: HostFunction, readlinkSync: HostFunction, readv: HostFunction, readvSync: HostFunction,
    realpath: HostFunction, realpathSync: HostFunction, rename: HostFunction, renameSync: HostFunction,
    rm: HostFunction, rmSync: HostFunction, rmdir: HostFunction, rmdirSync: HostFunction, stat: HostFunction,
    statSync: HostFunction, statfs: HostFunction, statfsSync: HostFunction, symlink: HostFunction,
    symlinkSync: HostFunction, truncate: HostFunction, truncateSync: HostFunction, unlink: HostFunction,
    unlinkSync: HostFunction, unwatchFile: HostFunction, utimes: HostFunction, utimesSync: HostFunction,
    watch: HostFunction, watchFile: HostFunction, write: HostFunction, writeSync: HostFunction,
    writeFile: HostFunction, writeFileSync: HostFunction, writev: HostFunction, writevSync: HostFunction;
  export const constants: any, promises: any, F_OK: number, R_OK: number, W_OK: number, X_OK: number;
  export const Stats: any, Dirent: any, Dir: any, ReadStream: any, WriteStream: any;
}
declare module 'assert' {
  function assert(value: any, message?: any): void;
  namespace assert {
    const AssertionError: any, CallTracker: any, strict: typeof assert;
    const deepEqual: HostFunction, deepStrictEqual: HostFunction, doesNotMatch: HostFunction,
      doesNotReject: HostFunction, doesNotThrow: HostFunction, equal: HostFunction, fail: HostFunction,
      ifError: HostFunction, match: HostFunction, notDeepEqual: HostFunction, notDeepStrictEqual: HostFunction,
      notEqual: HostFunction, notStrictEqual: HostFunction, ok: HostFunction, rejects: HostFunction,
      strictEqual: HostFunction, throws: HostFunction;
  }
  export = assert;
}
declare module 'util' {
  export const TextDecoder: any, TextEncoder: any, MIMEType: any, MIMEParams: any, types: any;
  export const aborted: HostFunction, callbackify: HostFunction, debug: HostFunction, debuglog: HostFunction,
    deprecate: HostFunction, format: HostFunction, formatWithOptions: HostFunction, getSystemErrorMap: HostFunction,
    getSystemErrorName: HostFunction, inherits: HostFunction, inspect: HostFunction, isDeepStrictEqual: HostFunction,
    parseArgs: HostFunction, promisify: HostFunction, stripVTControlCharacters: HostFunction, toUSVString: HostFunction,
    transferableAbortController: HostFunction, transferableAbortSignal: HostFunction, isArray: HostFunction,
    isBoolean: HostFunction, isBuffer: HostFunction, isDate: HostFunction, isError: HostFunction,
    isFunction: HostFunction, isNull: HostFunction, isNullOrUndefined: HostFunction, isNumber: HostFunction,
    isObject: HostFunction, isPrimitive: HostFunction, isRegExp: HostFunction, isString: HostFunction,
    isSymbol: HostFunction, isUndefined: HostFunction, log: HostFunction, _extend: HostFunction;
}
declare module 'os' {
  export const EOL: string, constants: any, devNull: string;
  export const arch: HostFunction, availableParallelism: HostFunction, cpus: HostFunction, endianness: HostFunction,
    freemem: HostFunction, getPriority: HostFunction, homedir: HostFunction, hostname: HostFunction,
    loadavg: HostFunction, machine: HostFunction, networkInterfaces: HostFunction, platform: HostFunction,
    release: HostFunction, setPriority: HostFunction, tmpdir: HostFunction, totalmem: HostFunction, type: HostFunction,
    uptime: HostFunction, userInfo: HostFunction, version: HostFunction;
}
declare module 'node:path' { import path = require('path'); export = path; }
declare module 'node:fs' { export * from 'fs'; }
declare module 'node:assert' { import assert = require('assert'); export = assert; }
declare module 'node:util' { export * from 'util'; }
declare module 'node:os' { export * from 'os'; }
declare module 'events' {
  type Listener = (...args: any[]) => void;
  class EventEmitter {
    constructor(options?: any);
    static EventEmitter: typeof EventEmitter; static defaultMaxListeners: number; static errorMonitor: symbol;
    static captureRejections: boolean; static captureRejectionSymbol: symbol; static once: HostFunction;
    static on: HostFunction; static listenerCount: HostFunction; static getEventListeners: HostFunction;
    static getMaxListeners: HostFunction; static setMaxListeners: HostFunction; static addAbortListener: HostFunction;
    static EventEmitterAsyncResource: any;
    addListener(event: string | symbol, listener: Listener): this; on(event: string | symbol, listener: Listener): this;
    once(event: string | symbol, listener: Listener): this; prependListener(event: string | symbol, listener: Listener): this;
    prependOnceListener(event: string | symbol, listener: Listener): this;
    removeListener(event: string | symbol, listener: Listener): this; off(event: string | symbol, listener: Listener): this;
    removeAllListeners(event?: string | symbol): this; setMaxListeners(n: number): this; getMaxListeners(): number;
    listeners(event: string | symbol): Function[]; rawListeners(event: string | symbol): Function[];
    emit(event: string | symbol, ...args: any[]): boolean; listenerCount(event: string | symbol): number;
    eventNames(): Array<string | symbol>;
  }
  export = EventEmitter;
}
declare module 'child_process' {
  export const ChildProcess: any;
  export const exec: HostFunction, execFile: HostFunction, execFileSync: HostFunction, execSync: HostFunction,
    fork: HostFunction, spawn: HostFunction, spawnSync: HostFunction;
}
declare module 'url' {
  export const URL: any, URLSearchParams: any, Url: any, domainToASCII: HostFunction, domainToUnicode: HostFunction, fileURLToPath: HostFunction,
    format: HostFunction, parse: HostFunction, pathToFileURL: HostFunction, resolve: HostFunction,
    urlToHttpOptions: HostFunction;
}
declare module 'crypto' {
  export const constants: any, webcrypto: any, subtle: any, Certificate: any, Cipher: any, Decipher: any,
    DiffieHellman: any, ECDH: any, Hash: any, Hmac: any, KeyObject: any, Sign: any, Verify: any, X509Certificate: any;
  export const checkPrime: HostFunction, checkPrimeSync: HostFunction, createCipheriv: HostFunction,
    createDecipheriv: HostFunction, createDiffieHellman: HostFunction, createDiffieHellmanGroup: HostFunction,
    createECDH: HostFunction, createHash: HostFunction, createHmac: HostFunction, createPrivateKey: HostFunction,
    createPublicKey: HostFunction, createSecretKey: HostFunction, createSign: HostFunction, createVerify: HostFunction,
    createCipher: HostFunction, createDecipher: HostFunction, diffieHellman: HostFunction, generateKey: HostFunction,
    generateKeyPair: HostFunction, generateKeyPairSync: HostFunction, generateKeySync: HostFunction,
    generatePrime: HostFunction, generatePrimeSync: HostFunction, getCipherInfo: HostFunction, getCiphers: HostFunction,
    getCurves: HostFunction, getDiffieHellman: HostFunction, getFips: HostFunction, getHashes: HostFunction,
    getRandomValues: HostFunction, hash: HostFunction, hkdf: HostFunction, hkdfSync: HostFunction, pbkdf2: HostFunction,
    pbkdf2Sync: HostFunction, privateDecrypt: HostFunction, privateEncrypt: HostFunction, publicDecrypt: HostFunction,
    publicEncrypt: HostFunction, randomBytes: HostFunction, randomFill: HostFunction, randomFillSync: HostFunction,
    randomInt: HostFunction, randomUUID: HostFunction, scrypt: HostFunction, scryptSync: HostFunction,
    setEngine: HostFunction, setFips: HostFunction, sign: HostFunction, timingSafeEqual: HostFunction,
    verify: HostFunction, pseudoRandomBytes: HostFunction, prng: HostFunction, rng: HostFunction;
}
declare module 'http' {
  export const Agent: any, ClientRequest: any, IncomingMessage: any, OutgoingMessage: any, Server: any,
    ServerResponse: any, globalAgent: any, METHODS: string[], STATUS_CODES: { [code: string]: string | undefined },
    maxHeaderSize: number;
  export const createServer: HostFunction, get: HostFunction, request: HostFunction, validateHeaderName: HostFunction,
    validateHeaderValue: HostFunction, setMaxIdleHTTPParsers: HostFunction;
}
declare module 'https' {
  export const Agent: any, Server: any, globalAgent: any;
  export const createServer: HostFunction, get: HostFunction, request: HostFunction;
}
declare module 'stream' {
  const Stream: any;
  export = Stream;
}
declare module 'vm' {
  export const Script: any, SourceTextModule: any, SyntheticModule: any, Module: any, constants: any;
  export const compileFunction: HostFunction, createContext: HostFunction, isContext: HostFunction,
    measureMemory: HostFunction, runInContext: HostFunction, runInNewContext: HostFunction,
    runInThisContext: HostFunction, createScript: HostFunction;
}
declare module 'node:events' { import EventEmitter = require('events'); export = EventEmitter; }
declare module 'node:child_process' { export * from 'child_process'; }
declare module 'node:url' { export * from 'url'; }
declare module 'node:crypto' { export * from 'crypto'; }
declare module 'node:http' { export * from 'http'; }
declare module 'node:https' { export * from 'https'; }
declare module 'node:stream' { import Stream = require('stream'); export = Stream; }
declare module 'node:vm' { export * from 'vm'; }
declare var define: { (...args: any[]): any; amd: any };
interface HostTestOptions { skip?: boolean; todo?: boolean; only?: boolean; timeout?: number; objectPrintDepth?: number; }
type HostTestCallback = (t: HostTest) => any;
interface HostTestFunction {
  (name?: string | HostTestOptions | HostTestCallback, opts?: HostTestOptions | HostTestCallback, cb?: HostTestCallback): any;
  test: HostTestFunction; skip: HostTestFunction; only: HostTestFunction; todo: HostTestFunction;
  onFinish(cb: () => void): void; onFailure(cb: () => void): void; createStream(opts?: any): any;
  createHarness(opts?: any): HostTestFunction; getHarness(opts?: any): HostTestFunction; wait(): void; run(): void;
}
interface HostTest {
  test: HostTestFunction; skip: HostTestFunction; only: HostTestFunction; todo: HostTestFunction; name: string;
  context: any; plan(n: number): void; end(err?: any): void; timeoutAfter(ms: number): void;
  teardown(fn: () => any): void; tearDown(fn: () => any): void; comment(message: string): void;
  fail: HostFunction; pass: HostFunction; ok: HostFunction; true: HostFunction; assert: HostFunction;
  notOk: HostFunction; false: HostFunction; notok: HostFunction; error: HostFunction; ifError: HostFunction;
  ifErr: HostFunction; iferror: HostFunction; equal: HostFunction; equals: HostFunction; isEqual: HostFunction;
  strictEqual: HostFunction; strictEquals: HostFunction; is: HostFunction; notEqual: HostFunction;
  notEquals: HostFunction; isNotEqual: HostFunction; doesNotEqual: HostFunction; isInequal: HostFunction;
  notStrictEqual: HostFunction; notStrictEquals: HostFunction; isNot: HostFunction; not: HostFunction;
  looseEqual: HostFunction; looseEquals: HostFunction; notLooseEqual: HostFunction; notLooseEquals: HostFunction;
  deepEqual: HostFunction; deepEquals: HostFunction; isEquivalent: HostFunction; same: HostFunction;
  notDeepEqual: HostFunction; notDeepEquals: HostFunction; notEquivalent: HostFunction; notDeeply: HostFunction;
  notSame: HostFunction; isNotDeepEqual: HostFunction; isNotDeeply: HostFunction; isNotEquivalent: HostFunction;
  isInequivalent: HostFunction; deepLooseEqual: HostFunction; notDeepLooseEqual: HostFunction;
  strictSame: HostFunction; strictNotSame: HostFunction; similar: HostFunction; type: HostFunction;
  has: HostFunction; hasStrict: HostFunction; notHas: HostFunction; match: HostFunction; notMatch: HostFunction;
  doesNotMatch: HostFunction; throws: HostFunction; doesNotThrow: HostFunction; notThrows: HostFunction;
  throwsAsync: HostFunction; notThrowsAsync: HostFunction; rejects: HostFunction; resolves: HostFunction;
  resolveMatch: HostFunction; doesNotReject: HostFunction; emits: HostFunction; truthy: HostFunction;
  falsy: HostFunction; like: HostFunction; regex: HostFunction; notRegex: HostFunction; snapshot: HostFunction;
  matchSnapshot: HostFunction; log: HostFunction; timeout: HostFunction; title: string; passed: boolean;
  try: HostFunction; capture: HostFunction; captureFn: HostFunction; intercept: HostFunction; assertion: HostFunction;
  beforeEach: HostFunction; afterEach: HostFunction; before: HostFunction; after: HostFunction;
  testdir: HostFunction; fixture: HostFunction; mock: HostFunction; saveFixture: boolean; snapshotFile: string;
  cleanSnapshot: HostFunction; formatSnapshot: HostFunction; spawn: HostFunction; stdin: HostFunction;
  current: HostFunction; autoend: HostFunction; jobs: number; runOnly: boolean; expectUncaughtException: HostFunction;
  on(event: string, listener: (...args: any[]) => void): this; once(event: string, listener: (...args: any[]) => void): this;
  emit(event: string, ...args: any[]): boolean; removeListener(event: string, listener: (...args: any[]) => void): this;
}
declare module 'tape' { const test: HostTestFunction; export = test; }
declare module 'tap' { const tap: HostTest; export = tap; }
declare module 'ava' { const test: HostTestFunction; export default test; }
interface QUnitAssert {
  async(count?: number): () => void; closeTo: HostFunction; deepEqual: HostFunction; equal: HostFunction;
  expect(amount?: number): any; false: HostFunction; notDeepEqual: HostFunction; notEqual: HostFunction;
  notOk: HostFunction; notPropContains: HostFunction; notPropEqual: HostFunction; notStrictEqual: HostFunction;
  ok: HostFunction; propContains: HostFunction; propEqual: HostFunction; pushResult: HostFunction;
  rejects: HostFunction; step: HostFunction; strictEqual: HostFunction; throws: HostFunction; raises: HostFunction;
  timeout: HostFunction; true: HostFunction; verifySteps: HostFunction; test: any;
}
interface QUnitHooks {
  before(fn: (assert: QUnitAssert) => any): void; beforeEach(fn: (assert: QUnitAssert) => any): void;
  afterEach(fn: (assert: QUnitAssert) => any): void; after(fn: (assert: QUnitAssert) => any): void;
}
type QUnitTest = (name: string, callback: (assert: QUnitAssert) => any) => void;
interface QUnitModuleOptions {
  before?: (assert: QUnitAssert) => any; beforeEach?: (assert: QUnitAssert) => any;
  afterEach?: (assert: QUnitAssert) => any; after?: (assert: QUnitAssert) => any; [option: string]: any;
}
declare var QUnit: {
  module(name: string, options?: QUnitModuleOptions | ((hooks: QUnitHooks) => void), scope?: (hooks: QUnitHooks) => void): void;
  test: QUnitTest & { each: HostFunction; if: HostFunction }; skip: QUnitTest; only: QUnitTest; todo: QUnitTest;
  assert: QUnitAssert; config: any; begin: HostFunction; done: HostFunction; log: HostFunction;
  moduleStart: HostFunction; moduleDone: HostFunction; testStart: HostFunction; testDone: HostFunction;
  on: HostFunction; extend: HostFunction; dump: any; equiv: HostFunction; stack: HostFunction; start: HostFunction;
  stop: HostFunction; version: string; hooks: any; onError: HostFunction; onUncaughtException: HostFunction;
  is: HostFunction; objectType: HostFunction; reset: HostFunction; urlParams: any; jsDump: any; diff: HostFunction;
  asyncTest: HostFunction; expect: HostFunction; ok: HostFunction; equal: HostFunction; notEqual: HostFunction;
  deepEqual: HostFunction; notDeepEqual: HostFunction; strictEqual: HostFunction; notStrictEqual: HostFunction;
  propEqual: HostFunction; throws: HostFunction; raises: HostFunction; init: HostFunction; pushFailure: HostFunction;
};
type HostSuite = ((name: string, fn?: (this: any, done?: any) => any, timeout?: number) => any) & {
  skip: HostSuite; only: HostSuite; each: HostFunction; todo: HostFunction; concurrent: HostFunction; failing: HostFunction;
};
declare var describe: HostSuite;
declare var it: HostSuite;
declare function before(fn: (this: any, done?: any) => any): void;
declare function after(fn: (this: any, done?: any) => any): void;
declare function beforeEach(fn: (this: any, done?: any) => any, timeout?: number): void;
declare function afterEach(fn: (this: any, done?: any) => any, timeout?: number): void;
declare function beforeAll(fn: (this: any, done?: any) => any, timeout?: number): void;
declare function afterAll(fn: (this: any, done?: any) => any, timeout?: number): void;
interface HostExpectation {
  not: HostExpectation; resolves: HostExpectation; rejects: HostExpectation; toBe: HostFunction; toEqual: HostFunction;
  toStrictEqual: HostFunction; toBeTruthy: HostFunction; toBeFalsy: HostFunction; toBeNull: HostFunction;
  toBeUndefined: HostFunction; toBeDefined: HostFunction; toBeNaN: HostFunction; toBeInstanceOf: HostFunction;
  toBeGreaterThan: HostFunction; toBeGreaterThanOrEqual: HostFunction; toBeLessThan: HostFunction;
  toBeLessThanOrEqual: HostFunction; toBeCloseTo: HostFunction; toContain: HostFunction; toContainEqual: HostFunction;
  toHaveLength: HostFunction; toHaveProperty: HostFunction; toMatch: HostFunction; toMatchObject: HostFunction;
  toMatchSnapshot: HostFunction; toMatchInlineSnapshot: HostFunction; toThrow: HostFunction; toThrowError: HostFunction;
  toThrowErrorMatchingSnapshot: HostFunction; toThrowErrorMatchingInlineSnapshot: HostFunction;
  toHaveBeenCalled: HostFunction; toHaveBeenCalledTimes: HostFunction; toHaveBeenCalledWith: HostFunction;
  toHaveBeenLastCalledWith: HostFunction; toHaveBeenNthCalledWith: HostFunction; toHaveReturned: HostFunction;
  toHaveReturnedTimes: HostFunction; toHaveReturnedWith: HostFunction; toHaveLastReturnedWith: HostFunction;
  toHaveNthReturnedWith: HostFunction; toBeCalled: HostFunction; toBeCalledTimes: HostFunction;
  toBeCalledWith: HostFunction; lastCalledWith: HostFunction; nthCalledWith: HostFunction; toReturn: HostFunction;
  toReturnTimes: HostFunction; toReturnWith: HostFunction; lastReturnedWith: HostFunction; nthReturnedWith: HostFunction;
  toBeTrue: HostFunction; toBeFalse: HostFunction; toHaveClass: HostFunction; toHaveSize: HostFunction;
  toHaveBeenCalledOnceWith: HostFunction; toHaveBeenCalledBefore: HostFunction; toThrowMatching: HostFunction;
  toBePositiveInfinity: HostFunction; toBeNegativeInfinity: HostFunction; toHaveSpyInteractions: HostFunction;
  withContext: HostFunction; nothing: HostFunction;
  to: HostExpectation; be: HostExpectation; been: HostExpectation; is: HostExpectation; that: HostExpectation;
  which: HostExpectation; and: HostExpectation; has: HostExpectation; have: HostExpectation; with: HostExpectation;
  at: HostExpectation; of: HostExpectation; same: HostExpectation; but: HostExpectation; does: HostExpectation;
  still: HostExpectation; also: HostExpectation; deep: HostExpectation; nested: HostExpectation; own: HostExpectation;
  ordered: HostExpectation; any: HostExpectation; all: HostExpectation; itself: HostExpectation; only: HostExpectation;
  a: HostFunction & HostExpectation; an: HostFunction & HostExpectation; include: HostFunction & HostExpectation;
  includes: HostFunction; contain: HostFunction & HostExpectation; contains: HostFunction; ok: any; true: any;
  false: any; null: any; undefined: any; NaN: any; exist: any; empty: any; arguments: any; Arguments: any;
  equal: HostFunction; equals: HostFunction; eq: HostFunction; eql: HostFunction; eqls: HostFunction;
  above: HostFunction; gt: HostFunction; greaterThan: HostFunction; least: HostFunction; gte: HostFunction;
  greaterThanOrEqual: HostFunction; below: HostFunction; lt: HostFunction; lessThan: HostFunction; most: HostFunction;
  lte: HostFunction; lessThanOrEqual: HostFunction; within: HostFunction; instanceof: HostFunction;
  instanceOf: HostFunction; property: HostFunction; ownProperty: HostFunction; haveOwnProperty: HostFunction;
  ownPropertyDescriptor: HostFunction; haveOwnPropertyDescriptor: HostFunction; length: any; lengthOf: HostFunction;
  match: HostFunction; matches: HostFunction; string: HostFunction; keys: HostFunction; key: HostFunction;
  throw: HostFunction; throws: HostFunction; Throw: HostFunction; throwException: HostFunction;
  throwError: HostFunction; respondTo: HostFunction; respondsTo: HostFunction; satisfy: HostFunction;
  satisfies: HostFunction; closeTo: HostFunction; approximately: HostFunction; members: HostFunction;
  oneOf: HostFunction; change: HostFunction; changes: HostFunction; increase: HostFunction; increases: HostFunction;
  decrease: HostFunction; decreases: HostFunction; by: HostFunction; extensible: any; sealed: any; frozen: any;
  finite: any; fail: HostFunction; withArgs: HostFunction; rejectedWith: HostFunction; fulfilled: any;
  rejected: any; eventually: HostExpectation; become: HostFunction; notify: HostFunction; calledWith: HostFunction;
  called: any; calledOnce: any; calledTwice: any; callCount: HostFunction;
}
declare var expect: ((actual?: any, message?: string) => HostExpectation) & {
  assertions: HostFunction; hasAssertions: HostFunction; any: HostFunction; anything: HostFunction;
  arrayContaining: HostFunction; objectContaining: HostFunction; stringContaining: HostFunction;
  stringMatching: HostFunction; closeTo: HostFunction; extend: HostFunction; not: any; addSnapshotSerializer: HostFunction;
  getState: HostFunction; setState: HostFunction; fail: HostFunction;
};
`;

// A snapshot that tells the service which span changed since the previous
// text, so that only that part of the file is parsed again.
class Snapshot {
  constructor(text) {
    this.text = text;
  }
  getText(start, end) {
    return this.text.substring(start, end);
  }
  getLength() {
    return this.text.length;
  }
  getChangeRange(old) {
    const a = old.text;
    const b = this.text;
    const max = Math.min(a.length, b.length);
    let prefix = 0;
    while (prefix < max && a.charCodeAt(prefix) === b.charCodeAt(prefix)) prefix++;
    let suffix = 0;
    while (suffix < max - prefix && a.charCodeAt(a.length - 1 - suffix) === b.charCodeAt(b.length - 1 - suffix)) suffix++;
    return ts.createTextChangeRange(ts.createTextSpan(prefix, a.length - prefix - suffix), b.length - prefix - suffix);
  }
}

// A language service over one in-memory file of one language and the
// library. The services share a document registry, so the library files are
// parsed once for both.
class Service {
  constructor(name, registry) {
    this.name = name;
    this.files = new Map();
    const options = {
      allowJs: true, checkJs: false, noEmit: true, skipLibCheck: true, types: [], allowSyntheticDefaultImports: true,
      target: ts.ScriptTarget.ES2020, lib: ['lib.es2020.d.ts'],
    };
    // The few host globals and Node modules scripts use most, instead of
    // the whole DOM library, whose size would slow every request down.
    this.files.set(HOST_FILE, { text: HOST_GLOBALS, version: 1, snapshot: new Snapshot(HOST_GLOBALS) });
    const host = {
      getCompilationSettings: () => options,
      getScriptFileNames: () => [...this.files.keys()],
      getScriptVersion: (f) => String(this.files.has(f) ? this.files.get(f).version : 0),
      getScriptSnapshot: (f) => {
        if (this.files.has(f)) return this.files.get(f).snapshot;
        const text = ts.sys.readFile(f);
        return text === undefined ? undefined : ts.ScriptSnapshot.fromString(text);
      },
      getCurrentDirectory: () => '/',
      getDefaultLibFileName: (o) => ts.getDefaultLibFilePath(o),
      fileExists: (f) => this.files.has(f) || ts.sys.fileExists(f),
      readFile: (f) => (this.files.has(f) ? this.files.get(f).text : ts.sys.readFile(f)),
      readDirectory: ts.sys.readDirectory,
      directoryExists: ts.sys.directoryExists,
      getDirectories: ts.sys.getDirectories,
    };
    this.ls = ts.createLanguageService(host, registry);
  }

  // The identifier completions at `pos` of `text`. After a "." in a
  // JavaScript file only the members the checker knows, and only when they
  // are all the receiver's (declaredReceiver), else none: TypeScript marks
  // the file's other names, which it adds when it does not know the
  // receiver, with the kind "warning".
  complete(text, pos) {
    this.load(text);
    let info = this.ls.getCompletionsAtPosition(this.name, pos, {});
    // TypeScript answers nothing right after a doc comment whose last tag
    // is one such as "@var" or "@typedef" (it takes the cursor for part of
    // that tag); asked again with that comment a plain one, it answers.
    const plain = info ? null : withPlainComment(text, pos);
    if (plain) {
      this.load(plain);
      info = this.ls.getCompletionsAtPosition(this.name, pos, {});
    }
    if (afterHash(text, pos)) return privateNames(text, pos);
    if (!info) return this.slotNames(text, pos);
    const dialect = this.name.endsWith('.js') ? this.dialectWords(text, pos) : null;
    if (dialect) return dialect;
    let known = info.entries;
    // A TypeScript file's types are checked, so all its members are known.
    // TypeScript also counts a class body, import braces and a binding
    // pattern as member completions; those are no receiver's members, and
    // keep the file's names it offers there.
    if (info.isMemberCompletion && this.name.endsWith('.js')) {
      const access = this.memberAccessAt(pos);
      if (access || afterDot(text, pos)) {
        known = access && this.declaredReceiver(access) ? known.filter((e) => e.kind !== ts.ScriptElementKind.warning) : [];
      }
    }
    const names = known.map((e) => e.name).filter((n) => IDENTIFIER.test(n));
    if (names.length === 0) return this.slotNames(text, pos);
    // A member being begun in a class body whose next member the request
    // cuts short: TypeScript may then read the rest of that member as
    // statements and offer what an expression may hold, without the
    // keywords a member begins with.
    if (!info.isMemberCompletion && !names.includes('constructor') && inClassBody(text, pos)) {
      names.push(...CLASS_MEMBER_KEYWORDS);
    }
    // The name being typed where it declares itself ("import sty" before
    // its "from") is no candidate, unless it stands elsewhere too.
    const typed = nameBefore(text, pos);
    if (typed && names.includes(typed) && nameUses(text).get(typed) === 1) return names.filter((n) => n !== typed);
    return names;
  }

  // Makes `text` the service's file, unless it is so already.
  load(text) {
    const old = this.files.get(this.name);
    if (!old || old.text !== text) {
      this.files.set(this.name, { text, version: old ? old.version + 1 : 1, snapshot: new Snapshot(text) });
    }
  }

  // The names that may be typed at `pos` where the checker offers none but
  // the name is one the rest of the file uses: a parameter, a later
  // declarator of a "var", "let" or "const" list, and an entry of an import
  // or export list. There the answer is the other identifiers of the file,
  // the one being typed only when it stands elsewhere too. Nothing elsewhere
  // (the first name after "var" or "function" is a new one).
  slotNames(text, pos) {
    const slot = this.nameSlot(text, pos);
    if (!slot) return [];
    const uses = otherNames(text, nameBefore(text, pos));
    // Every import line has "from", and "as" renames: neither is a name
    // that such a list takes.
    if (slot === 'list') for (const k of ['as', 'from']) uses.delete(k);
    return [...uses.keys()];
  }

  // What a JavaScript file's own dialect offers where TypeScript, reading
  // the file as plain JavaScript, does not: a type being named in a Flow
  // (or TypeScript) annotation gets the type keywords and the file's other
  // names (its types are declared or imported by name), and a word after a
  // complete import clause the "from" it goes on with (the request's cut
  // line leaves the module name out). Null elsewhere.
  dialectWords(text, pos) {
    const { file, token } = this.precedingToken(pos);
    if (!token || !ts.isIdentifier(token) || token.end !== pos || !token.parent) return null;
    const p = token.parent;
    if (ts.isTypeReferenceNode(p) && p.typeName === token) return [...TYPE_KEYWORDS, ...otherNames(text, token.text).keys()];
    if (ts.isImportDeclaration(p) && p.importClause && p.importClause.end <= token.getStart(file)) return ['from'];
    return null;
  }

  // Which slot of slotNames the cursor at `pos` of `text` types a name in:
  // 'list' (an import or export list, "import type" too), 'name' (a
  // parameter or declarator) or null.
  // The cursor's line ends at the cursor in a request, so an import or
  // export list is found in the text: its closing brace is missing.
  nameSlot(text, pos) {
    const typed = nameBefore(text, pos);
    const head = strip(text.slice(Math.max(0, pos - typed.length - 4096), pos - typed.length), ['"', "'", '`']);
    if (/(?:^|[^\p{L}\p{N}_$.])(?:import|export)\s*(?:type\s+)?(?:[\p{L}_$][\p{L}\p{N}_$]*\s*,\s*)?\{[^{}]*$/u.test(head)) {
      return 'list';
    }
    const { token } = this.precedingToken(pos);
    if (!token) return null;
    if (typed) {
      if (!ts.isIdentifier(token) || token.end !== pos || !token.parent) return null;
      const p = token.parent;
      if (ts.isParameter(p)) return p.name === token ? 'name' : null;
      const later = ts.isVariableDeclaration(p) && p.name === token && ts.isVariableDeclarationList(p.parent) &&
        p.parent.declarations.indexOf(p) > 0;
      return later ? 'name' : null;
    }
    // Nothing typed yet: a parameter list or a declaration list goes on on
    // a new line after its "(" or ",". (Right after a "(" on the same line
    // the list is as likely to close at once.)
    if (token.kind !== ts.SyntaxKind.CommaToken && token.kind !== ts.SyntaxKind.OpenParenToken) return null;
    if (!/\n[ \t]*$/.test(text.slice(token.end, pos))) return null;
    const p = token.parent;
    if (ts.isFunctionLike(p)) return p.parameters.pos <= token.end && token.end <= p.parameters.end + 1 ? 'name' : null;
    return token.kind === ts.SyntaxKind.CommaToken && ts.isVariableDeclarationList(p) ? 'name' : null;
  }

  // The service file's syntax tree and its token that ends at or before
  // `pos` (either may be missing).
  precedingToken(pos) {
    const program = this.ls.getProgram();
    const file = program && program.getSourceFile(this.name);
    return { file, token: file && ts.findPrecedingToken(pos, file) };
  }

  // The member access ("a.b", "a?.b") whose name the cursor at `pos` is
  // typing, or null.
  memberAccessAt(pos) {
    let node = this.precedingToken(pos).token;
    for (let up = 0; node && up < 3 && !ts.isPropertyAccessExpression(node); up++) node = node.parent;
    return node && ts.isPropertyAccessExpression(node) ? node : null;
  }

  // Whether the receiver of the member access `access` has a type whose
  // members are all declared: a primitive, or a type whose declarations all
  // stand in declaration files (the library, the host globals) or are
  // classes or constructor functions of the file, or a union or
  // intersection of such. A JavaScript file's own objects
  // and functions also get members by assignments anywhere (the member being
  // typed may be a new one), so their lists are not complete; nor are those
  // of a plain Object and of a "prototype", which scripts give new members.
  declaredReceiver(access) {
    const program = this.ls.getProgram();
    const receiver = access.expression;
    if (ts.isPropertyAccessExpression(receiver) && receiver.name.text === 'prototype') return false;
    const checker = program.getTypeChecker();
    // A class of the file declares its members, unless it extends a class
    // the checker does not know.
    const knownClass = (d) => {
      if (!ts.isClassLike(d)) return false;
      const base = ts.getEffectiveBaseTypeNode(d);
      return !base || !(checker.getTypeAtLocation(base.expression).flags & ts.TypeFlags.Any);
    };
    // So does a constructor function of the file, which the checker reads as
    // a class from its "this" assignments and its prototype's, unless its
    // prototype comes from elsewhere (util.inherits(F, Base), F.prototype =
    // Object.create(...), Object.assign(F.prototype, mixin)) or a parent
    // constructor sets members on it (Base.call(this)): members the checker
    // does not follow.
    const knownConstructor = (d, symbol, type) => {
      if (!(ts.isFunctionDeclaration(d) || ts.isFunctionExpression(d)) || !(symbol.flags & ts.SymbolFlags.Class)) {
        return false;
      }
      // Only its instances, and not in its own body, where the members are
      // being set; the function itself gets new members by assignment.
      const instance = type.flags & ts.TypeFlags.TypeParameter ? checker.getBaseConstraintOfType(type) : type;
      if (checker.getDeclaredTypeOfSymbol(symbol) !== instance || (d.pos <= access.pos && access.pos < d.end)) return false;
      const name = symbol.name;
      if (!IDENTIFIER.test(name) || /\.(?:call|apply)\s*\(\s*this\b/.test(d.getText())) return false;
      // Members set through an alias of "this" (var self = this) escape it too.
      if (/[^=!<>]=\s*this\s*(?:[;,)]|$)/m.test(d.getSourceFile().text)) return false;
      const n = name.replace(/\$/g, '\\$');
      const linked = new RegExp('\\binherits\\s*\\(\\s*' + n + '\\b|\\b' + n + '\\.prototype\\s*=(?!=)(?!\\s*\\{)|' +
        '\\(\\s*' + n + '\\.prototype\\s*[,)]|setPrototypeOf\\s*\\(\\s*' + n + '\\b|__proto__');
      return !linked.test(d.getSourceFile().text);
    };
    const declared = (type, depth) => {
      if (type.flags & (ts.TypeFlags.StringLike | ts.TypeFlags.NumberLike | ts.TypeFlags.BooleanLike |
                        ts.TypeFlags.BigIntLike | ts.TypeFlags.ESSymbolLike)) return true;
      if (type.isUnion() || type.isIntersection()) return depth < 3 && type.types.every((t) => declared(t, depth + 1));
      if (checker.typeToString(type) === 'Object') return false;
      const symbol = type.getSymbol() || type.aliasSymbol;
      const declarations = (symbol && symbol.declarations) || [];
      return declarations.length > 0 &&
        declarations.every((d) => d.getSourceFile().isDeclarationFile || knownClass(d) || knownConstructor(d, symbol, type));
    };
    try {
      return declared(checker.getTypeAtLocation(receiver), 0);
    } catch (e) {
      return false;
    }
  }
}

// The names of `text` with how often each stands there, keywords left out,
// and `typed` (the name being typed) only when it stands elsewhere too.
function otherNames(text, typed) {
  const uses = nameUses(text);
  if (typed && uses.get(typed) === 1) uses.delete(typed);
  for (const k of JS_KEYWORDS) uses.delete(k);
  return uses;
}

// How often each name stands in `text`, comments and strings left out.
function nameUses(text) {
  const uses = new Map();
  const words = /[\p{L}_$][\p{L}\p{N}_$]*/gu;
  const code = strip(text, ['"', "'", '`']);
  let m;
  while ((m = words.exec(code))) uses.set(m[0], (uses.get(m[0]) || 0) + 1);
  return uses;
}

// Whether the cursor at `pos` of `text` stands right inside a class body
// (the innermost brace open before it, comments and strings left out, opens
// one). Only the 64 kB before the cursor are read.
function inClassBody(text, pos) {
  const end = pos - nameBefore(text, pos).length;
  const code = strip(text.slice(Math.max(0, end - 65536), end), ['"', "'", '`']);
  let depth = 0;
  let open = -1;
  for (let i = code.length - 1; i >= 0 && open < 0; i--) {
    if (code[i] === '}') depth++;
    else if (code[i] === '{' && depth-- === 0) open = i;
  }
  return open >= 0 && /(?:^|[^\p{L}\p{N}_$.])class(?:\s+[\p{L}_$][\p{L}\p{N}_$]*)?(?:\s+extends\s[^{;]*)?\s*$/u.test(code.slice(Math.max(0, open - 512), open));
}

// Whether the name being typed at `pos` of `text` follows a "#" of a private
// name ("this.#size", "static #count"), which reaches the engine as "#" and
// the name after it.
function afterHash(text, pos) {
  const start = pos - nameBefore(text, pos).length;
  return /(?:^|[^\p{L}\p{N}_$#])#$/u.test(text.slice(Math.max(0, start - 2), start));
}

// The private names of `text` without their "#" (a private name is declared
// and used only in its class, so the file holds them all), the one being
// typed at `pos` only when it stands elsewhere too.
function privateNames(text, pos) {
  const uses = new Map();
  const re = /#([\p{L}_$][\p{L}\p{N}_$]*)/gu;
  const code = strip(text, ['"', "'", '`']);
  let m;
  while ((m = re.exec(code))) uses.set(m[1], (uses.get(m[1]) || 0) + 1);
  const typed = nameBefore(text, pos);
  if (typed && uses.get(typed) === 1) uses.delete(typed);
  return [...uses.keys()];
}

// `text` with the doc comment ("/** ... */") that ends right before the
// cursor at `pos` (blanks between) made a plain comment of the same length,
// or null when no doc comment ends there.
function withPlainComment(text, pos) {
  const head = text.slice(0, pos - nameBefore(text, pos).length);
  const close = /\*\/\s*$/.exec(head);
  if (!close) return null;
  const open = head.lastIndexOf('/*', close.index);
  if (open < 0 || !head.startsWith('/**', open) || close.index < open + 3) return null;
  return text.slice(0, open + 2) + ' ' + text.slice(open + 3);
}

// Whether the cursor at `pos` of `text` types a member name after a "."
// (not after a spread's "...").
function afterDot(text, pos) {
  return /(?:^|[^.])\.\s*[\p{L}\p{N}_$]*$/u.test(text.slice(Math.max(0, pos - 256), pos));
}

// The identifier that ends at `pos` of `text`, or "".
function nameBefore(text, pos) {
  const m = /[\p{L}\p{N}_$]+$/u.exec(text.slice(Math.max(0, pos - 256), pos));
  return m && IDENTIFIER.test(m[0]) ? m[0] : '';
}

let services = null;
if (ts) {
  try {
    const registry = ts.createDocumentRegistry();
    services = {
      javascript: new Service('/__vellport__/cursor.js', registry),
      typescript: new Service('/__vellport__/cursor.ts', registry),
    };
    // Loading the standard library takes a while; do it before the first request.
    services.typescript.complete('let a = 1;\na.', 13);
    services.javascript.complete('let a = 1;\na.', 13);
  } catch (e) {
    log('jssa.js', 'language service failed, using the scanner:', e.message);
    services = null;
  }
}

// The service of a request's language (TypeScript's for "typescript",
// JavaScript's for any other).
function serviceOf(language) {
  return language === 'typescript' ? services.typescript : services.javascript;
}

const DECL_RE = /\b(?:var|let|const|function\*?|class|interface|type|enum|namespace)\s+([\p{L}_$][\p{L}\p{N}_$]*)/gu;
const DESTRUCT_RE = /\b(?:var|let|const)\s*[{[]([^}\]=]*)[}\]]/g;
const PARAMS_RE = /(?:function\*?\s*[\w$]*|\b[\w$]+)\s*\(([^()]*)\)\s*(?::[^{=;]*)?(?:\{|=>)/g;
const ARROW_RE = /\b([\w$]+)\s*=>/g;
const IMPORT_RE = /\bimport\s+([^;]*?)\s+from\b/g;
const MEMBER_RE = /^\s*(?:(?:public|private|protected|static|readonly|async|get|set)\s+)*(#?[\p{L}_$][\p{L}\p{N}_$]*)\s*[(=:;]/gmu;

// The scanner: names declared in stripped code, and members of its classes.
function scan(code) {
  const names = new Set();
  let m;
  for (const re of [DECL_RE, ARROW_RE]) {
    re.lastIndex = 0;
    while ((m = re.exec(code))) names.add(m[1]);
  }
  for (const re of [DESTRUCT_RE, PARAMS_RE, IMPORT_RE]) {
    re.lastIndex = 0;
    while ((m = re.exec(code))) {
      for (const part of m[1].split(',')) {
        const piece = part.replace(/[{}*]/g, ' ').trim();
        // "a as b" declares b; "a = 1" and "a: T" declare a.
        const named = /\sas\s/.test(piece) ? piece.split(/\s+as\s+/).pop() : piece.split(/\s*[:=]/)[0];
        const id = named.replace(/^\.\.\./, '').trim();
        if (IDENTIFIER.test(id)) names.add(id);
      }
    }
  }
  return names;
}

// The classes of the code: name -> index of the opening brace of its body.
function classes(code) {
  const re = /\bclass\s+([\w$]+)[^{]*\{/g;
  const found = new Map();
  let m;
  while ((m = re.exec(code))) found.set(m[1], m.index + m[0].length - 1);
  return found;
}

// The members of the class whose body opens at `open`: what stands at depth
// one of the body, and what its methods assign to "this".
function classMembers(code, open) {
  const close = closingBrace(code, open);
  const body = code.slice(open + 1, close < 0 ? code.length : close);
  let flat = '';
  let depth = 0;
  for (const ch of body) {
    if (ch === '{') depth++;
    if (depth === 0) flat += ch;
    if (ch === '}') depth--;
  }
  const members = new Set();
  let m;
  MEMBER_RE.lastIndex = 0;
  while ((m = MEMBER_RE.exec(flat))) if (m[1] !== 'constructor') members.add(m[1].replace(/^#/, ''));
  const assigned = /\bthis\.([\w$]+)\s*=[^=]/g;
  while ((m = assigned.exec(body))) members.add(m[1]);
  return [...members];
}

// Members of the class whose body holds the end of `code`, or null.
function thisMembers(code) {
  let owner = null;
  for (const open of classes(code).values()) if (closingBrace(code, open) < 0) owner = open;
  return owner === null ? null : classMembers(code, owner);
}

// Members of a field from its declared type or the value given to it.
function fieldMembers(code, field) {
  const name = field.replace(/\$/g, '\\$');
  const declared = new RegExp('(?:^|[\\s;{.])' + name + '\\s*[!?]?\\s*(?::\\s*([^=;\\n]+))?=\\s*([^;\\n]*)', 'm').exec(code) ||
    new RegExp('(?:^|[\\s;{.])' + name + '\\s*[!?]?\\s*:\\s*([^=;\\n]+)()', 'm').exec(code);
  if (!declared) return null;
  const type = (declared[1] || '').trim();
  const value = (declared[2] || '').trim();
  if (/\[\]$/.test(type) || /^Array</.test(type) || value.startsWith('[')) return KNOWN['[]'];
  if (type === 'string' || /^["'`]/.test(value)) return KNOWN['""'];
  return null;
}

// Members of a variable from the value it was first given, or null.
function variableMembers(code, name) {
  const re = new RegExp('\\b(?:var|let|const)\\s+' + name.replace(/\$/g, '\\$') + '\\s*(?::[^=;]+)?=\\s*([^;\\n]*)');
  const m = re.exec(code);
  if (!m) return null;
  const value = m[1].trim();
  const created = /^new\s+([\w$]+)/.exec(value);
  if (created) {
    const open = classes(code).get(created[1]);
    if (open !== undefined) return classMembers(code, open);
    if (created[1] === 'Array') return KNOWN['[]'];
    return null;
  }
  if (value.startsWith('[')) return KNOWN['[]'];
  if (/^["'`]/.test(value)) return KNOWN['""'];
  return null;
}

function scanWords(request) {
  const code = strip(request.code, ['"', "'", '`']);
  const m = /((?:[\p{L}_$][\p{L}\p{N}_$]*|""|''|``|\[\])(?:\s*\.\s*[\p{L}_$][\p{L}\p{N}_$]*)*)\s*\??\.\s*$/u.exec(code);
  if (m) {
    const receiver = m[1].replace(/\s+/g, '').replace(/^(''|``)$/, '""');
    if (receiver === 'this') return thisMembers(code) || [];
    if (KNOWN[receiver]) return KNOWN[receiver];
    if (/^this\.[\w$]+$/.test(receiver)) return fieldMembers(code, receiver.slice(5)) || [];
    if (/^[\w$]+$/.test(receiver)) return variableMembers(code, receiver) || [];
    return [];
  }
  const keywords = request.language === 'typescript' ? TS_KEYWORDS : JS_KEYWORDS;
  return [...scan(code), ...keywords, ...Object.keys(KNOWN).filter((k) => IDENTIFIER.test(k))];
}

function analyse(request, current) {
  if (services) {
    try {
      const laterCode = typeof request.laterCode === 'string' ? request.laterCode : '';
      const pos = request.code.length + current.length;
      return serviceOf(request.language).complete(request.code + current + laterCode, pos);
    } catch (e) {
      log('jssa.js', 'language service failed on this request, using the scanner:', e.message);
    }
  }
  return scanWords(request);
}

// A changed file is loaded into the service at once, so that the analysis
// requests for it only parse what changes.
function changed(request) {
  if (!services || typeof request.code !== 'string') return;
  const language = /\.tsx?$/.test(String(request.file)) ? 'typescript' : 'javascript';
  try {
    serviceOf(language).complete(request.code, request.code.length);
  } catch (e) {
    log('jssa.js', 'language service failed on a change event:', e.message);
  }
}

serve('jssa.js', { analyse, changed });
