// options.h - the option sets of the layers beneath DirectFB and FusionDale.
//
// DirectFB's setter tries its own names, then Voodoo's, then Fusion's, then
// Direct's; FusionDale's setter its own, then Fusion's, then Direct's. Each
// setter here returns DR_UNSUPPORTED for a name it does not know, DR_OK when
// the option was taken, and any other code (after printing its line) for a
// value it rejects.
#pragma once

#include <direct.h>

namespace tvlink {

// The message options (quiet), the log (log-file, log-udp) and the names of
// the local runtime (debugging, threads, modules), which have no effect here.
DirectResult direct_set(const char *name, const char *value);

// The names of the local inter-process layer: checked, nothing to apply.
DirectResult fusion_set(const char *name, const char *value);

// The player this client is in discovery (player-name, -vendor, -model,
// -uuid) and the names of a serving proxy, which have no effect here.
DirectResult voodoo_set(const char *name, const char *value);

// True for a name of DirectFB's local graphics core (besides the ones a
// remote client applies); any value is taken, nothing is applied.
bool is_directfb_core_option(const char *name);

// "<prefix>/Config '<name>': No value specified!" / "...: Could not parse
// value!": the checks of a required value and of a whole decimal number.
bool has_value(const char *value);
DirectResult missing_value(const char *prefix, const char *name);
DirectResult bad_value(const char *prefix, const char *name);
// Whole text a decimal number in [lo, hi].
bool parse_number(const char *text, long lo, long hi, long *out);

// Tests only: the Voodoo options as before any was read.
void voodoo_reset_for_tests();

}  // namespace tvlink
