#!/usr/bin/env python3
"""Turns a platform module table into the module's C/C++ units.

    plfgen.py TABLE --include-dir DIR --source-dir DIR   check, then write
        DIR/{module}_interface.h, DIR/{module}_client.h (include dir) and
        {module}_interface.cpp, {module}_client.cpp (source dir)
    plfgen.py TABLE --check                              check only
    plfgen.py TABLE --rows-header FILE                   check, then write the
        unit's rows alone (with stand-ins for what they point at) to FILE

A table that breaks a rule is refused with "TABLE:LINE: message" on standard
error and exit status 1; nothing is written then.

Table lines (blank lines and lines starting with '#' are ignored):

    module <name>            coma <name>           component <name>
    prefix <text>            version <major>.<minor>.<yyyymmddhhmm>
    idonly <itf> ... | -     identifier-only interfaces (hook, nothing else)
    interface <itf> <lo>-<hi>
    method <id> <name> | <parameters> | <size> | <notes>
    notifications <itf> <lo>-<hi>
    event <id> <name> | <words> | <notes>

A parameter is "<dir> <type> @<offset>", parameters are separated by "; ",
"none" stands for no parameter. dir: in, out, inout. type: u8 u16 u32 u64,
recN, char[N], blk[N], str, arr[e] with e = pK, S*pK or *pK (K counts from 1).
The size is a sum of a constant and terms S*pK, pK, *pK, len(pK). Notes of the
form "pK is required" / "pK and pJ are required" / "through pK (required)"
make those pointers required; "address of byte N" on an event passes the
address of byte N of the block as the handler's last argument.
"""

import argparse
import os
import re
import sys
from collections import Counter

SCALARS = {"u8": 1, "u16": 2, "u32": 4, "u64": 8}
CTYPES = {"u8": "unsigned char", "u16": "unsigned short", "u32": "unsigned int",
          "u64": "unsigned long long"}
MAX_PARAMS = 16
MAX_WORDS = 5

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
PARAM = re.compile(r"^(in|out|inout) (u8|u16|u32|u64|rec(\d+)|char\[(\d+)\]|blk\[(\d+)\]|str|arr\[([^\]]*)\]) @(\d+)$")
ARRLEN = re.compile(r"^(?:(\d+)\*)?(\*?)p(\d+)$")
RANGE = re.compile(r"^(\d+)-(\d+)$")
VERSION = re.compile(r"^\d+\.\d+\.\d{12}$")


class TableError(Exception):
    def __init__(self, line, message):
        super().__init__(message)
        self.line = line
        self.message = message


class Param:
    def __init__(self, index, direction, ptype, n, arrexpr, offset):
        self.index = index          # 1-based
        self.direction = direction  # in, out, inout
        self.ptype = ptype          # u8 u16 u32 u64 rec char blk str arr
        self.n = n                  # N of rec/char/blk
        self.arrexpr = arrexpr
        self.offset = offset
        self.len_kind = None        # arr: "value" or "pointer"
        self.len_param = 0          # arr: 1-based index of the length parameter
        self.len_scale = 1
        self.required = False
        self.length_pointer = False  # read before the call to size an array

    @property
    def scalar(self):
        return self.ptype in SCALARS

    @property
    def variable(self):
        return self.ptype in ("str", "arr")

    def width(self):
        if self.scalar:
            return SCALARS[self.ptype]
        if self.variable:
            return 4
        return self.n

    def alignment(self):
        if self.scalar:
            return min(SCALARS[self.ptype], 4)
        if self.ptype in ("rec", "str", "arr"):
            return 4
        return 1  # inline character fields and blocks

    def ctype(self):
        if self.scalar:
            base = CTYPES[self.ptype]
            return base if self.direction == "in" else base + " *"
        if self.ptype == "char":
            return "char *"
        if self.ptype == "str":
            return "const char *"
        return "const void *" if self.direction == "in" else "void *"


