// The display library: one line on standard output per message.
#include "heron.h"

#include <cstdio>
#include <string>

namespace {

// Appends `text` to `out`, writing bytes that would break the line or drive
// a terminal (control characters, DEL, backslash) as C-style escapes.
void append_escaped(std::string &out, const char *text) {
    static const char hex[] = "0123456789abcdef";
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        const unsigned char c = *p;
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

}  // namespace

extern "C" int msg(const char *text, const char *fontFolder, int style) {
    if (text == nullptr || fontFolder == nullptr)
        return -1;

    std::string line = "heron: ";
    switch (style) {
    case HERON_STYLE_NORMAL: line += "normal"; break;
    case HERON_STYLE_COMICS: line += "comics"; break;
    case HERON_STYLE_HORROR: line += "horror"; break;
    default: {
        char unknown[32];
        std::snprintf(unknown, sizeof unknown, "unknown style %d", style);
        line += unknown;
        break;
    }
    }
    line += " (fonts: ";
    append_escaped(line, fontFolder);
    line += "): ";
    append_escaped(line, text);
    line += '\n';

    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}
