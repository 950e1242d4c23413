#!/usr/bin/env python3
"""Checks the names one platform module exports from libkestrel and kvclient.o.

    module_exports.py TABLE METHODS HOOKS HANDLERS CHECKER NM LIBKESTREL KVCLIENT_OBJECT

From the module's table, read here and not through the generator, it
derives every name the module must export (stubs, number constants, counts,
version string, frame functions, hook registration, subscription, handlers,
listener table) and checks that the counts of stubs, hook registrations and
handlers are the given ones. Then the export checker CHECKER (run with this
interpreter) checks that each deliverable defines exactly those names with
the module's prefix, the handlers weak, and no listener stub_* visible.
"""

import os
import subprocess
import sys
import tempfile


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


def main(argv):
    table = argv[1]
    want_methods, want_hooks, want_handlers = (int(x) for x in argv[2:5])
    checker, nm, lib, obj = argv[5:9]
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

    failures = []
    for what, count, want in (("stubs", len(stubs), want_methods), ("hook registrations", len(hooks), want_hooks),
                              ("handlers", len(handlers), want_handlers)):
        if count != want:
            failures.append(f"{table}: {count} {what}, expected {want}")
    for f in failures:
        print(f)

    with tempfile.NamedTemporaryFile("w", suffix=".names", delete=False) as names:
        for name in sorted(stubs | hooks | frame | subscriptions | constants):
            names.write(f"{name}\n")
        for name in sorted(handlers):
            names.write(f"{name} weak\n")
    try:
        rules = ["--names-from", names.name, "--only", "--scope", m, f"stub_{m}_"]
        code = subprocess.run([sys.executable, checker, nm, "--file", lib, *rules, "--file", obj, *rules]).returncode
    finally:
        os.unlink(names.name)
    return 1 if failures or code else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