class Method:
    def __init__(self, line, number, name, itf):
        self.line = line
        self.number = number
        self.name = name
        self.itf = itf
        self.params = []
        self.fixed = 4
        self.notes = ""


class Event:
    def __init__(self, line, number, name, itf, words, addr):
        self.line = line
        self.number = number
        self.name = name
        self.itf = itf
        self.words = words
        self.addr = addr  # None or the byte offset whose address is passed


class Interface:
    def __init__(self, line, name, lo, hi, kind):
        self.line = line
        self.name = name
        self.lo = lo
        self.hi = hi
        self.kind = kind  # "method" or "notification"
        self.rows = []


class Table:
    def __init__(self):
        self.fields = {}
        self.idonly = []
        self.interfaces = []

    def method_interfaces(self):
        return [i for i in self.interfaces if i.kind == "method"]

    def notification_interfaces(self):
        return [i for i in self.interfaces if i.kind == "notification"]

    def methods(self):
        return [m for i in self.method_interfaces() for m in i.rows]

    def events(self):
        return [e for i in self.notification_interfaces() for e in i.rows]

    @property
    def module(self):
        return self.fields["module"]

    def all_interface_names(self):
        return [i.name for i in self.interfaces] + self.idonly


def round4(n):
    return (n + 3) & ~3


def parse_size(line, text):
    """'28 + 12*p3' -> (28, Counter({('v', 3): 12}))."""
    const = 0
    terms = Counter()
    for term in text.split("+"):
        term = term.strip()
        m = re.fullmatch(r"(\d+)", term)
        if m:
            const += int(m.group(1))
            continue
        m = re.fullmatch(r"len\(p(\d+)\)", term)
        if m:
            terms[("len", int(m.group(1)))] += 1
            continue
        m = re.fullmatch(r"(?:(\d+)\*)?(\*?)p(\d+)", term)
        if m:
            scale = int(m.group(1)) if m.group(1) else 1
            terms[("ptr" if m.group(2) else "v", int(m.group(3)))] += scale
            continue
        raise TableError(line, f"size term '{term}' is not a number, pK, S*pK, *pK or len(pK)")
    return const, terms


def format_size(const, terms):
    parts = [str(const)]
    for (kind, k), scale in sorted(terms.items(), key=lambda t: (t[0][1], t[0][0])):
        base = {"v": f"p{k}", "ptr": f"*p{k}", "len": f"len(p{k})"}[kind]
        parts.append(base if scale == 1 else f"{scale}*{base}")
    return " + ".join(parts)


def parse_params(line, method, text):
    if text == "none":
        return
    for index, item in enumerate(text.split("; "), start=1):
        m = PARAM.match(item.strip())
        if not m:
            raise TableError(line, f"{method.name}: parameter {index} '{item}' is not '<dir> <type> @<offset>'")
        direction, ptype = m.group(1), m.group(2)
        n = 0
        arrexpr = None
        if m.group(3):
            ptype, n = "rec", int(m.group(3))
        elif m.group(4):
            ptype, n = "char", int(m.group(4))
        elif m.group(5):
            ptype, n = "blk", int(m.group(5))
        elif m.group(6) is not None or ptype.startswith("arr"):
            ptype, arrexpr = "arr", m.group(6)
        if ptype in ("rec", "char", "blk") and n <= 0:
            raise TableError(line, f"{method.name}: parameter {index} has a size of 0")
        method.params.append(Param(index, direction, ptype, n, arrexpr, int(m.group(7))))
    if len(method.params) > MAX_PARAMS:
        raise TableError(line, f"{method.name}: more than {MAX_PARAMS} parameters")


