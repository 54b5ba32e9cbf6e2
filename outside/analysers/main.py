"""Python static analyser stand-in, run as "<python> ./main.py".

Speaks the JSON line protocol on stdin/stdout, one request per line, each
answer carrying the request's "id":
  {"code": "status"}                      -> {"status": 2, "tasks": []}
  {"type": "changedEvent", "code", "file"} -> {"done": true}
  analysis {"code", "current", "file", "language", ...}
      -> {"result": [{"text": word}, ...], "status": 2}
The words are those allowed at the cursor: after "receiver." the members of
the receiver when it can tell them (nothing when it cannot), elsewhere the
names declared in the file and in files seen through change events, the
builtins and the keywords; each begins with "current" (an upper-case letter
of the word also matches its lower-case form). Standard library only. Logs
to stderr; a line it cannot use is skipped with a message. An empty line
ends the program.
"""

import builtins
import contextlib
import importlib
import json
import keyword
import re
import sys

KEYWORDS = list(keyword.kwlist)
BUILTINS = [n for n in dir(builtins) if not n.startswith("_")]
# Modules that do something when imported; never imported to list members.
UNSAFE_MODULES = {"antigravity", "this", "__hello__", "__phello__", "turtle", "turtledemo", "tkinter",
                  "idlelib", "ensurepip", "venv", "lib2to3", "pydoc_data", "msvcrt", "winreg", "winsound"}
STDLIB = set(getattr(sys, "stdlib_module_names", ())) | {"os", "sys", "re", "json", "math", "time"}
LITERAL_TYPES = {"str": str, "list": list, "dict": dict, "set": set, "tuple": tuple, "int": int,
                 "float": float, "bytes": bytes, "frozenset": frozenset, "bool": bool, "complex": complex}

IDENT = r"[A-Za-z_]\w*"
STRINGS_AND_COMMENTS = re.compile(
    r"(?s)[rRbBuUfF]{0,2}('''.*?(?:'''|$)|\"\"\".*?(?:\"\"\"|$)|'(?:\\.|[^'\\\n])*'?|\"(?:\\.|[^\"\\\n])*\"?)"
    r"|#[^\n]*")
DEF_RE = re.compile(r"^([ \t]*)(?:async[ \t]+)?def[ \t]+(" + IDENT + r")[ \t]*\(([^)]*)", re.M)
CLASS_RE = re.compile(r"^([ \t]*)class[ \t]+(" + IDENT + r")", re.M)
ASSIGN_RE = re.compile(r"^[ \t]*((?:" + IDENT + r"[ \t]*,[ \t]*)*" + IDENT + r")[ \t]*(?::[^=\n]*)?=(?!=)[ \t]*([^\n]*)", re.M)
FOR_RE = re.compile(r"\bfor[ \t]+([\w \t,()]+?)[ \t]+in\b")
AS_RE = re.compile(r"\bas[ \t]+(" + IDENT + r")")
IMPORT_RE = re.compile(r"^[ \t]*import[ \t]+([^\n]+)", re.M)
FROM_RE = re.compile(r"^[ \t]*from[ \t]+([\w.]+)[ \t]+import[ \t]+\(?([^)\n]+)", re.M)
GLOBAL_RE = re.compile(r"\b(?:global|nonlocal)[ \t]+([\w \t,]+)")
SELF_ATTR_RE = re.compile(r"\bself\.(" + IDENT + r")[ \t]*(?::[^=\n]*)?=(?!=)")
LAMBDA_RE = re.compile(r"\blambda([^:\n]*):")

project_names = {}  # file -> names declared at its top level, from change events
module_members = {}


def log(*parts):
    print("main.py:", *parts, file=sys.stderr, flush=True)


def strip(code):
    """The code with string literals replaced by "" and comments removed,
    line structure kept."""
    def repl(m):
        text = m.group(0)
        if text.startswith("#"):
            return ""
        return '""' + "\n" * text.count("\n")
    return STRINGS_AND_COMMENTS.sub(repl, code)


def params(text):
    names = []
    for part in text.split(","):
        part = part.strip().lstrip("*").split(":")[0].split("=")[0].strip()
        if re.fullmatch(IDENT, part) and part != "self":
            names.append(part)
    return names


def scan(code):
    """Declarations of the stripped code: names, classes with their members,
    imported module aliases, and the value text assigned to each name."""
    names = set()
    classes = {}
    modules = {}
    values = {}
    class_spans = [(len(m.group(1).expandtabs()), m.group(2), m.start()) for m in CLASS_RE.finditer(code)]
    for indent, name, pos in class_spans:
        names.add(name)
        classes[name] = set()
    for m in DEF_RE.finditer(code):
        names.add(m.group(2))
        names.update(params(m.group(3)))
        owner = enclosing_class(class_spans, m.start(), len(m.group(1).expandtabs()))
        if owner:
            classes[owner].add(m.group(2))
    for m in ASSIGN_RE.finditer(code):
        for n in m.group(1).split(","):
            n = n.strip()
            names.add(n)
            values[n] = m.group(2).strip()
    for m in FOR_RE.finditer(code):
        names.update(re.findall(IDENT, m.group(1)))
    for m in AS_RE.finditer(code):
        names.add(m.group(1))
    for m in GLOBAL_RE.finditer(code):
        names.update(re.findall(IDENT, m.group(1)))
    for m in LAMBDA_RE.finditer(code):
        names.update(params(m.group(1)))
    for m in IMPORT_RE.finditer(code):
        for item in m.group(1).split(","):
            parts = item.split()
            if not parts:
                continue
            if len(parts) >= 3 and parts[1] == "as":
                modules[parts[2]] = parts[0]
                names.add(parts[2])
            else:
                top = parts[0].split(".")[0]
                modules[top] = top
                names.add(top)
    for m in FROM_RE.finditer(code):
        for item in m.group(2).split(","):
            parts = item.split()
            if not parts or parts[0] == "*":
                continue
            alias = parts[2] if len(parts) >= 3 and parts[1] == "as" else parts[0]
            if re.fullmatch(IDENT, alias):
                names.add(alias)
                modules[alias] = m.group(1) + "." + parts[0]
    for m in SELF_ATTR_RE.finditer(code):
        owner = enclosing_class(class_spans, m.start(), None)
        if owner:
            classes[owner].add(m.group(1))
    names = {n for n in names if n and re.fullmatch(IDENT, n) and not keyword.iskeyword(n)}
    return names, classes, modules, values


