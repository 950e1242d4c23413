#!/usr/bin/env python3
"""Checks what libkestrel exports and what kvclient.o leaves to the linking program.

libkestrel: of the plain (C) names it exports, those of the key remote must be
exactly the seven key functions; names of the platform modules (prefixes
kvApi, plfapi, id, stub_) are left to their own checks. Mangled names may only
be instantiations from the C++ standard library.

kvclient.o: defines the five kvlibrc_ functions, not Send_cmd/Send_str, and
leaves the remoting-stack names undefined.
"""
import re
import subprocess
import sys

KEY_NAMES = {"Send_cmd", "Send_str", "kvlibrc_Init", "kvlibrc_Exit", "kvlibrc_KeyDown",
             "kvlibrc_KeyUp", "kvlibrc_RequestActivity"}
INJECTION_NAMES = {n for n in KEY_NAMES if n.startswith("kvlibrc_")}
REMOTING_NAMES = {"DiVineInit", "DiVineCreate", "DirectFBError"}
PLATFORM_PREFIXES = ("kvApi", "plfapi", "id", "stub_")
LINKER_NAMES = {"_init", "_fini", "_edata", "_end", "__bss_start"}
# What a sanitizer build adds beside each global (ODR indicators and the like).
SANITIZER_PREFIXES = ("__odr_asan", "__asan", "__ubsan", "__tsan", "__sanitizer")
SPECIAL = re.compile(r"^(?:typeinfo name|typeinfo|vtable|VTT|construction vtable|guard variable|"
                     r"(?:non-)?virtual thunk to) for ")


def nm(*args):
    out = subprocess.run([NM, *args], check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = parts[1]
        elif len(parts) == 2:  # undefined: "U name"
            symbols[parts[1]] = parts[0]
    return symbols


def from_std_library(mangled):
    text = subprocess.run(["c++filt", mangled], check=True, capture_output=True, text=True).stdout.strip()
    text = SPECIAL.sub("", text)
    m = re.search(r"(?:^|\s)(std|__gnu_cxx)::", text)
    return m is not None and "(" not in text[:m.start()]


def check_library(path):
    errors = []
    exported = nm("-D", "--defined-only", path)
    plain = {n for n in exported if not n.startswith(("_Z",) + SANITIZER_PREFIXES)} - LINKER_NAMES
    ours = {n for n in plain if not n.startswith(PLATFORM_PREFIXES)}
    for name in sorted(KEY_NAMES - ours):
        errors.append(f"{path}: {name} is not exported")
    for name in sorted(ours - KEY_NAMES):
        errors.append(f"{path}: {name} is exported but should not be")
    for name in sorted(n for n in exported if n.startswith("_Z") and not from_std_library(n)):
        errors.append(f"{path}: C++ name {name} is exported")
    return errors


def check_object(path):
    errors = []
    symbols = nm(path)
    for name in sorted(INJECTION_NAMES):
        if symbols.get(name) != "T":
            errors.append(f"{path}: {name} is not defined (got {symbols.get(name)})")
    for name in ("Send_cmd", "Send_str"):
        if name in symbols and symbols[name] != "U":
            errors.append(f"{path}: {name} is defined; kvclient carries no key commands")
    for name in sorted(REMOTING_NAMES):
        if symbols.get(name) != "U":
            errors.append(f"{path}: {name} should be left undefined (got {symbols.get(name)})")
    return errors


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit("usage: check_symbols.py NM LIBKESTREL KVCLIENT_OBJECT")
    NM, lib, obj = sys.argv[1:]
    problems = check_library(lib) + check_object(obj)
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)