def check_method(method, size_text):
    line = method.line
    name = method.name
    params = method.params
    # Kinds and directions the call engine carries.
    for p in params:
        if p.ptype == "str" and p.direction != "in":
            raise TableError(line, f"{name}: p{p.index} is a string, which can only be 'in'")
        if p.ptype == "char" and p.direction != "out":
            raise TableError(line, f"{name}: p{p.index} is a character field, which can only be 'out'")
    # Offsets by the alignment rules.
    cur = 4
    for p in params:
        align = p.alignment()
        expected = (cur + align - 1) // align * align
        if p.offset != expected:
            raise TableError(line, f"{name}: p{p.index} ({p.ptype}) is at @{p.offset}, "
                                   f"the layout puts it at @{expected}")
        cur = expected + p.width()
    method.fixed = round4(cur)
    # Length expressions of the arrays.
    for p in params:
        if p.ptype != "arr":
            continue
        m = ARRLEN.match(p.arrexpr or "")
        if not m:
            raise TableError(line, f"{name}: p{p.index} has the length '{p.arrexpr}', "
                                   "not pK, S*pK or *pK")
        scale = int(m.group(1)) if m.group(1) else 1
        k = int(m.group(3))
        if scale <= 0 or scale > 255:
            raise TableError(line, f"{name}: p{p.index} has a scale of {scale}")
        if k < 1 or k > len(params) or k == p.index:
            raise TableError(line, f"{name}: the length of p{p.index} names p{k}, which is not "
                                   "another parameter of the method")
        lp = params[k - 1]
        if m.group(2):
            if not (lp.direction == "inout" and lp.ptype in ("u8", "u32")):
                raise TableError(line, f"{name}: the length of p{p.index} is read through p{k}, "
                                       "which is not an inout u8 or u32")
            if k < p.index:
                raise TableError(line, f"{name}: the length pointer p{k} stands before its array "
                                       f"p{p.index}")
            p.len_kind = "pointer"
            lp.length_pointer = True
        else:
            if not (lp.direction == "in" and lp.ptype in ("u8", "u16", "u32")):
                raise TableError(line, f"{name}: the length of p{p.index} is p{k}, which is not an "
                                       "in u8, u16 or u32")
            p.len_kind = "value"
        p.len_param = k
        p.len_scale = scale
    # The size cell against the layout.
    const, terms = parse_size(line, size_text)
    for (kind, k) in terms:
        if k < 1 or k > len(params):
            raise TableError(line, f"{name}: the size names p{k}, which is not a parameter of the method")
        if kind == "len" and params[k - 1].ptype != "str":
            raise TableError(line, f"{name}: the size has len(p{k}), but p{k} is not a string")
    expected = Counter()
    for p in params:
        if p.ptype == "str":
            expected[("len", p.index)] += 1
        elif p.ptype == "arr":
            expected[("ptr" if p.len_kind == "pointer" else "v", p.len_param)] += p.len_scale
    if const != method.fixed or terms != expected:
        raise TableError(line, f"{name}: the size '{size_text}' does not match the layout, "
                               f"which gives '{format_size(method.fixed, expected)}'")
    # Required pointers: by kind, and those the notes name.
    for p in params:
        if p.direction == "inout" and p.scalar:
            p.required = True
        if p.ptype in ("rec", "blk") and p.direction in ("in", "inout"):
            p.required = True
        if p.length_pointer:
            p.required = True
    named = set()
    for m in re.finditer(r"\bp(\d+)(?: and p(\d+))? (?:is|are) required", method.notes):
        named.update(int(g) for g in m.groups() if g)
    for m in re.finditer(r"\bthrough p(\d+) \(required\)", method.notes):
        named.add(int(m.group(1)))
    for k in sorted(named):
        if k < 1 or k > len(params):
            raise TableError(line, f"{name}: the notes call p{k} required, which is not a parameter")
        p = params[k - 1]
        if p.scalar and p.direction == "in":
            raise TableError(line, f"{name}: the notes call p{k} required, but it is passed by value")
        p.required = True


ROW_FORMS = {
    "method": ("method", "interface", "method <id> <name> | <parameters> | <size> | <notes>"),
    "event": ("notification", "notifications", "event <id> <name> | <words> | <notes>"),
}


