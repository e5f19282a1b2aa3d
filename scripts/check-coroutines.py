#!/usr/bin/env python3
"""Finds co_await expressions that hold a lambda expression.

g++ 12 destroys a closure made inside a co_await expression twice (a double free), so lambdas
must be named before the co_await. Prints each offending place and exits 1 when there is any.
"""
import pathlib
import re
import sys

LAMBDA = re.compile(r"\[[^\[\]]*\]\s*(\(|\{|mutable\b|->)")


def strip(text):
    # Drop comments and string literals, keeping line breaks so line numbers stay right.
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    text = re.sub(r'R"(\w*)\((.*?)\)\1"', lambda m: '""' + "\n" * m.group(0).count("\n"), text, flags=re.S)
    text = re.sub(r'"(\\.|[^"\\\n])*"', '""', text)
    return text


def expression_after(text, start):
    # The co_await operand up to the end of its statement (';' or an unbalanced ')').
    depth = 0
    i = start
    while i < len(text):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        i += 1
    return text[start:i]


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    bad = []
    for path in sorted(list(root.glob("src/**/*.[ch]pp")) + list(root.glob("src/**/*.h")) +
                       list(root.glob("tests/**/*.[ch]pp")) + list(root.glob("tests/**/*.h"))):
        text = strip(path.read_text(encoding="utf-8", errors="replace"))
        for m in re.finditer(r"\bco_await\b", text):
            expr = expression_after(text, m.end())
            line = text.count("\n", 0, m.start()) + 1
            if LAMBDA.search(expr):
                bad.append(f"{path}:{line}: lambda inside a co_await expression; name it first")
    for entry in bad:
        print(entry)
    print(f"coroutine check: {len(bad)} problem(s)")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
