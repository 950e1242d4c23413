#!/usr/bin/env python3
"""Checks a manual page (man(7) source) against the usage its program prints.

    check_man_page.py PAGE [--also OPTION]... -- COMMAND [ARG]...

The usage is what COMMAND ARG... prints, standard output and error together
(ten seconds at most). Its options are the first word of each line indented
by one to four spaces: "  --log FILE  ..." names --log, " --dfb:<option>"
names --dfb:, "  remote=<host>" names remote, "  [no-]quiet" names
[no-]quiet; a line indented deeper goes on with the one above. The options
among ARG... count as named, as the command has just answered them, and so
does each --also OPTION, once COMMAND OPTION has printed the same as
COMMAND ARG... with the same exit status.

The page's options are the tags of the .TP items in its sections whose name
ends in OPTIONS, each tag a list of options separated by ", ", read the same
way. Faults: an option that the usage names and the page does not, or the
other way round; a missing section (NAME, SYNOPSIS, DESCRIPTION, OPTIONS,
ENVIRONMENT, EXIT STATUS, EXAMPLES); a NAME line that does not begin with
the page's own name; a request that man(7) does not know. Prints one line
for each fault, or one line of what was checked; exit status 1 when a fault
was found.
"""

import os
import re
import subprocess
import sys

SECTIONS = ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES")
# The requests of man(7) and the few of roff(7) that pages use.
REQUESTS = {"TH", "SH", "SS", "TP", "TQ", "PP", "P", "LP", "IP", "HP", "RS", "RE", "B", "I", "SM", "SB",
            "BI", "BR", "IB", "IR", "RB", "RI", "EX", "EE", "UR", "UE", "MT", "ME", "nf", "fi", "br",
            "sp", "ad", "na", "ne", "in", "ti", "\\\""}
ALTERNATING = {"BI", "BR", "IB", "IR", "RB", "RI"}
OPTION = re.compile(r"(\[no-\])?(--?[A-Za-z0-9][A-Za-z0-9-]*:?|[a-z][a-z0-9-]*)")
ESCAPES = [(re.compile(r"\\f(\([A-Za-z]{2}|\[[A-Za-z]*\]|[A-Za-z0-9])"), ""), (re.compile(r"\\[&%]"), ""),
           (re.compile(r"\\-"), "-"), (re.compile(r"\\\(em"), "\u2014"), (re.compile(r"\\ "), " "),
           (re.compile(r"\\e"), "\\\\")]


def plain(text):
    """Roff text without its font changes and escapes."""
    for pattern, replacement in ESCAPES:
        text = pattern.sub(replacement, text)
    return text


def request_words(line):
    """The macro and the arguments of a request line, with roff's quoting."""
    words = re.findall(r'"((?:[^"]|"")*)"?|(\S+)', line[1:].strip())
    words = [quoted.replace('""', '"') if quoted or not bare else bare for quoted, bare in words]
    return words[0] if words else "", words[1:]


def text_of(line):
    """What a line of the page prints: text as it is, a font request's words."""
    if not line.startswith((".", "'")):
        return plain(line)
    macro, args = request_words(line)
    return plain(("" if macro in ALTERNATING else " ").join(args))


def option_name(entry):
    match = OPTION.match(entry.strip())
    return match.group(0) if match else None


def page_facts(path):
    """The page's sections, its NAME line, the options of its OPTIONS
    sections and its unknown requests."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    sections, options, unknown = [], set(), []
    name_line = None
    section = None
    for number, line in enumerate(lines, 1):
        if line.startswith((".", "'")):
            macro, args = request_words(line)
            if macro.startswith('\\"'):
                continue
            if macro not in REQUESTS:
                unknown.append(f"{path}:{number}: unknown request .{macro}")
            if macro == "SH":
                section = " ".join(args)
                sections.append(section)
                continue
            if macro == "TP" and section and section.endswith("OPTIONS"):
                tag = text_of(lines[number]) if number < len(lines) else ""
                for entry in tag.split(", "):
                    name = option_name(entry)
                    if name:
                        options.add(name)
                    else:
                        unknown.append(f"{path}:{number + 1}: no option in the tag entry '{entry}'")
                continue
        if section == "NAME" and name_line is None:
            name_line = text_of(line)
    return sections, name_line, options, unknown


def run(command):
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            timeout=10, check=False)
    return result.returncode, result.stdout.decode("utf-8", "replace")


def usage_options(text):
    names = set()
    for line in text.splitlines():
        indent = len(line) - len(line.lstrip(" "))
        if 1 <= indent <= 4:
            name = option_name(line)
            if name:
                names.add(name)
    return names


def main(argv):
    if "--" not in argv or argv.index("--") < 2 or argv.index("--") == len(argv) - 1:
        raise SystemExit("usage:" + __doc__.split("\n\n")[1])
    split = argv.index("--")
    page, options = argv[1], argv[2:split]
    command = argv[split + 1:]
    also = []
    while options:
        if options[0] != "--also" or len(options) < 2:
            raise SystemExit(f"check_man_page: unknown argument {options[0]}")
        also.append(options[1])
        options = options[2:]

    faults = []
    status, usage = run(command)
    named = usage_options(usage) | {a for a in command[1:] if a.startswith("-")}
    for option in also:
        other = run(command[:1] + [option])
        if other != (status, usage):
            faults.append(f"{command[0]} {option} does not answer as {' '.join(command[1:])} does "
                          f"(status {other[0]}, not {status})")
        named.add(option)

    sections, name_line, in_page, unknown = page_facts(page)
    faults += unknown
    for section in SECTIONS:
        if section not in sections:
            faults.append(f"{page}: no section {section}")
    own_name = os.path.basename(page).rsplit(".", 1)[0]
    if not name_line or not name_line.startswith(own_name + " - "):
        faults.append(f"{page}: the NAME line '{name_line}' does not begin with '{own_name} - '")
    for option in sorted(named - in_page):
        faults.append(f"{page}: names no {option}, which the usage names")
    for option in sorted(in_page - named):
        faults.append(f"{page}: names {option}, which the usage does not")
    for fault in faults:
        print(fault)
    if not faults:
        print(f"{page}: the {len(in_page)} options of the usage, and the sections {', '.join(SECTIONS)}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