def split_row(line, current, word, rest):
    """A method or event row: (id, name, cells), cells[0] being '<id> <name>'."""
    kind, section, form = ROW_FORMS[word]
    if current is None or current.kind != kind:
        raise TableError(line, f"a {word} row outside an '{section}' section")
    cells = [c.strip() for c in rest.split("|")]
    if len(cells) != form.count("|") + 1:
        raise TableError(line, f"expected '{form}'")
    head = cells[0].split()
    if len(head) != 2 or not head[0].isdigit() or not IDENT.match(head[1]):
        raise TableError(line, f"expected '{word} <id> <name>'")
    return int(head[0]), head[1], cells


def parse(path):
    table = Table()
    current = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, raw in enumerate(lines, start=1):
        text = raw.strip()
        if not text or text.startswith("#"):
            continue
        word, _, rest = text.partition(" ")
        rest = rest.strip()
        if word in ("module", "coma", "component", "prefix", "version"):
            if word in table.fields:
                raise TableError(number, f"'{word}' given twice")
            if not rest:
                raise TableError(number, f"'{word}' without a value")
            table.fields[word] = rest
        elif word == "idonly":
            table.idonly = [] if rest == "-" else rest.split()
            for name in table.idonly:
                if not IDENT.match(name):
                    raise TableError(number, f"'{name}' is not a name")
        elif word in ("interface", "notifications"):
            parts = rest.split()
            if len(parts) != 2 or not RANGE.match(parts[1]) or not IDENT.match(parts[0]):
                raise TableError(number, f"expected '{word} <name> <lo>-<hi>'")
            lo, hi = (int(x) for x in RANGE.match(parts[1]).groups())
            current = Interface(number, parts[0], lo, hi,
                                "method" if word == "interface" else "notification")
            table.interfaces.append(current)
        elif word == "method":
            ident, name, cells = split_row(number, current, "method", rest)
            method = Method(number, ident, name, current.name)
            method.notes = cells[3]
            parse_params(number, method, cells[1])
            check_method(method, cells[2])
            current.rows.append(method)
        elif word == "event":
            ident, name, cells = split_row(number, current, "event", rest)
            head = [str(ident), name]
            if not cells[1].isdigit() or int(cells[1]) > MAX_WORDS:
                raise TableError(number, f"{head[1]}: words must be 0 to {MAX_WORDS}")
            words = int(cells[1])
            addr = None
            m = re.search(r"address of byte (\d+)", cells[2])
            if m:
                addr = int(m.group(1))
                if addr != 4 * words:
                    raise TableError(number, f"{head[1]}: the address argument is byte {addr}, "
                                             f"but the words end at byte {4 * words}")
            current.rows.append(Event(number, ident, name, current.name, words, addr))
        else:
            raise TableError(number, f"unknown line '{word}'")
    check_table(table)
    return table


def check_table(table):
    for field in ("module", "coma", "component", "prefix", "version"):
        if field not in table.fields:
            raise TableError(0, f"the table has no '{field}' line")
    if not IDENT.match(table.module):
        raise TableError(0, f"'{table.module}' is not a module name")
    if not VERSION.match(table.fields["version"]):
        raise TableError(0, "the version is not <major>.<minor>.<twelve digits>")
    for c in ("coma", "component", "prefix"):
        if any(ch in table.fields[c] for ch in '"\\'):
            raise TableError(0, f"the {c} holds a quote or a backslash")
    seen = {}
    for name in table.all_interface_names():
        if name in seen:
            raise TableError(0, f"the interface '{name}' is named twice")
        seen[name] = True
    for kind in ("method", "notification"):
        expected_lo = 0
        for itf in [i for i in table.interfaces if i.kind == kind]:
            if itf.lo != expected_lo:
                raise TableError(itf.line, f"{kind} interface {itf.name} starts at {itf.lo}, "
                                           f"expected {expected_lo}")
            if itf.hi < itf.lo:
                raise TableError(itf.line, f"{kind} interface {itf.name} has the range {itf.lo}-{itf.hi}")
            ids = [r.number for r in itf.rows]
            if ids != list(range(itf.lo, itf.hi + 1)):
                raise TableError(itf.rows[0].line if itf.rows else itf.line,
                                 f"{kind} interface {itf.name} ({itf.lo}-{itf.hi}) holds the ids "
                                 f"{ids}: not contiguous or not its range")
            names = [r.name for r in itf.rows]
            for r in itf.rows:
                if names.count(r.name) > 1:
                    raise TableError(r.line, f"{r.name} appears twice in {itf.name}")
            expected_lo = itf.hi + 1
    constants = {}
    for row in table.methods() + table.events():
        cname = f"id{row.itf}{row.name}"
        if cname in constants:
            raise TableError(row.line, f"the constant {cname} would be defined twice")
        constants[cname] = True


