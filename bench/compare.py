#!/usr/bin/env python3
"""Runs two defsub binaries on the same inputs and reports every difference
in standard output, standard error or exit status.

    bench/compare.py OLD NEW [CORPUS_FILE ...] [--random N] [--no-terminal]

A change to the hot path must leave every byte alone: this is the check to
run before each commit, with OLD built from the last good commit. The inputs
are a table of small tricky cases, random inputs made of the bytes that the
token rules care about (with tokens placed across the 8192-byte reads and the
16384-byte buffer), any corpus files named, and a few runs on a terminal,
where reading is line by line and the output is flushed as lines are typed.
"""

import os
import pty
import random
import select
import subprocess
import sys
import tempfile
import termios
import time

TRICKY = [
    b"",
    b"\n",
    b"a",
    b"\x00",
    b"a\x00b\n",
    b'"x\x00y"\n',
    b'"x\x00y\n',
    b"a\r\nb\r\n",
    b"#define X 1\r\nX\n",
    b'"abc\nX\n',
    b'#define X "a\n',
    b"#define\n#defineX 1\n#defin\n",
    b" \t#define \t X \t 1 \t\nX\n",
    b"x #define Y 2\nY\n",
    b"#define X #define Y 2\nX Y\n",
    b"#define 5 X\nX\n",
    b"#define X 0x10\nX\n",
    b"#define X 007\n#define Y +5\nX Y\n",
    b"#define X +\n",
    b"#define X 1 // note\n",
    b"#define X 1.5\n",
    b'#define S ""\nS\n',
    b'#define X 3\n"X #define Y 1" X Y\n',
    b"#define X 3\n2X -X +12 X1\n",
    b"#define X", b"a\n#define X 1", b"a\n#define X 1\nX",
    b"#define   \nok\n",
    b"#DEFINE X 1\n# define X 1\n  #x\n+-5 +05 123abc 1.5 9_\n",
    b'"a\\"b"\n"a#define b"\n""\n',
    b"#define X 1\n#define X 2\n#define X \"s\"\n#define X Y\n#define X +007\nX\n",
    b"#define X X\nX\n",
    b"#define X Y\n#define Y X\nX Y\n",
    b"#define X Y\n#define Y X\n#define P Y\n#define Q P\nP Q X Y\n",
    b"#define P X\n#define X Y\n#define Y X\nP X Y\n",
    b"#define X Y\n#define Y X\n#define Y 7\nX Y\n",
    b"#define X Y\n#define Y Z\n#define Z X\n#define Z Y\nX Y Z\n",
    b"#define X Y\n#define Y X\n#define Y Y\nX Y\n",
    b"#define X Y\n#define Y 1\n#define Y X\nX Y\n",
    b"#define X Y\n#define Y Z\n#define Z X\n#define Z W\nX Y Z W\n",
    b"#define X 99999999999999999999\n#define Y -9223372036854775808\n#define Z 9223372036854775807\nX Y Z\n",
    b"#define X -9223372036854775809\n#define Y 000000000000000000000000001\nX Y\n",
    b"#define MAX 100\n#define GREETING \"hi there\"\n#define LIMIT MAX\nx = LIMIT + 1; s = GREETING;\n"
    b"#define MAX -200\ny = LIMIT; \"LIMIT\" stays\n#define EMPTY\nsum LIMIT #define N 7 extra N\nn = N;\n",
    bytes(range(256)) + b"\n",
    b"\xc3\xa9t\xc3\xa9 X\n",
    b"a" * 40000 + b"\n",
    b'"' + b"y" * 20000 + b"\nX\n",
    b'#define L "' + b"z" * 70000 + b'"\nL L\n',
    b" " * 30000 + b"#define X 1\nX\n",
    b" " * 30000 + b"#x\n",
    b"#define" + b" " * 30000 + b"X 1\nX\n",
    b"1" * 20000 + b"\n" + b"-" + b"2" * 20000 + b"\n",
]

# Bytes and pieces that the rules treat differently; random inputs are made
# of these so that every kind of boundary occurs often.
PIECES = [b" ", b"\t", b"\n", b'"', b"#", b"+", b"-", b"0", b"7", b"a", b"X", b"Y", b"_", b"\x00",
          b"\r", b"\xff", b".", b";", b"#define", b"#define ", b"#defin", b" #define ", b"define",
          b"#define X ", b"#define Y ", b"#define X Y\n", b"#define Y X\n", b"#define X 1\n",
          b'"s t"', b"XY", b"X1", b"123"]


def random_input(rng):
    parts = []
    size = rng.choice([10, 100, 1000, 9000, 17000, 40000])
    # Some inputs push a token across a read or buffer boundary.
    if rng.random() < 0.3:
        parts.append(b"x" * (rng.choice([8192, 16383, 16384, 24576]) - rng.randrange(0, 12)))
    n = 0
    while n < size:
        if rng.random() < 0.05:
            p = rng.choice([b" ", b"a", b"1", b"y"]) * rng.randrange(100, 3000)
        else:
            p = rng.choice(PIECES)
        parts.append(p)
        n += len(p)
    return b"".join(parts)


