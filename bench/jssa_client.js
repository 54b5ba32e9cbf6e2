'use strict';
// The JavaScript analyser as the server starts it ("./twl-node SCRIPT" in the
// work folder), asked over the line protocol (outside/analysers/protocol.js)
// by the bench tools.
//
//   const analyser = new Analyser(workdir, './jssa.js');
//   const answer = await analyser.ask({code, current, language, laterCode});
//   analyser.close();

const path = require('path');
const { spawn } = require('child_process');

class Analyser {
  constructor(workdir, script) {
    this.child = spawn(path.join(workdir, 'twl-node'), [script], { cwd: workdir, stdio: ['pipe', 'pipe', 'inherit'] });
    this.waiting = new Map();
    this.next = 1;
    let buffered = '';
    this.child.stdout.on('data', (chunk) => {
      buffered += chunk;
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, nl);
        buffered = buffered.slice(nl + 1);
        try {
          const answer = JSON.parse(line);
          const resolve = this.waiting.get(answer.id);
          if (resolve) {
            this.waiting.delete(answer.id);
            resolve(answer);
          }
        } catch (e) {
          // not an answer line
        }
      }
    });
  }

  // The answer to `request` (a promise); the "id" is added here.
  ask(request) {
    const id = String(this.next++);
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.child.stdin.write(JSON.stringify(Object.assign({ id }, request)) + '\n');
    });
  }

  // Ends the analyser (an empty line).
  close() {
    this.child.stdin.end('\n');
  }
}

module.exports = { Analyser };