# ---------------------------------------------------------------------------
# Emission

HEADER_NOTE = "/* Generated from platformapi/tables/{m} by platformapi/gen/plfgen.py. */\n"


def guard(name):
    return re.sub(r"[^A-Za-z0-9]", "_", name).upper()


HEADER_CLOSE = "\n#ifdef __cplusplus\n}\n#endif\n\n#endif\n"


def header_open(module, what):
    g = f"{guard(module)}_{what}_H"
    return [HEADER_NOTE.format(m=module), f"#ifndef {g}\n#define {g}\n\n",
            "#include <platformapi.h>\n\n#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n"]


def stub_signature(table, method):
    args = ", ".join(f"{p.ctype()}p{p.index}" if p.ctype().endswith("*") else f"{p.ctype()} p{p.index}"
                     for p in method.params) or "void"
    return f"int {table.module}_{method.itf}_{method.name}({args})"


def handler_args(event, named):
    args = [f"unsigned int w{i}" if named else "unsigned int" for i in range(event.words)]
    if event.addr is not None:
        args.append("void *data" if named else "void *")
    return ", ".join(args) or "void"


def emit_interface_header(table):
    m = table.module
    out = header_open(m, "INTERFACE")
    out.append("/* Method numbers; the stubs send the value these hold at the time of the call.\n"
               " * They, the notification numbers and the counts are plain variables, which\n"
               " * the stubs and the subscriptions read on whatever thread calls them (a\n"
               " * handler's too): a program changes one only while no other thread can\n"
               " * call the module. */\n")
    for method in table.methods():
        out.append(f"extern PLFAPI_EXPORT int id{method.itf}{method.name};\n")
    if table.events():
        out.append("\n/* Notification numbers. */\n")
    for event in table.events():
        out.append(f"extern PLFAPI_EXPORT int id{event.itf}{event.name};\n")
    out.append(f"\nextern PLFAPI_EXPORT int {m}MethodID_Last;\n")
    out.append(f"extern PLFAPI_EXPORT int {m}NotificationID_Last;\n")
    out.append(f"extern PLFAPI_EXPORT const char *{m}IpcVersion;\n")
    out.append(HEADER_CLOSE)
    return "".join(out)


def number_constants(table, storage):
    return [f"{storage}int id{row.itf}{row.name} = {row.number};\n" for row in table.methods() + table.events()]


def emit_interface_source(table):
    m = table.module
    out = [HEADER_NOTE.format(m=m)]
    out.append(f"#include <{m}_interface.h>\n\n")
    out += number_constants(table, "")
    out.append(f"\nint {m}MethodID_Last = {len(table.methods())};\n")
    out.append(f"int {m}NotificationID_Last = {len(table.events())};\n")
    out.append(f"const char *{m}IpcVersion = \"{table.fields['version']}\";\n")
    return "".join(out)


