"""Each body's parameters carry the names its function declares, read from the C++ sources.

A body `R f(Args& a, Ref& x, Ref& y)` receives the bound arguments by position, in declaration
order, so a signature whose parameters were reordered (or a body written against another order)
still compiles and loads, and silently swaps the values. C++ has no reflection of parameter names:
this test pairs every signature in the sources (`m.def`, a class builder's `.def`, `def_generator`,
`FunctionDef{...}`, `closure(...)`) with its body's parameter list and compares the names. An
unnamed `Ref&` (an argument the body does not use) matches any name; a trailing `_` (a body avoiding
a shadowed name) is not part of the name.
"""

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SOURCES = sorted((ROOT / "src" / "vorn_sandbox").rglob("*.cpp")) + [ROOT / "tests" / "glue" / "glue_testmod.cpp"]

# Body renames that are still to be done, as (file, body): a mismatch listed here is reported but
# accepted; one that is gone must be taken off the list.
PENDING = set()


def _strip_comments(text):
    """The text with comments blanked (string and character literals kept, line numbers kept)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i)
            out.append(text[i : end + len(m.group(1)) + 2])
            i = end + len(m.group(1)) + 2
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i : j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


_CLOSE = {"(": ")", "{": "}", "[": "]"}


def _balanced(text, start):
    """The text inside the bracket at `start` and the index after its closing bracket."""
    depth, i = 0, start
    while True:
        c = text[i]
        if c in "\"'":
            j = i + 1
            while text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j
        elif c in _CLOSE:
            depth += 1
        elif c in ")}]":
            depth -= 1
            if depth == 0:
                return text[start + 1 : i], i + 1
        i += 1


def _split(args):
    """Top-level comma-separated items (brackets and literals respected; `<...>` is not a bracket)."""
    items, depth, current, i = [], 0, [], 0
    while i < len(args):
        c = args[i]
        if c in "\"'":
            j = i + 1
            while args[j] != c:
                j += 2 if args[j] == "\\" else 1
            current.append(args[i : j + 1])
            i = j + 1
            continue
        if c in _CLOSE:
            depth += 1
        elif c in ")}]":
            depth -= 1
        if c == "," and depth == 0:
            items.append("".join(current).strip())
            current = []
        else:
            current.append(c)
        i += 1
    if "".join(current).strip():
        items.append("".join(current).strip())
    return items


def _declared(sig):
    """The parameter names of a braced signature: "x", Param("x", d), kwonly/posonly/varargs/varkw("x")."""
    names = []
    for item in _split(sig):
        m = re.match(r'(?:(?:Param|kwonly|posonly|varargs|varkw)\s*\(\s*)?"([^"]*)"', item)
        assert m, f"unreadable parameter {item!r}"
        names.append(m.group(1))
    return names


_DEF = re.compile(r"(?:\.|\bm\.|\b)(def|def_generator|closure)\s*\(|\bFunctionDef\s*(?:\w+\s*)?\{")


def signatures(text):
    """(line, function name, declared names, body expression) of each signature in a source text."""
    found = []
    for m in _DEF.finditer(text):
        open_at = m.end() - 1
        inside, _ = _balanced(text, open_at)
        items = _split(inside)
        if m.group(1) == "closure":
            items = items[1:]  # the Args
            if items and items[0].startswith("{"):
                items = _split(items[0][1:-1])  # closure(a, {"name", {sig}, body, ...}, qualname)
        if len(items) < 3 or not items[0].startswith('"'):
            continue  # def(FunctionDef), a call of another `def`, ...
        sig = items[1]
        if sig.startswith("std::move("):
            sig = sig[len("std::move(") : -1]
        if not sig.startswith("{"):
            var = re.search(r"\bSig\s+" + re.escape(sig) + r"\s*\{", text)
            assert var, f"signature {sig!r} not found"
            sig = "{" + _balanced(text, var.end() - 1)[0] + "}"
        line = text.count("\n", 0, m.start()) + 1
        found.append((line, items[0].strip('"'), _declared(sig[1:-1]), items[2]))
    return found


def _params(plist):
    """The names of a body's Ref parameters after its leading Args ("" for an unnamed one); None for
    a helper that takes anything else (it cannot be a body)."""
    params = _split(plist)
    assert params and re.fullmatch(r"(?:glue::)?Args\s*&\s*\w*", params[0]), plist
    names = []
    for p in params[1:]:
        m = re.fullmatch(r"(?:const\s+)?(?:glue::)?Ref\s*&\s*(\w*)", p)
        if not m:
            return None
        names.append(m.group(1))
    return names


def bodies(text):
    """Body name -> [parameter name lists] of each function definition taking `Args&` first."""
    found = {}
    for m in re.finditer(r"\b(\w+)\s*\(\s*(?:glue::)?Args\s*&", text):
        plist, after = _balanced(text, m.end(1) + text[m.end(1) :].index("("))
        if not re.match(r"\s*(?:noexcept\s*)?(?:->\s*[\w:<>]+\s*)?\{", text[after:]):
            continue  # a declaration or a call
        params = _params(plist)
        if params is not None:
            found.setdefault(m.group(1), []).append(params)
    return found


def _body_names(expr):
    """The C++ functions a body expression may stand for (Body(f), generator(f), f, a ? b : c)."""
    if expr.startswith("+["):
        return []
    names = re.findall(r"(?:Body|generator)\s*\(\s*(\w+)\s*\)", expr)
    if not names:
        names = re.findall(r"^\s*(\w+)\s*$", expr)
    assert names, f"unreadable body {expr!r}"
    return names


def _lambda_params(expr):
    plist, _ = _balanced(expr, expr.index("("))
    return _params(plist)


def _matches(body, declared):
    # A body of another length fails when its module loads; here only the names count.
    return len(body) != len(declared) or all(b == "" or b.rstrip("_") == d for b, d in zip(body, declared))


def check(path):
    """(file, line, body, declared, body's names) of each signature whose body disagrees with it."""
    text = _strip_comments(path.read_text())
    defined = {}
    for source in [path, *(p for p in SOURCES if p != path)]:  # this file's bodies first
        for name, lists in bodies(_strip_comments(source.read_text())).items():
            defined.setdefault(name, lists)
    rel = str(path.relative_to(ROOT))
    wrong, seen = [], 0
    for line, name, declared, expr in signatures(text):
        if expr.startswith("+["):
            candidates = [("<lambda>", _lambda_params(expr))]
        else:
            candidates = []
            for body in _body_names(expr):
                if body in ("not_implemented",):
                    continue
                assert body in defined, f"{rel}:{line}: body {body} of {name} not found"
                candidates += [(body, params) for params in defined[body]]
        for body, params in candidates:
            if not params:
                continue  # the `Args&` form reads its arguments by name
            seen += 1
            if not _matches(params, declared):
                wrong.append((rel, line, body, declared, params))
    return wrong, seen


def test_every_signature_is_read():
    """The reader finds the module's signatures (a change of form must not make it read nothing)."""
    counts = {str(p.relative_to(ROOT)): check(p)[1] for p in SOURCES}
    backends = "src/vorn_sandbox/code_interpreter/"
    assert counts[backends + "e2b.cpp"] >= 15 and counts[backends + "opensandbox.cpp"] >= 15
    assert counts["tests/glue/glue_testmod.cpp"] >= 15
    assert sum(counts.values()) >= 150


def test_the_reader_sees_each_form_of_parameter():
    text = _strip_comments("""
        Co<Ref> run(Args& a, Ref& self, const Ref& code, Ref&, Ref& timeout_, Ref& rest) { co_return none(); }
        Ref lone(Args& a) { return none(); }
        void decl(Args& a, Ref& x);
        m.def("run", {"self", posonly("code"), Param("unused", none()), kwonly("timeout"), varkw("rest")}, run);
        FunctionDef f{"f", {varargs("args")}, lone};   // the Args& form: not compared
        /* m.def("commented", {"x"}, run); */
        Ref inner = closure(a, "inner", {"x", kwonly("y")}, run);
        Ref named = closure(a, {"named", {"x"}, run, "doc"}, "Outer.named");
    """)
    sigs = signatures(text)
    assert [(name, declared, expr) for _, name, declared, expr in sigs] == [
        ("run", ["self", "code", "unused", "timeout", "rest"], "run"),
        ("f", ["args"], "lone"),
        ("inner", ["x", "y"], "run"),
        ("named", ["x"], "run"),
    ]
    found = bodies(text)
    assert found["run"] == [["self", "code", "", "timeout_", "rest"]] and found["lone"] == [[]]
    assert "decl" not in found
    assert _matches(found["run"][0], sigs[0][2])
    assert not _matches(["self", "timeout", "code", "", "rest"], sigs[0][2])
    assert not _matches(["self", "code", "unused", "rest", "timeout"], sigs[0][2])


@pytest.mark.parametrize("path", SOURCES, ids=lambda p: str(p.relative_to(ROOT)))
def test_body_parameters_are_named_as_declared(path):
    wrong, _ = check(path)
    pending = {(rel, body) for rel, _, body, _, _ in wrong}
    unexpected = [w for w in wrong if (w[0], w[2]) not in PENDING]
    assert not unexpected, "\n".join(
        f"{rel}:{line}: {body} takes ({', '.join(params)}) for ({', '.join(declared)})"
        for rel, line, body, declared, params in unexpected
    )
    stale = {p for p in PENDING if p[0] == str(path.relative_to(ROOT))} - pending
    assert not stale, f"renamed already, take off PENDING: {sorted(stale)}"