def run(binary, args, data=None, stdin_file=None):
    if stdin_file is not None:
        with open(stdin_file, "rb") as f:
            p = subprocess.run([binary] + args, stdin=f, capture_output=True)
    else:
        p = subprocess.run([binary] + args, input=data, capture_output=True)
    return p.stdout, p.stderr, p.returncode


def describe(data):
    text = repr(data[:60])
    return text + ("... (%d bytes)" % len(data) if len(data) > 60 else "")


def compare_runs(what, old, new):
    if old == new:
        return True
    names = ("stdout", "stderr", "status")
    for name, a, b in zip(names, old, new):
        if a != b:
            if isinstance(a, bytes):
                i = next((k for k in range(min(len(a), len(b))) if a[k] != b[k]), min(len(a), len(b)))
                print("DIFF %s: %s differs at byte %d (old %d bytes, new %d bytes): old %r new %r"
                      % (what, name, i, len(a), len(b), a[i:i + 40], b[i:i + 40]))
            else:
                print("DIFF %s: %s old %r new %r" % (what, name, a, b))
    return False


def terminal_transcript(binary, lines, output_to_terminal):
    """Types the lines one at a time on a terminal and records what comes out
    after each, so that output held back past a line shows as a difference."""
    master, slave = pty.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO  # keep the typed text out of the transcript
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    if output_to_terminal:
        proc = subprocess.Popen([binary], stdin=slave, stdout=slave, stderr=subprocess.PIPE)
        out_fd = master
    else:
        proc = subprocess.Popen([binary], stdin=slave, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out_fd = proc.stdout.fileno()
    os.close(slave)
    transcript = []
    for line in lines:
        os.write(master, line)
        got = b""
        deadline = time.time() + 0.3
        while time.time() < deadline:
            ready, _, _ = select.select([out_fd], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(out_fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                got += chunk
        transcript.append(got)
    os.write(master, b"\x04")  # end of input on the terminal
    try:
        status = proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        status = "hung"
    rest = b""
    if not output_to_terminal:
        rest = proc.stdout.read()
    err = proc.stderr.read()
    os.close(master)
    return transcript, rest, err, status


TERMINAL_SESSIONS = [
    [b"hello X\n", b"#define X 1\n", b"X X\n", b"#define Y X\n", b"Y\n"],
    [b"#define A \"a b\"\n", b"A\tA\n", b"#define A 2\n", b"  A + 1\n"],
    [b"plain\n", b"#define\n", b"still here\n", b"#define X 1 ;\n", b"after\n"],
]


def main():
    args = sys.argv[1:]
    terminal = "--no-terminal" not in args
    args = [a for a in args if a != "--no-terminal"]
    count = 300
    if "--random" in args:
        i = args.index("--random")
        count = int(args[i + 1])
        del args[i:i + 2]
    if len(args) < 2:
        print(__doc__)
        return 2
    old, new, corpora = args[0], args[1], args[2:]
    failures = 0
    checked = 0
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "input")
        rng = random.Random(20240601)
        inputs = [("tricky %d %s" % (i, describe(d)), d) for i, d in enumerate(TRICKY)]
        inputs += [("random %d" % i, random_input(rng)) for i in range(count)]
        for what, data in inputs:
            with open(path, "wb") as f:
                f.write(data)
            for mode in ("file", "pipe"):
                if mode == "file":
                    a, b = run(old, [path]), run(new, [path])
                else:
                    a, b = run(old, [], data), run(new, [], data)
                checked += 1
                if not compare_runs("%s [%s]" % (what, mode), a, b):
                    failures += 1
        for corpus in corpora:
            a, b = run(old, [corpus]), run(new, [corpus])
            checked += 1
            if not compare_runs("corpus %s" % corpus, a, b):
                failures += 1
            a, b = run(old, [], stdin_file=corpus), run(new, [], stdin_file=corpus)
            checked += 1
            if not compare_runs("corpus %s [stdin]" % corpus, a, b):
                failures += 1
        # The command line and the opening of the input.
        for argv in ([path, path], [os.path.join(tmp, "missing")], [tmp], ["-"]):
            checked += 1
            if not compare_runs("arguments %r" % argv, run(old, argv), run(new, argv)):
                failures += 1
    if terminal:
        for i, session in enumerate(TERMINAL_SESSIONS):
            for to_terminal in (True, False):
                checked += 1
                a = terminal_transcript(old, session, to_terminal)
                b = terminal_transcript(new, session, to_terminal)
                if a != b:
                    failures += 1
                    print("DIFF terminal session %d (output to %s):\n  old %r\n  new %r"
                          % (i, "terminal" if to_terminal else "pipe", a, b))
    print("%d compared, %d differ" % (checked, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