def emit_client_header(table):
    m = table.module
    out = header_open(m, "CLIENT")
    out.append(f"PLFAPI_EXPORT int {m}_Init(int argc, char *argv[]);\n")
    out.append(f"PLFAPI_EXPORT void {m}_Exit(void);\n")
    out.append(f"PLFAPI_EXPORT void {m}_RegisterHookGlobal(ClientHook hook);\n")
    for name in table.all_interface_names():
        out.append(f"PLFAPI_EXPORT void {m}_RegisterHook_{name}(ClientHook hook);\n")
    out.append(f"PLFAPI_EXPORT void {m}_Hook_CallPosted(int id, const void *data);\n\n")
    out.append(f"PLFAPI_EXPORT void {m}_EnableNotification(int id);\n")
    out.append(f"PLFAPI_EXPORT void {m}_DisableNotification(int id);\n")
    for itf in table.notification_interfaces():
        out.append(f"PLFAPI_EXPORT void {m}_EnableNotification_{itf.name}(void);\n")
        out.append(f"PLFAPI_EXPORT void {m}_DisableNotification_{itf.name}(void);\n")
    if table.events():
        out.append(f"\n/* Listener of notification i at entry i. */\n")
        out.append(f"extern PLFAPI_EXPORT const ListenerStub {m}_listener_stubs[{len(table.events())}];\n")
    out.append("\n/* Method stubs: the component's result, 0 when no call was made or it failed. */\n")
    for method in table.methods():
        out.append(f"PLFAPI_EXPORT {stub_signature(table, method)};\n")
    if table.events():
        out.append("\n/* Notification handlers; a program's own definition replaces the default. */\n")
    for event in table.events():
        out.append(f"PLFAPI_EXPORT void {m}_{event.itf}_{event.name}({handler_args(event, True)});\n")
    out.append(HEADER_CLOSE)
    return "".join(out)


def member_init(p):
    """A member row as designated initializers; fields at their defaults are left out."""
    kind = {"u8": "U8", "u16": "U16", "u32": "U32", "u64": "U64", "rec": "Rec", "char": "Char",
            "blk": "Blk", "str": "Str", "arr": "Arr"}[p.ptype]
    direction = {"in": "In", "out": "Out", "inout": "InOut"}[p.direction]
    fields = [f".offset = {p.offset}"]
    if p.n:
        fields.append(f".n = {p.n}")
    fields += [f".kind = plf::Kind::{kind}", f".dir = plf::Dir::{direction}"]
    if p.len_kind:
        length = {"value": "Value", "pointer": "Pointer"}[p.len_kind]
        fields += [f".len = plf::Len::{length}", f".len_param = {p.len_param - 1}",
                   f".len_scale = {p.len_scale}"]
    if p.required:
        fields.append(".required = true")
    return "{" + ", ".join(fields) + "}"


def method_init(table, method, members):
    return (f"{{\n    .number = {method.number}, .constant = &id{method.itf}{method.name}, "
            f".hook = &{table.module}_hook_{method.itf},\n"
            f"    .fixed = {method.fixed}, .count = {len(method.params)}, .members = {members}}}")


def module_rows(table, storage):
    """The module's state (hooks, plf::Module) and its constant rows, as the
    client unit holds them; `storage` goes before each variable that is not
    constexpr."""
    m = table.module
    f = table.fields
    out = [f"{storage}plf::Hook {m}_hookGlobal;\n"]
    for name in table.all_interface_names():
        out.append(f"{storage}plf::Hook {m}_hook_{name};\n")
    out.append(f"\n{storage}plf::Module {m}_module = {{.hook_global = &{m}_hookGlobal, .prefix = \"{f['prefix']}\",\n"
               f"    .coma_name = \"{f['coma']}\", .component_name = \"{f['component']}\"}};\n\n")
    for method in table.methods():
        tag = f"{method.itf}_{method.name}"
        members = "nullptr"
        if method.params:
            out.append(f"constexpr plf::Member members_{tag}[] = {{\n")
            for p in method.params:
                out.append(f"    {member_init(p)},\n")
            out.append("};\n")
            members = f"members_{tag}"
        out.append(f"constexpr plf::Method method_{tag} = {method_init(table, method, members)};\n")
    for event in table.events():
        out.append(f"constexpr plf::Event event_{event.itf}_{event.name} = {{.number = {event.number}, "
                   f".words = {event.words}, .hook = &{m}_hook_{event.itf}}};\n")
    return out


