#!/usr/bin/python3
"""A small reference client of the server, written from docs/PROTOCOL.md only.

It does what a plug-in does: starts the server in its work folder, drains its
log, sends requests with ids of its own and a bounded wait, keeps the texts
around the cursor in step with the server by incremental fragments and both
digests (resending the whole texts after a "Conflict"), and turns an answer
into the text an editor inserts.

As a program it prints, for every cursor mark in a file, the line and the
text a plug-in would insert there:

    /usr/bin/python3 tools/client/vellport_client.py --server build/workdir/vellport \\
        --workdir build/workdir --model build/demo-model/current/model/model.bin \\
        --file tools/demo_model/WordCount.java

With --type FILE it instead types each marked cursor's rest of line (up to a
"|" after the mark, which is not part of the file) one key at a time,
accepting a completion whenever the line goes on with it, and prints the
line as typed with the accepted parts in [brackets].

Standard library only; Python 3.7 or later.
"""
import argparse
import hashlib
import json
import os
import select
import subprocess
import sys
import threading
import time

WORD = set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_$")


def is_word(ch):
    """A byte of a word, as the answer's words are joined: ASCII letters and
    digits, '_', '$', and every character beyond ASCII."""
    return ch in WORD or ord(ch) >= 0x80


def join_words(words):
    """The text of a list of answer words: a blank only between two words
    that would otherwise run together (PROTOCOL.md, "The text an editor
    inserts")."""
    out = ""
    for w in words:
        if not w:
            continue
        if out and is_word(out[-1]) and is_word(w[0]):
            out += " "
        out += w
    return out


def inserted_text(answer):
    """(text put before the new cursor, text put after it) for a completion
    answer: "data" joined, then the brackets of "r_completion" after the
    cursor."""
    before = join_words(answer.get("data", []))
    after = "".join(answer.get("r_completion", []) if before else [])
    return before, after


def apply_completion(before, answer):
    """(the text before the cursor, the text put right after the cursor)
    once the completion is taken (PROTOCOL.md, "The text an editor
    inserts"): the typed characters that "current" covers take its letter
    case ("in" becomes "In" for "Integer"), then the inserted text follows."""
    ahead, behind = inserted_text(answer)
    if not ahead:
        return before, ""
    current = answer.get("current", "")
    placeholder = current.startswith("<") and current.endswith(">")
    if current and not placeholder and before[-len(current):].lower() == current.lower():
        before = before[:-len(current)] + current
    return before + ahead, behind


def typed_word(before):
    """The word typed right before the cursor, which a chosen "sort" word
    replaces."""
    i = len(before)
    while i > 0 and is_word(before[i - 1]):
        i -= 1
    return before[i:]


def md5(text):
    return hashlib.md5(text.encode("utf-8")).hexdigest()


def common_prefix(a, b):
    """Characters (code points) that a and b share from their start."""
    n = 0
    for x, y in zip(a, b):
        if x != y:
            break
        n += 1
    return n


class Server:
    """The server as a child process. Answers are matched to requests by
    "id"; answers to requests given up on are dropped when they come."""

    def __init__(self, binary, workdir, log_path=os.devnull, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self._log = open(log_path, "ab")
        self._proc = subprocess.Popen([os.path.abspath(binary)], cwd=workdir, env=full_env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The log must be read all the time, or the server blocks on it.
        self._drain = threading.Thread(target=self._drain_log, daemon=True)
        self._drain.start()
        self._buffer = b""
        self._next_id = 0

    def _drain_log(self):
        for line in self._proc.stderr:
            self._log.write(line)
        self._log.flush()

    def ask(self, request, timeout=10.0):
        """Sends request with a fresh id and returns its answer (a dict).
        Raises TimeoutError when it does not come within timeout seconds."""
        self._next_id += 1
        request = dict(request, id="c%d" % self._next_id)
        line = json.dumps(request, ensure_ascii=False, separators=(",", ":")) + "\n"
        self._proc.stdin.write(line.encode("utf-8"))
        self._proc.stdin.flush()
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read_answer(deadline)
            if answer.get("id") == request["id"]:
                return answer

    def _read_answer(self, deadline):
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._proc.stdout], [], [], left)[0]:
                raise TimeoutError("no answer in time")
            chunk = os.read(self._proc.stdout.fileno(), 1 << 16)
            if not chunk:
                raise EOFError("the server closed its output")
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return json.loads(line)

    def close(self):
        """Sends "exit" and waits for the server to end."""
        try:
            self._proc.stdin.write(b"exit\n")
            self._proc.stdin.close()
        except OSError:
            pass
        status = self._proc.wait(timeout=30)
        self._drain.join(timeout=5)
        self._proc.stdout.close()
        self._proc.stderr.close()
        self._log.close()
        return status


