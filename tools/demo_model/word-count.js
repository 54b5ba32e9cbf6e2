'use strict';
// The JavaScript file of the scripted demo session; the marks are its cursors.
const fs = require('fs');

class WordCount {
  constructor() {
    this.counts = new Map();
  }

  add(word) {
    const old = this.counts.‸
  }

  addAll(words) {
    for (let i = 0; i < words.length; i‸
  }

  words() {
    const result = [];
    for (const [word, count] of this.counts) {
      result.‸
    }
    return result;
  }

  get size() {
    ‸
  }
}

const wc = new WordCount();
const text = fs.readFileSync(process.argv[2], 'utf8');
wc.addAll(text.split(/\s+/));
console.‸
module.exports = WordC‸