def emit_rows_header(table):
    """The rows of the client unit on their own, for programs that drive the
    call engine without the module: the number constants, hooks and module
    state they point at are stand-ins of the same names in namespace {module}_rows."""
    m = table.module
    out = [HEADER_NOTE.format(m=m)]
    out.append(f"/* The rows of {m}_client.cpp with stand-ins for the numbers, hooks and\n"
               f" * module state they point at, for programs that drive the call engine\n"
               f" * alone. Nothing here is the module's own. */\n")
    out.append("#pragma once\n\n#include \"plf_engine.h\"\n\n")
    out.append(f"namespace {m}_rows {{\n\n")
    out += number_constants(table, "inline ")
    out.append("\n")
    out += module_rows(table, "inline ")
    out.append(f"\n}}  // namespace {m}_rows\n")
    return "".join(out)


def emit_client_source(table):
    m = table.module
    out = [HEADER_NOTE.format(m=m)]
    out.append(f"#include <{m}_client.h>\n#include <{m}_interface.h>\n\n#include \"plf_engine.h\"\n\n")
    out.append("namespace {\n\n")
    out += module_rows(table, "")
    out.append("\n}  // namespace\n\n")

    # Frame.
    out.append(f"extern \"C\" {{\n\n")
    out.append(f"PLFAPI_EXPORT int {m}_Init(int argc, char *argv[]) {{ return plf::init({m}_module, argc, argv); }}\n")
    out.append(f"PLFAPI_EXPORT void {m}_Exit(void) {{ plf::exit({m}_module); }}\n")
    out.append(f"PLFAPI_EXPORT void {m}_RegisterHookGlobal(ClientHook hook) {{ plf::set_hook({m}_hookGlobal, hook); }}\n")
    for name in table.all_interface_names():
        out.append(f"PLFAPI_EXPORT void {m}_RegisterHook_{name}(ClientHook hook) "
                   f"{{ plf::set_hook({m}_hook_{name}, hook); }}\n")
    out.append(f"PLFAPI_EXPORT void {m}_Hook_CallPosted(int id, const void *data) "
               f"{{ plf::report({m}_module, nullptr, 16, id, data); }}\n\n")

    # Stubs.
    for method in table.methods():
        tag = f"{method.itf}_{method.name}"
        out.append(f"PLFAPI_EXPORT {stub_signature(table, method)}\n{{\n")
        if method.params:
            args = ", ".join(f"plf::arg(p{p.index})" for p in method.params)
            out.append(f"    const plf::Arg args[] = {{{args}}};\n")
            out.append(f"    return plf::call({m}_module, method_{tag}, args);\n}}\n\n")
        else:
            out.append(f"    return plf::call({m}_module, method_{tag}, nullptr);\n}}\n\n")

    # Default handlers: weak, so a program's own definition wins.
    for event in table.events():
        out.append(f"PLFAPI_EXPORT __attribute__((weak)) void {m}_{event.itf}_{event.name}"
                   f"({handler_args(event, False)})\n{{\n")
        out.append(f"    plf::report({m}_module, &{m}_hook_{event.itf}, 5, {event.number}, nullptr);\n}}\n\n")
    out.append("}  // extern \"C\"\n\n")

    # Listeners: plf::notify calls the handler through its exported name.
    if table.events():
        out.append("namespace {\n\n")
    for event in table.events():
        tag = f"{event.itf}_{event.name}"
        args = [f"w[{i}]" for i in range(event.words)]
        if event.addr is not None:
            args.append(f"static_cast<unsigned char *>(data) + {event.addr}")
        params = f"const unsigned int *{'w' if event.words else ''}, void *{'data' if event.addr is not None else ''}"
        out.append(f"void stub_{m}_{tag}(void *ctx, void *block)\n{{\n    (void)ctx;\n")
        out.append(f"    plf::notify({m}_module, event_{tag}, block, []({params}) {{\n"
                   f"        {m}_{tag}({', '.join(args)});\n    }});\n}}\n\n")
    for itf in table.notification_interfaces():
        out.append(f"constexpr plf::Subscription subscriptions_{itf.name}[] = {{\n")
        for event in itf.rows:
            out.append(f"    {{.constant = &id{event.itf}{event.name}, .stub = stub_{m}_{event.itf}_{event.name}}},\n")
        out.append("};\n\n")
    if table.events():
        out.append("}  // namespace\n\n")

    # Subscription.
    out.append("extern \"C\" {\n\n")
    count = len(table.events())
    if table.events():
        out.append(f"extern PLFAPI_EXPORT const ListenerStub {m}_listener_stubs[{count}] = {{\n")
        for event in table.events():
            out.append(f"    stub_{m}_{event.itf}_{event.name},\n")
        out.append("};\n\n")
        table_arg = f"{m}_listener_stubs"
    else:
        table_arg = "nullptr"
    if table.events():
        out.append(f"PLFAPI_EXPORT void {m}_EnableNotification(int id)\n{{\n"
                   f"    plf::listen_one({m}_module, id, {m}NotificationID_Last, {table_arg}, {count});\n}}\n\n")
    else:
        out.append(f"PLFAPI_EXPORT void {m}_EnableNotification(int id) {{ (void)id; }}\n\n")
    out.append(f"PLFAPI_EXPORT void {m}_DisableNotification(int id)\n{{\n"
               f"    plf::unlisten_one({m}_module, id, {m}NotificationID_Last);\n}}\n\n")
    for itf in table.notification_interfaces():
        n = len(itf.rows)
        out.append(f"PLFAPI_EXPORT void {m}_EnableNotification_{itf.name}(void)\n{{\n"
                   f"    plf::listen_all({m}_module, subscriptions_{itf.name}, {n});\n}}\n\n")
        out.append(f"PLFAPI_EXPORT void {m}_DisableNotification_{itf.name}(void)\n{{\n"
                   f"    plf::unlisten_all({m}_module, subscriptions_{itf.name}, {n});\n}}\n\n")
    out.append("}  // extern \"C\"\n")
    return "".join(out)