def enclosing_class(class_spans, pos, indent):
    """The last class defined before pos (deeper than `indent` when given)."""
    owner = None
    for cls_indent, name, start in class_spans:
        if start < pos and (indent is None or indent > cls_indent):
            owner = name
    return owner


def members_of_module(name):
    if name in module_members:
        return module_members[name]
    members = None
    top = name.split(".")[0]
    if top in STDLIB and top not in UNSAFE_MODULES:
        try:
            with contextlib.redirect_stdout(sys.stderr):
                mod = importlib.import_module(name)
            members = [n for n in dir(mod) if not n.startswith("_")]
        except Exception as e:  # a module that is not there, or not a module
            log("cannot list", name + ":", e)
    module_members[name] = members
    return members


def type_of_value(value, classes):
    """The builtin type or file class that an assigned value text gives."""
    if not value:
        return None
    if value[0] in "\"'" or value.startswith(('f"', "f'", 'r"', "r'")):
        return str
    if value[0] == "[":
        return list
    if value[0] == "{":
        return dict if (":" in value or value == "{}") else set
    if value[0] == "(":
        return tuple
    if re.match(r"\d+\.\d*|\.\d+", value):
        return float
    if re.match(r"\d", value):
        return int
    m = re.match(r"(" + IDENT + r")\s*\(", value)
    if m:
        callee = m.group(1)
        if callee in LITERAL_TYPES:
            return LITERAL_TYPES[callee]
        if callee in classes:
            return callee
    return None


def receiver_members(receiver, names, classes, modules, values, code):
    """Members of `receiver`, or None when it cannot tell them."""
    if receiver in ("self", "cls"):
        owner = enclosing_class([(len(m.group(1).expandtabs()), m.group(2), m.start()) for m in CLASS_RE.finditer(code)],
                                len(code), None)
        return sorted(classes.get(owner, ())) if owner else None
    if receiver.endswith(('"', "'")):
        return [n for n in dir(str) if not n.startswith("_")]
    if receiver.endswith("]") and receiver.startswith("["):
        return [n for n in dir(list) if not n.startswith("_")]
    if receiver in classes:
        return sorted(classes[receiver])
    if receiver in modules:
        return members_of_module(modules[receiver])
    if receiver in LITERAL_TYPES:
        return [n for n in dir(LITERAL_TYPES[receiver]) if not n.startswith("_")]
    if receiver in values:
        kind = type_of_value(values[receiver], classes)
        if isinstance(kind, str):
            return sorted(classes.get(kind, ()))
        if kind is not None:
            return [n for n in dir(kind) if not n.startswith("_")]
    if "." in receiver and receiver.split(".")[0] in modules:
        return members_of_module(modules[receiver.split(".")[0]] + receiver[receiver.index("."):])
    return None


def matches(word, current):
    if len(word) < len(current):
        return False
    for w, c in zip(word, current):
        if w != c and not ("A" <= w <= "Z" and w.lower() == c):
            return False
    return True


def analyse(request):
    code = request.get("code", "")
    current = request.get("current", "")
    if not isinstance(code, str) or not isinstance(current, str):
        raise ValueError("code and current must be strings")
    stripped = strip(code)
    names, classes, modules, values = scan(stripped)
    m = re.search(r"((?:" + IDENT + r"|\"\"|\[\])(?:\." + IDENT + r")*)\s*\.\s*$", stripped)
    if m:
        members = receiver_members(m.group(1), names, classes, modules, values, stripped)
        words = members or []
    else:
        words = set(names) | set(BUILTINS) | set(KEYWORDS)
        for file, declared in project_names.items():
            if file != request.get("file"):
                words |= declared
    return sorted(w for w in set(words) if matches(w, current))


def answer(request):
    if request.get("code") == "status" and "type" not in request:
        return {"status": 2, "tasks": []}
    if request.get("type") == "changedEvent":
        code = request.get("code", "")
        if isinstance(code, str):
            project_names[str(request.get("file", ""))] = scan(strip(code))[0]
        return {"done": True}
    return {"result": [{"text": w} for w in analyse(request)], "status": 2}


def main():
    for line in sys.stdin:
        line = line.strip()
        if not line:
            return
        if line == "ping":
            print("pong", flush=True)
            continue
        try:
            request = json.loads(line)
        except ValueError as e:
            log("skipped a line that is not JSON:", e)
            continue
        if not isinstance(request, dict) or "id" not in request:
            log("skipped a line without an id")
            continue
        try:
            reply = answer(request)
        except Exception as e:  # one bad request never ends the analyser
            log("cannot answer:", e)
            reply = {"err": str(e)}
        reply["id"] = request["id"]
        sys.stdout.write(json.dumps(reply, ensure_ascii=True, separators=(",", ":"), sort_keys=True) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