class Editor:
    """What the server holds of the text around the cursor, and the
    requests that keep it in step: the server keeps one text before and one
    after the cursor for all files, so after each answer that is not a
    "Conflict" it holds what was sent last."""

    def __init__(self, server, ext, fileid, options=None):
        self.server = server
        self.ext = ext
        self.fileid = fileid
        self.options = dict(options or {})
        self.held_before = None  # None: the server's texts are unknown
        self.held_after = None
        self.conflicts = 0

    def _request(self, before, after, whole):
        line_end = after.find("\n")
        request = dict(self.options, type="predict", ext=self.ext, fileid=self.fileid,
                       md5=md5(before), laterMd5=md5(after[::-1]),
                       rt=after if line_end < 0 else after[:line_end])
        if whole:
            request.update(code=before, offset="0", laterCode=after, laterOffset="0")
            return request
        kept = common_prefix(self.held_before, before)
        if kept == 0:
            # Offset "0" replaces the text: the fragment is then all of it.
            request.update(code=before, offset="0")
        else:
            request.update(code=before[kept:], offset=str(kept))
        kept_after = common_prefix(self.held_after[::-1], after[::-1])
        if kept_after == 0:
            request.update(laterCode=after, laterOffset="0")
        else:
            request.update(laterCode=after[:len(after) - kept_after], laterOffset=str(kept_after))
        return request

    def complete(self, before, after, timeout=10.0):
        """The answer for a cursor between before and after."""
        whole = self.held_before is None
        answer = self.server.ask(self._request(before, after, whole), timeout)
        if answer.get("err") == "Conflict" and not whole:
            self.conflicts += 1
            answer = self.server.ask(self._request(before, after, True), timeout)
        # After anything but "Conflict" the server holds these texts.
        if answer.get("err") == "Conflict":
            self.held_before = self.held_after = None
        else:
            self.held_before, self.held_after = before, after
        return answer

    def changed(self, code, timeout=10.0):
        """Tells the analysers that the file was saved as code."""
        return self.server.ask({"type": "changedEvent", "ext": self.ext, "fileid": self.fileid, "code": code},
                               timeout)


def init(server, model, ext="java", lang="java", timeout=60.0):
    answer = server.ask({"type": "init", "data": os.path.abspath(model), "ext": ext, "model": lang, "lang": lang},
                        timeout)
    if answer.get("err") != 0:
        raise RuntimeError("init failed: %s" % answer.get("err"))


def type_line(editor, text, cursor, rest, timeout):
    """Types rest at cursor in text one key at a time, taking an offered
    completion when the line goes on with it. Returns the line's typed form
    with accepted parts in [brackets]."""
    shown = ""
    done = 0
    line = text[:cursor] + rest
    while done < len(rest):
        before = text[:cursor] + rest[:done]
        after = text[cursor:]
        taken, _ = apply_completion(before, editor.complete(before, after, timeout))
        if len(taken) > len(before) and line.startswith(taken):
            shown += "[" + taken[len(before):] + "]"
            done = len(taken) - cursor
        else:
            shown += rest[done]
            done += 1
    return shown


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--model", required=True)
    parser.add_argument("--file", help="a file with cursor marks: print the inserted text at each")
    parser.add_argument("--type", help="a file with marks followed by a line's rest and '|': type it")
    parser.add_argument("--mark", default="\u2038")
    parser.add_argument("--option", action="append", default=[], metavar="KEY=VALUE",
                        help='a completion option for every "predict", e.g. nosa=true')
    parser.add_argument("--log", default=os.devnull)
    args = parser.parse_args(argv)

    server = Server(args.server, args.workdir, args.log)
    try:
        init(server, args.model)
        path = args.file or args.type
        with open(path, encoding="utf-8") as f:
            source = f.read()
        options = dict(item.split("=", 1) for item in args.option)
        editor = Editor(server, "java", os.path.abspath(path), options)
        pieces = source.split(args.mark)
        if args.file:
            text = "".join(pieces)
            cursor = 0
            for piece in pieces[:-1]:
                cursor += len(piece)
                line_start = text.rfind("\n", 0, cursor) + 1
                taken, behind = apply_completion(text[:cursor], editor.complete(text[:cursor], text[cursor:], 60.0))
                print("%-44s gives %s" % (text[line_start:cursor].strip() + args.mark,
                                         json.dumps(taken[line_start:] + args.mark + behind, ensure_ascii=False)))
        else:
            # Each mark is followed by the rest of its line up to "|".
            text = pieces[0]
            cursors = []
            for piece in pieces[1:]:
                rest, tail = piece.split("|", 1)
                cursors.append((len(text), rest))
                text += tail
            for cursor, rest in cursors:
                line_start = text.rfind("\n", 0, cursor) + 1
                print(text[line_start:cursor] + type_line(editor, text, cursor, rest, 60.0))
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
