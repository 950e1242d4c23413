#!/usr/bin/env python3
"""Checks the names that shared libraries and objects define for other code.

    check_exports.py NM (--file FILE [rule]...)...

Each --file starts the rules for one file: a shared library (its dynamic
symbols) or, when its name ends in ".o", a relocatable object (its global
symbols). Rules (each may be given more than once):

    --names NAME...       FILE defines these names
    --strong NAME...      ... these with a definition that is not weak
    --names-from PATH     ... and those PATH lists, one a line ("NAME weak":
                          a weak definition, as a default a program may replace)
    --only                FILE defines no other name, looking only at the names
                          that start with a --scope prefix (all names when no
                          --scope is given) and passing over --ignore prefixes
    --scope PREFIX...
    --ignore PREFIX...
    --std                 with --only: instantiations of the C++ standard
                          library's templates may be defined too; every other
                          C++ name is one too many
    --undefined NAME...   FILE leaves these undefined, for the linking program
    --absent NAME...      FILE does not define these

The linker's own names and what a sanitizer build adds are never counted.
Prints one line for each fault, or one line of what was checked; exit status
1 when a fault was found.
"""

import re
import subprocess
import sys

LINKER_NAMES = {"_init", "_fini", "_edata", "_end", "__bss_start"}
# What a sanitizer build adds beside each global (ODR indicators and the like).
SANITIZER_PREFIXES = ("__odr_asan", "__asan", "__ubsan", "__tsan", "__sanitizer")
SPECIAL = re.compile(r"^(?:typeinfo name|typeinfo|vtable|VTT|construction vtable|guard variable|"
                     r"(?:non-)?virtual thunk to) for ")
RULES_WITH_NAMES = ("--names", "--strong", "--scope", "--ignore", "--undefined", "--absent")
WEAK = ("W", "V")


class Rules:
    def __init__(self, path):
        self.path = path
        self.names = {}  # name -> None, "weak" or "strong"
        self.only = False
        self.scope = []
        self.ignore = []
        self.std = False
        self.undefined = []
        self.absent = []


def parse(argv):
    if len(argv) < 2 or argv[0] != "--file":
        raise SystemExit("usage:" + __doc__.split("\n\n")[1])
    files = []
    current = None
    i = 0
    while i < len(argv):
        word = argv[i]
        i += 1
        if word == "--file":
            current = Rules(argv[i])
            files.append(current)
            i += 1
        elif word == "--only":
            current.only = True
        elif word == "--std":
            current.std = True
        elif word == "--names-from":
            with open(argv[i], encoding="utf-8") as f:
                for line in f:
                    parts = line.split()
                    if parts:
                        current.names[parts[0]] = "weak" if parts[1:] == ["weak"] else None
            i += 1
        elif word in RULES_WITH_NAMES:
            values = []
            while i < len(argv) and not argv[i].startswith("--"):
                values.append(argv[i])
                i += 1
            if word in ("--names", "--strong"):
                current.names.update((n, "strong" if word == "--strong" else None) for n in values)
            else:
                getattr(current, word[2:]).extend(values)
        else:
            raise SystemExit(f"check_exports.py: unknown rule {word}")
    return files


def symbols(nm, path):
    """(defined names -> type letter, undefined names) of the file."""
    dynamic = not path.endswith(".o")
    args = [nm, "-g"] + (["-D"] if dynamic else []) + [path]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    defined, undefined = {}, set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            defined[parts[2]] = parts[1]
        elif len(parts) == 2 and parts[0] in ("U", "w", "v"):
            undefined.add(parts[1])
    return defined, undefined


def from_std_library(mangled):
    text = subprocess.run(["c++filt", mangled], check=True, capture_output=True, text=True).stdout.strip()
    text = SPECIAL.sub("", text)
    m = re.search(r"(?:^|\s)(std|__gnu_cxx)::", text)
    return m is not None and "(" not in text[:m.start()]


def check(nm, rules):
    faults = []
    path = rules.path
    defined, undefined = symbols(nm, path)
    counted = {n: t for n, t in defined.items() if n not in LINKER_NAMES and not n.startswith(SANITIZER_PREFIXES)}
    for name, kind in sorted(rules.names.items()):
        if name not in counted:
            faults.append(f"{path}: {name} is not defined")
        elif kind == "weak" and counted[name] not in WEAK:
            faults.append(f"{path}: {name} is not weak ({counted[name]})")
        elif kind == "strong" and counted[name] in WEAK:
            faults.append(f"{path}: {name} is only weak ({counted[name]})")
    if rules.only:
        for name in sorted(counted):
            if name in rules.names or name.startswith(tuple(rules.ignore)):
                continue
            if rules.scope and not name.startswith(tuple(rules.scope)):
                continue
            if name.startswith("_Z") and rules.std and from_std_library(name):
                continue
            faults.append(f"{path}: {name} is defined but should not be")
    for name in rules.undefined:
        if name not in undefined:
            faults.append(f"{path}: {name} should be left undefined"
                          + (f" (defined: {counted[name]})" if name in counted else ""))
    for name in rules.absent:
        if name in counted:
            faults.append(f"{path}: {name} is defined ({counted[name]}) but should not be")
    return faults


def main(argv):
    if len(argv) < 2:
        raise SystemExit("usage:" + __doc__.split("\n\n")[1])
    nm = argv[1]
    files = parse(argv[2:])
    faults = []
    for rules in files:
        faults += check(nm, rules)
    for f in faults:
        print(f)
    if not faults:
        for rules in files:
            print(f"{rules.path}: {len(rules.names)} names defined"
                  + (", no other" if rules.only else "")
                  + (f", {len(rules.undefined)} left undefined" if rules.undefined else ""))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
