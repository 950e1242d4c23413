#!/usr/bin/env python3
"""Checks the names one platform module exports from libkestrel and kvclient.o.

    check_exports.py NM TABLE LIBKESTREL KVCLIENT_OBJECT METHODS HOOKS HANDLERS

From the module's table it derives every name the module must export (stubs,
number constants, counts, version string, frame functions, hook registration,
subscription, handlers, listener table) and checks that each deliverable
defines exactly those names with the module's prefix, that the handlers are
weak, that no listener stub_* is visible, and that the counts of stubs, hook
registrations and handlers are the given ones.
"""

import subprocess
import sys


def table_names(path):
    module = None
    idonly = []
    itfs = []  # (kind, name)
    methods = []  # (itf, name)
    events = []
    current = None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            word, _, rest = line.partition(" ")
            if word == "module":
                module = rest.strip()
            elif word == "idonly":
                idonly = [] if rest.strip() == "-" else rest.split()
            elif word in ("interface", "notifications"):
                current = rest.split()[0]
                itfs.append((word, current))
            elif word == "method":
                methods.append((current, rest.split("|")[0].split()[1]))
            elif word == "event":
                events.append((current, rest.split("|")[0].split()[1]))
    return module, idonly, itfs, methods, events


def defined_symbols(nm, path, dynamic):
    args = [nm, "--defined-only", "-g"] + (["-D"] if dynamic else []) + [path]
    out = subprocess.run(args, check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2:
            symbols[parts[-1]] = parts[-2]
    return symbols


def main(argv):
    nm, table, lib, obj = argv[1:5]
    want_methods, want_hooks, want_handlers = (int(x) for x in argv[5:8])
    m, idonly, itfs, methods, events = table_names(table)
    notification_itfs = [n for kind, n in itfs if kind == "notifications"]

    stubs = {f"{m}_{i}_{n}" for i, n in methods}
    handlers = {f"{m}_{i}_{n}" for i, n in events}
    hooks = {f"{m}_RegisterHook_{n}" for _, n in itfs} | {f"{m}_RegisterHook_{n}" for n in idonly}
    frame = {f"{m}_Init", f"{m}_Exit", f"{m}_RegisterHookGlobal", f"{m}_Hook_CallPosted",
             f"{m}_EnableNotification", f"{m}_DisableNotification",
             f"{m}MethodID_Last", f"{m}NotificationID_Last", f"{m}IpcVersion"}
    if events:  # a module without notifications (kvApi) has no listener table
        frame.add(f"{m}_listener_stubs")
    subscriptions = {f"{m}_{verb}Notification_{n}" for n in notification_itfs for verb in ("Enable", "Disable")}
    constants = {f"id{i}{n}" for i, n in methods + events}
    expected = stubs | handlers | hooks | frame | subscriptions

    failures = []
    for what, count, want in (("stubs", len(stubs), want_methods), ("hook registrations", len(hooks), want_hooks),
                              ("handlers", len(handlers), want_handlers)):
        if count != want:
            failures.append(f"{table}: {count} {what}, expected {want}")

    for path, dynamic in ((lib, True), (obj, False)):
        symbols = defined_symbols(nm, path, dynamic)
        prefixed = {s for s in symbols if s.startswith(m)}
        for name in sorted(expected - prefixed):
            failures.append(f"{path}: {name} is not exported")
        for name in sorted(prefixed - expected):
            failures.append(f"{path}: {name} is exported but is no name of {m}")
        for name in sorted(constants - set(symbols)):
            failures.append(f"{path}: the constant {name} is not exported")
        for name in sorted(handlers & set(symbols)):
            if symbols[name] not in ("W", "V"):
                failures.append(f"{path}: the handler {name} is not weak ({symbols[name]})")
        for name in sorted(s for s in symbols if s.startswith(f"stub_{m}_")):
            failures.append(f"{path}: the listener {name} is visible")

    for f in failures:
        print(f)
    if not failures:
        print(f"{m}: {len(expected) + len(constants)} names exported from both deliverables")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
