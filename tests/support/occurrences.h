// occurrences.h - how often a text stands in another, a test's count of the
// lines a run printed.
#pragma once

#include <cstddef>
#include <string>

inline size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}
