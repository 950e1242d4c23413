#!/usr/bin/env python3
"""The generator refuses tables that break a rule, each with its own message,
and accepts a sound one. Usage: generator_test.py <path to plfgen.py>"""

import contextlib
import importlib.util
import io
import os
import sys
import tempfile

HEAD = """module gentest
coma IPC_gentest
component CGenTest
prefix [gentest-client]
version 1.2.201001010000
idonly aid bid
"""

GOOD = HEAD + """
interface alpha 0-1
method 0 First | in u32 @4; out u64 @8; out u8 @16; in u16 @18 | 20 |
method 1 Second | in str @4; in arr[p3] @8; in u32 @12; out arr[*p5] @16; inout u32 @20 | 24 + len(p1) + p3 + *p5 |

interface beta 2-2
method 2 Third | none | 4 |

notifications betaN 0-1
event 0 OnOne | 0 |
event 1 OnTwo | 2 | third argument: the address of byte 8 of the block
"""

# (name, table text, fragment of the expected message)
BROKEN = [
    ("ids not contiguous",
     GOOD.replace("method 1 Second", "method 3 Second"),
     "not contiguous"),
    ("interface range out of order",
     GOOD.replace("interface beta 2-2", "interface beta 3-3").replace("method 2 Third", "method 3 Third"),
     "starts at 3"),
    ("interface range not matching its rows",
     GOOD.replace("interface alpha 0-1", "interface alpha 0-2"),
     "not contiguous or not its range"),
    ("notification ids not from 0",
     GOOD.replace("notifications betaN 0-1", "notifications betaN 1-2")
         .replace("event 0 OnOne", "event 1 OnOne").replace("event 1 OnTwo", "event 2 OnTwo"),
     "starts at 1"),
    ("32-bit member off its 4-byte boundary",
     GOOD.replace("method 2 Third | none | 4 |", "method 2 Third | in u8 @4; in u32 @5 | 12 |"),
     "p2 (u32) is at @5, the layout puts it at @8"),
    ("16-bit member on an odd offset",
     GOOD.replace("method 2 Third | none | 4 |", "method 2 Third | in u8 @4; in u16 @5 | 8 |"),
     "p2 (u16) is at @5, the layout puts it at @6"),
    ("a gap between members",
     GOOD.replace("method 2 Third | none | 4 |", "method 2 Third | in u32 @4; in u32 @12 | 16 |"),
     "p2 (u32) is at @12, the layout puts it at @8"),
    ("fixed size not matching the layout",
     GOOD.replace("method 2 Third | none | 4 |", "method 2 Third | in u32 @4; out char[5] @8 | 13 |"),
     "does not match the layout, which gives '16'"),
    ("variable size missing a term",
     GOOD.replace("24 + len(p1) + p3 + *p5", "24 + len(p1) + p3"),
     "which gives '24 + len(p1) + p3 + *p5'"),
    ("length naming a parameter that is not there",
     GOOD.replace("in arr[p3] @8", "in arr[p9] @8").replace("+ p3 +", "+ p9 +"),
     "names p9, which is not another parameter"),
    ("length by value naming an out",
     GOOD.replace("method 0 First | in u32 @4; out u64 @8; out u8 @16; in u16 @18 | 20 |",
                  "method 0 First | out u32 @4; out arr[p1] @8 | 12 + p1 |"),
     "which is not an in u8, u16 or u32"),
    ("length pointer naming an in value",
     GOOD.replace("inout u32 @20", "in u32 @20"),
     "read through p5, which is not an inout u8 or u32"),
    ("length pointer before its array",
     GOOD.replace("method 2 Third | none | 4 |",
                  "method 2 Third | inout u32 @4; out arr[*p1] @8 | 12 + *p1 |"),
     "stands before its array"),
    ("len() of a parameter that is not a string",
     GOOD.replace("24 + len(p1) + p3 + *p5", "24 + len(p3) + p3 + *p5"),
     "len(p3), but p3 is not a string"),
    ("size naming a parameter that is not there",
     GOOD.replace("method 2 Third | none | 4 |", "method 2 Third | in u32 @4 | 8 + p4 |"),
     "the size names p4"),
    ("unknown member type",
     GOOD.replace("in u16 @18", "in u24 @18"),
     "is not '<dir> <type> @<offset>'"),
    ("string out",
     GOOD.replace("in str @4", "out str @4"),
     "can only be 'in'"),
    ("required note on a value",
     GOOD.replace("method 2 Third | none | 4 |", "method 2 Third | in u32 @4 | 8 | p1 is required"),
     "passed by value"),
    ("too many words",
     GOOD.replace("event 0 OnOne | 0 |", "event 0 OnOne | 6 |"),
     "words must be 0 to 5"),
    ("address argument not behind the words",
     GOOD.replace("event 1 OnTwo | 2 |", "event 1 OnTwo | 1 |"),
     "the words end at byte 4"),
    ("interface named twice",
     GOOD.replace("idonly aid bid", "idonly aid beta"),
     "named twice"),
    ("bad version",
     GOOD.replace("1.2.201001010000", "1.2.2010"),
     "version"),
    ("method outside an interface",
     HEAD + "method 0 Lost | none | 4 |\n",
     "outside an 'interface' section"),
]


class Result:
    def __init__(self, returncode, stderr):
        self.returncode = returncode
        self.stderr = stderr


def load(generator):
    spec = importlib.util.spec_from_file_location("plfgen", generator)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def invoke(gen, args):
    err = io.StringIO()
    with contextlib.redirect_stderr(err):
        code = gen.main(args)
    return Result(code, err.getvalue())


def run(gen, text, directory, name):
    path = os.path.join(directory, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return invoke(gen, [path, "--check"])


def main():
    generator = load(sys.argv[1])
    failures = 0
    with tempfile.TemporaryDirectory() as d:
        good = run(generator, GOOD, d, "gentest")
        if good.returncode != 0:
            print(f"FAIL sound table refused: {good.stderr.strip()}")
            failures += 1
        for i, (name, text, fragment) in enumerate(BROKEN):
            if text == GOOD:
                print(f"FAIL {name}: the broken table is the sound one")
                failures += 1
                continue
            r = run(generator, text, d, f"broken{i}")
            if r.returncode != 1 or fragment not in r.stderr:
                print(f"FAIL {name}: status {r.returncode}, message {r.stderr.strip()!r}, expected {fragment!r}")
                failures += 1
            else:
                print(f"ok   {name}: {r.stderr.strip()}")
        # Generating writes the four units.
        out = os.path.join(d, "out")
        r = invoke(generator, [os.path.join(d, "gentest"), "--include-dir", out, "--source-dir", out])
        made = sorted(os.listdir(out)) if os.path.isdir(out) else []
        if r.returncode != 0 or made != ["gentest_client.cpp", "gentest_client.h",
                                         "gentest_interface.cpp", "gentest_interface.h"]:
            print(f"FAIL generation: {r.returncode} {made} {r.stderr.strip()}")
            failures += 1
    print(f"{len(BROKEN)} broken tables, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
