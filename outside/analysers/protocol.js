'use strict';
// The JSON line protocol shared by the node analysers sa.js and jssa.js.
//
// Each request is one line on stdin; each answer is one line on stdout with
// the request's "id":
//   {"code": "status"}                      -> {"status": 2, "tasks": []}
//   {"type": "changedEvent", "code", "file"} -> {"done": true}
//   analysis {"code", "current", "file", "language", ...}
//       -> {"result": [{"text": word}, ...], "status": 2}
// Analyses may be answered out of order (an analyser that asks another
// program answers when that program has answered).
// "ping" is answered "pong"; an empty line ends the program; a line that is
// not a request is skipped with a message on stderr.

const readline = require('readline');

function log(name, ...parts) {
  process.stderr.write(name + ': ' + parts.join(' ') + '\n');
}

// True when `word` begins with `current`; an upper-case letter of the word
// also matches its lower-case form in `current`.
function matches(word, current) {
  if (word.length < current.length) return false;
  for (let i = 0; i < current.length; i++) {
    const w = word[i];
    const c = current[i];
    if (w !== c && !(w >= 'A' && w <= 'Z' && w.toLowerCase() === c)) return false;
  }
  return true;
}

// Writes JSON with every non-ASCII character escaped.
function asciiJson(value) {
  return JSON.stringify(value).replace(/[\u007f-\uffff]/g, (ch) => '\\u' + ch.charCodeAt(0).toString(16).padStart(4, '0'));
}

// Runs the request loop. handlers.analyse(request, current) -> words, or a
// promise of {words, extra} (extra: more keys of the answer);
// handlers.changed(request) for change events.
function serve(name, handlers) {
  const rl = readline.createInterface({ input: process.stdin, terminal: false });
  // Answers still to come; the program ends once they are written (or after 2 s).
  let pending = 0;
  let ending = false;
  const end = () => {
    ending = true;
    if (pending === 0) process.exit(0);
    setTimeout(() => process.exit(0), 2000).unref();
  };
  rl.on('line', (raw) => {
    if (ending) return;
    const line = raw.trim();
    if (line === '') {
      end();
      return;
    }
    if (line === 'ping') {
      process.stdout.write('pong\n');
      return;
    }
    let request;
    try {
      request = JSON.parse(line);
    } catch (e) {
      log(name, 'skipped a line that is not JSON:', e.message);
      return;
    }
    if (request === null || typeof request !== 'object' || Array.isArray(request) || !('id' in request)) {
      log(name, 'skipped a line without an id');
      return;
    }
    const send = (reply) => {
      reply.id = request.id;
      process.stdout.write(asciiJson(reply) + '\n');
    };
    const fail = (e) => {
      log(name, 'cannot answer:', e && e.message);
      send({ err: String(e && e.message) });
    };
    try {
      if (request.code === 'status' && !('type' in request)) {
        send({ status: 2, tasks: [] });
      } else if (request.type === 'changedEvent') {
        handlers.changed(request);
        send({ done: true });
      } else {
        if (typeof request.code !== 'string') throw new Error('code must be a string');
        const current = typeof request.current === 'string' ? request.current : '';
        const answer = (words, extra) => {
          const allowed = [...new Set(words)].filter((w) => matches(w, current)).sort();
          send(Object.assign({ result: allowed.map((w) => ({ text: w })), status: 2 }, extra || {}));
        };
        // An analyser may answer later: it then returns a promise of {words, extra}.
        const found = handlers.analyse(request, current);
        if (found && typeof found.then === 'function') {
          pending++;
          const done = () => {
            if (--pending === 0 && ending) process.exit(0);
          };
          found.then((r) => answer(r.words, r.extra), fail).then(done, done);
        } else {
          answer(found);
        }
      }
    } catch (e) {
      fail(e);
    }
  });
  rl.on('close', end);
}

// The code with comments removed and string literals emptied (their line
// breaks kept). `quotes` lists the quote characters of the language.
function strip(code, quotes) {
  let out = '';
  let i = 0;
  const n = code.length;
  while (i < n) {
    const c = code[i];
    if (c === '/' && code[i + 1] === '/') {
      const e = code.indexOf('\n', i);
      i = e < 0 ? n : e;
    } else if (c === '/' && code[i + 1] === '*') {
      const e = code.indexOf('*/', i + 2);
      const end = e < 0 ? n : e + 2;
      out += code.slice(i, end).replace(/[^\n]/g, '');
      i = end;
    } else if (quotes.includes(c)) {
      let k = i + 1;
      let breaks = '';
      while (k < n && code[k] !== c) {
        if (code[k] === '\\') k++;
        else if (code[k] === '\n') {
          if (c !== '`') break;
          breaks += '\n';
        }
        k++;
      }
      out += c + c + breaks;
      i = k < n && code[k] === c ? k + 1 : k;
    } else {
      out += c;
      i++;
    }
  }
  return out;
}

// The index of the brace that closes the one at `open`, or -1.
function closingBrace(text, open) {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === '{') depth++;
    else if (text[i] === '}' && --depth === 0) return i;
  }
  return -1;
}

module.exports = { serve, matches, strip, closingBrace, log };
