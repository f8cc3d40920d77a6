#!/usr/bin/env python3
"""Writes a git fast-import stream of a repository shaped like a mature C project: about 3,000
files in a curl-like tree and COMMITS commits on main, each changing one to four files by a few
dozen lines. lib/url.c has exactly 3,000 lines and is never changed. Deterministic.

Usage: code_repo.py COMMITS | git fast-import
"""
import random
import sys

rng = random.Random(20261214)
out = sys.stdout.buffer

WORDS = ("conn data result len size buf ptr handle easy multi state status request response "
         "header body transfer socket timeout proxy host port path query cookie auth user "
         "password token stream frame chunk offset count index flags opts info error code "
         "value key name list node next prev head tail").split()
TYPES = "int size_t bool char CURLcode curl_off_t long unsigned struct".split()


def c_line():
    kind = rng.random()
    a, b, c = rng.choice(WORDS), rng.choice(WORDS), rng.choice(WORDS)
    if kind < 0.25:
        return f"  {rng.choice(TYPES)} {a}_{b} = {c};"
    if kind < 0.45:
        return f"  if(!{a}->{b})\n    return CURLE_{c.upper()}_ERROR;"
    if kind < 0.6:
        return f"  {a}->{b} = Curl_{c}_{a}({b}, {rng.randint(0, 4096)});"
    if kind < 0.7:
        return f"  /* {a} the {b} before the {c} is done */"
    if kind < 0.8:
        return "}"
    if kind < 0.9:
        return ""
    return f"static {rng.choice(TYPES)} {a}_{b}(struct Curl_easy *data, {rng.choice(TYPES)} {c})\n{{"


def md_line():
    n = rng.randint(3, 12)
    words = " ".join(rng.choice(WORDS) for _ in range(n))
    kind = rng.random()
    if kind < 0.08:
        return f"## {words.title()}"
    if kind < 0.2:
        return ""
    if kind < 0.3:
        return f"- {words}"
    return words.capitalize() + "."


def test_line():
    kind = rng.random()
    if kind < 0.3:
        return f"<{rng.choice(WORDS)}>"
    if kind < 0.6:
        return f"{rng.choice(WORDS).capitalize()}: {rng.choice(WORDS)}/{rng.randint(1, 999)}"
    return f"GET /{rng.choice(WORDS)}/{rng.randint(1000, 9999)} HTTP/1.1"


def lines_of(gen, n):
    out_lines = []
    while len(out_lines) < n:
        out_lines.extend(gen().split("\n"))
    return out_lines[:n]


# path -> (line generator, list of lines)
files = {}


def add(path, gen, lo, hi):
    files[path] = (gen, lines_of(gen, rng.randint(lo, hi)))


groups = [  # (directory, count, extension, generator, min lines, max lines)
    ("include/curl", 12, ".h", c_line, 60, 900),
    ("lib", 190, ".c", c_line, 150, 1800),
    ("lib", 110, ".h", c_line, 30, 300),
    ("lib/vtls", 36, ".c", c_line, 200, 1800),
    ("lib/vauth", 16, ".c", c_line, 100, 800),
    ("lib/vquic", 12, ".c", c_line, 200, 1500),
    ("lib/vssh", 8, ".c", c_line, 300, 2000),
    ("src", 90, ".c", c_line, 60, 1200),
    ("docs", 120, ".md", md_line, 30, 400),
    ("docs/cmdline-opts", 260, ".md", md_line, 15, 80),
    ("docs/libcurl", 140, ".md", md_line, 30, 250),
    ("docs/libcurl/opts", 300, ".md", md_line, 30, 120),
    ("docs/examples", 110, ".c", c_line, 30, 250),
    ("tests/data", 1380, "", test_line, 20, 120),
    ("tests/libtest", 120, ".c", c_line, 30, 200),
    ("tests/unit", 50, ".c", c_line, 40, 300),
    ("scripts", 20, ".pl", c_line, 50, 600),
    ("m4", 15, ".m4", c_line, 50, 500),
]
for directory, count, ext, gen, lo, hi in groups:
    for i in range(count):
        if directory == "tests/data":
            name = f"test{i + 1}"
        else:
            name = f"{rng.choice(WORDS)}{i}{ext}"
        add(f"{directory}/{name}", gen, lo, hi)
for name in ("README.md", "CHANGES.md", "COPYING", "Makefile.am", "configure.ac", "CMakeLists.txt"):
    add(name, md_line, 20, 300)
# The file of the blob page: exactly 3,000 lines.
url_c = "lib/url.c"
files[url_c] = (c_line, lines_of(c_line, 3000))

paths = sorted(files)
changeable = [p for p in paths if p != url_c]
weights = [4 if p.startswith(("lib/", "src/")) else 2 if p.startswith("docs/") else 1
           for p in changeable]
people = [(f"Developer {i}", f"dev{i}@example.org") for i in range(60)]


def blob(path):
    data = ("\n".join(files[path][1]) + "\n").encode()
    return b"M 100644 inline " + path.encode() + b"\ndata " + str(len(data)).encode() + b"\n" + data + b"\n"


def commit(n, when, changed):
    name, email = rng.choice(people)
    subject = f"{changed[0].split('/')[0]}: {rng.choice(WORDS)} the {rng.choice(WORDS)} {rng.choice(WORDS)}"
    body = "\n".join(md_line() for _ in range(rng.randint(0, 6)))
    message = (subject + ("\n\n" + body if body.strip() else "") + f"\n\nCloses #{n}\n").encode()
    parts = [b"commit refs/heads/main\n",
             f"mark :{n}\nauthor {name} <{email}> {when} +0000\n"
             f"committer {name} <{email}> {when} +0000\n".encode(),
             b"data " + str(len(message)).encode() + b"\n" + message]
    if n > 1:
        parts.append(f"from :{n - 1}\n".encode())
    parts.extend(blob(p) for p in changed)
    parts.append(b"\n")
    out.write(b"".join(parts))


def change(path):
    gen, lines = files[path]
    size = rng.randint(5, 30)
    start = rng.randint(0, max(0, len(lines) - size))
    lines[start:start + size] = lines_of(gen, max(1, size + rng.randint(-4, 4)))


commits = int(sys.argv[1])
when = 946684800  # 2000-01-01
commit(1, when, paths)
step = (1_796_000_000 - when) // commits
for n in range(2, commits + 1):
    when += rng.randint(step // 2, step * 3 // 2)
    changed = sorted(set(rng.choices(changeable, weights, k=rng.choice((1, 1, 2, 2, 3, 4)))))
    for p in changed:
        change(p)
    commit(n, when, changed)
out.write(b"done\n")
