#!/usr/bin/env python3
"""The package's bash completion, driven through bash's own readline in a terminal: each case types
a line, presses Tab, types more, and runs the line through a stand-in hostreg that prints its
arguments, so that each case shows what the shell would run (an unquoted backslash the shell took
as an escape, or a quote readline closed, would show). Usage: completion_test.py COMPLETION"""
import os
import pty
import re
import select
import sys
import time

COMPLETION = os.path.abspath(sys.argv[1])
USER = "alice"  # the HKU completion's own name, as $USER gives it


def read(fd, seconds):
    out, end = b"", time.time() + seconds
    while time.time() < end:
        if select.select([fd], [], [], 0.05)[0]:
            try:
                out += os.read(fd, 4096)
            except OSError:
                break
    return out.decode(errors="replace")


def wait_for(fd, pattern, seconds=30):
    """The output (escapes removed) until pattern shows in it, or all that came in seconds."""
    out, end = "", time.time() + seconds
    while not re.search(pattern, out) and time.time() < end:
        out += re.sub(r"\x1b\[[0-9;?]*[a-zA-Z@]", "", read(fd, 0.1))
    return out


def run(typed, after):
    """The arguments the stand-in printed for typed, Tab, after, Enter."""
    pid, fd = pty.fork()
    if pid == 0:
        os.environ.update(USER=USER, TERM="dumb", INPUTRC="/dev/null", HOME="/nonexistent")
        os.execvp("bash", ["bash", "--norc", "--noprofile", "-i"])
    try:
        os.write(fd, b"PS1='> '; PS2='cont> '; source '" + COMPLETION.encode() + b"'\n")
        os.write(fd, b"hostreg() { printf 'ran:'; printf '[%s]' \"$@\"; echo; }; echo ready\n")
        wait_for(fd, r"\nready\r?\n")
        # Typed ahead, as a person types: readline takes the Tab, completes, then the rest.
        os.write(fd, typed.encode() + b"\t" + after.encode() + b"\n")
        out = wait_for(fd, r"ran:[^\n]*\n|cont> ")
        ran = re.findall(r"ran:(.*?)\r?\n", out)
        return ran[-1] if ran else "nothing ran: " + out[-120:].replace("\r", "")
    finally:
        os.kill(pid, 9)
        os.waitpid(pid, 0)


# typed, Tab, then after: the arguments the shell then hands hostreg.
CASES = [
    ("hostreg query HKL", "Software", "[query][HKLM\\Software]"),
    ("hostreg query hkc", "Software", "[query][HKCU\\Software]"),
    ("hostreg query 'HKL", "Software'", "[query][HKLM\\Software]"),
    ('hostreg query "HKEY_LOCAL_M', 'Software"', "[query][HKEY_LOCAL_MACHINE\\Software]"),
    ("hostreg query 'HKU", "x'", "[query][HKU\\x]"),
    ("hostreg Q", " HKCU", "[query][HKCU]"),
    ("hostreg qu", " HKCU", "[query][HKCU]"),
    ("hostreg query HKCU /V", " x", "[query][HKCU][/v][x]"),
    ("hostreg delete HKCU /VA", "", "[delete][HKCU][/va]"),
    ("hostreg add HKCU\\\\K /t REG_MU", " /d x", "[add][HKCU\\K][/t][REG_MULTI_SZ][/d][x]"),
    ("hostreg add HKCU\\\\K /t reg_dw", " /d 1", "[add][HKCU\\K][/t][REG_DWORD][/d][1]"),
    ("hostreg copy HKCU\\\\A HKL", "Software", "[copy][HKCU\\A][HKLM\\Software]"),
]
failed = 0
for typed, after, expected in CASES:
    got = run(typed, after)
    if got != expected:
        failed += 1
        print("completion_test: %r, Tab, %r: ran %s, not %s" % (typed, after, got, expected))
if failed:
    sys.exit(1)
print("completion_test: %d lines completed as typed" % len(CASES))
