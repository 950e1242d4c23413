// direct.cpp - result code descriptions and the message configuration.
// The printers are in log.cpp.
#include <direct.h>

#include <cstring>

namespace {

DirectConfig g_direct_config{DMT_NONE};

// The generic range takes the low 11 bits; DirectFB's own codes live in the
// block of 2048 starting at this base.
constexpr unsigned kIndexMask = 0x7FF;
constexpr unsigned kDirectFBBase = 0x891A1000u;

const char *const kGeneric[] = {
    "OK",
    "General failure!",
    "Initialization error!",
    "Internal bug!",
    "Interface was released!",
    "Not supported!",
    "Not implemented!",
    "Access denied!",
    "Invalid area present!",
    "Invalid argument!",
    "Out of memory!",
    "Out of shared memory!",
    "Resource is locked!",
    "Buffer is empty!",
    "File not found!",
    "General I/O error!",
    "Resource is busy!",
    "No (suitable) implementation found!",
    "Operation timed out!",
    "'thiz' argument is NULL!",
    "Requested ID not found!",
    "Resource was destroyed!",
    "Fusion IPC error detected!",
    "Buffer is too large!",
    "Operation has been interrupted!",
    "No context available!",
    "Resource temporarily unavailable!",
    "Limit has been exceeded!",
    "No such (remote) method!",
    "No such (remote) instance!",
    "Appropriate item not found!",
    "Some versions didn't match!",
    "End of file!",
    "Object is suspended!",
    "Operation incomplete!",
    "No core (loaded)!",
};
constexpr unsigned kGenericCount = sizeof kGeneric / sizeof kGeneric[0];

// A result may carry any 32-bit value (the peer sends 4 bytes); read its bits
// without treating it as one of the enumerators.
unsigned code_of(const DirectResult &result)
{
    unsigned v = 0;
    static_assert(sizeof v == sizeof result);
    std::memcpy(&v, &result, sizeof v);
    return v;
}

const char *describe(unsigned code)
{
    if (code <= kIndexMask)
        return code < kGenericCount ? kGeneric[code] : "UNKNOWN RESULT CODE!";
    if ((code & ~kIndexMask) == kDirectFBBase) {
        switch (code & kIndexMask) {
        case 1:
            return "Out of video memory!";
        case 2:
            return "No font has been set!";
        case 3:
            return "No image has been set!";
        default:
            return "UKNOWN DIRECTFB RESULT!";
        }
    }
    return "UNKNOWN RESULT CODE TYPE!";
}

}  // namespace

extern "C" {

DirectConfig *direct_config = &g_direct_config;

const char *DirectResultString(DirectResult result)
{
    return describe(code_of(result));
}

const char *DirectFBErrorString(DFBResult result)
{
    return describe(code_of(result));
}

}  // extern "C"