def write_file(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("table")
    ap.add_argument("--check", action="store_true", help="check the table, write nothing")
    ap.add_argument("--include-dir")
    ap.add_argument("--source-dir")
    ap.add_argument("--rows-header", help="write only the rows on their own to this file")
    opts = ap.parse_args(argv)
    try:
        table = parse(opts.table)
    except TableError as e:
        where = f"{opts.table}:{e.line}" if e.line else opts.table
        print(f"{where}: {e.message}", file=sys.stderr)
        return 1
    except OSError as e:
        print(f"{opts.table}: {e.strerror}", file=sys.stderr)
        return 1
    if opts.check:
        return 0
    if opts.rows_header:
        os.makedirs(os.path.dirname(opts.rows_header) or ".", exist_ok=True)
        write_file(opts.rows_header, emit_rows_header(table))
        return 0
    if not opts.include_dir or not opts.source_dir:
        ap.error("--include-dir and --source-dir are needed unless --check is given")
    os.makedirs(opts.include_dir, exist_ok=True)
    os.makedirs(opts.source_dir, exist_ok=True)
    m = table.module
    write_file(os.path.join(opts.include_dir, f"{m}_interface.h"), emit_interface_header(table))
    write_file(os.path.join(opts.include_dir, f"{m}_client.h"), emit_client_header(table))
    write_file(os.path.join(opts.source_dir, f"{m}_interface.cpp"), emit_interface_source(table))
    write_file(os.path.join(opts.source_dir, f"{m}_client.cpp"), emit_client_source(table))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
