// kestrel - the key-command unit: named keys and multi-tap text, turned into
// key presses and activity requests through the key-injection unit.
#include <kestrel.h>

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kRows = 70;

// Key-command names; a null row is empty. A lookup takes the first match, so
// the row order matters.
const char *const rcButtonMatrix[kRows] = {
    "Red", "Green", "Yellow", "Blue", "Standby", nullptr, "Back", "Home", "Options", nullptr,   // 0-9
    nullptr, nullptr, "Up", nullptr, nullptr, "Mute", "Left", "OK", "Right", nullptr,          // 10-19
    "VolUp", nullptr, "Down", nullptr, "PgUp", "VolDn", "1", "2", "3", "PgDn",                 // 20-29
    nullptr, "4", "5", "6", nullptr, nullptr, "7", "8", "9", nullptr,                          // 30-39
    nullptr, "Subt.", "0", "Source", nullptr, nullptr, "EPG", "Glow", "Info", nullptr,         // 40-49
    "HK_HOMESCREEN_START", "HK_WATCHTV_START", "HK_CB_USB_START", "HK_CB_DLNA_START",          // 50-53
    "HK_ORIEL_START", "HK_DFU_START", "HK_TELETEXT_START", "HK_REMOTEAPP_START",                // 54-57
    nullptr, nullptr,                                                                          // 58-59
    "HK_HOMESCREEN_STOP", "HK_WATCHTV_STOP", "HK_CB_USB_STOP", "HK_CB_DLNA_STOP",              // 60-63
    "HK_ORIEL_STOP", "HK_DFU_STOP", "HK_TELETEXT_STOP", "HK_REMOTEAPP_STOP",                   // 64-67
    nullptr, nullptr,                                                                          // 68-69
};

// The key code of each row: 0-255 RC-6 command codes, 4097-4112 activity
// codes, -1 for an empty row.
const int rcButtonMapping[kRows] = {
    109, 110, 111, 112, 12, -1, 10, 84, 219, -1,      // 0-9
    -1, -1, 88, -1, -1, 13, 90, 92, 91, -1,           // 10-19
    16, -1, 89, -1, 32, 17, 1, 2, 3, 33,              // 20-29
    -1, 4, 5, 6, -1, -1, 7, 8, 9, -1,                 // 30-39
    -1, 75, 0, 56, -1, -1, 204, 143, 15, -1,          // 40-49
    4097, 4099, 4101, 4103, 4105, 4107, 4109, 4111,   // 50-57
    -1, -1,                                           // 58-59
    4098, 4100, 4102, 4104, 4106, 4108, 4110, 4112,   // 60-67
    -1, -1,                                           // 68-69
};

// Row d holds the characters typed on digit key d; a character at position p
// takes p + 1 presses.
const char *const MultitapMatrix[10] = {
    ".@,0?!:;<=>", " _-1/+*()&", "abc2ABC\"", "def3DEF#", "ghi4GHI[]",
    "jkl5JKL{}",   "mno6MNO|",   "pqrs7PQRS", "tuv8TUV",  "wxyz9WXYZ",
};

constexpr int kFirstActivityCode = 4097;
constexpr int kLastActivityCode = 4112;
constexpr int kUpCode = 88;              // "Up" closes a typed character
constexpr useconds_t kCmdPause = 5000;   // before each press of a named key
constexpr useconds_t kTapPause = 9000;   // before each press of a digit key while typing

// The activity number of each start/stop pair, from 4097/4098 on.
constexpr unsigned int kActivityOfPair[8] = {0, 4, 2, 3, 1, 9, 10, 17};

// The code of the first row whose name begins with `name` (case ignored); 0 when none does.
int LookupCommand(const char *name)
{
    const size_t len = std::strlen(name);
    for (int row = 0; row < kRows; ++row) {
        if (rcButtonMatrix[row] == nullptr)
            continue;
        if (strncasecmp(name, rcButtonMatrix[row], len) == 0)
            return rcButtonMapping[row];
    }
    return 0;
}

void PressAndRelease(int code)
{
    kvlibrc_KeyDown(3, 0, static_cast<unsigned int>(code));
    kvlibrc_KeyUp(3, 0, static_cast<unsigned int>(code));
}

void Send_int_cmd(int code, int count, useconds_t pause, bool confirm)
{
    if (code >= kFirstActivityCode && code <= kLastActivityCode) {
        const int pair = (code - kFirstActivityCode) / 2;
        const int startStop = (code % 2 == 1) ? 1 : 2;
        kvlibrc_RequestActivity(kActivityOfPair[pair], startStop, 0);
        return;
    }
    for (long long i = 0; i <= count; ++i) {  // wide enough for count == INT_MAX
        if (pause != 0)
            usleep(pause);
        PressAndRelease(code);
    }
    if (confirm)
        PressAndRelease(kUpCode);
}

}  // namespace

extern "C" {

DFBResult Send_cmd(const char *name, int count)
{
    kvlibrc_Init(nullptr, nullptr);
    Send_int_cmd(LookupCommand(name), count, kCmdPause, false);
    return kvlibrc_Exit();
}

DFBResult Send_str(const char *text)
{
    DFBResult result = DR_OK;
    for (const char *c = text; *c != '\0'; ++c) {
        kvlibrc_Init(nullptr, nullptr);
        for (int digit = 0; digit < 10; ++digit) {
            const char *at = std::strchr(MultitapMatrix[digit], *c);
            if (at == nullptr)
                continue;
            char key[12];
            std::snprintf(key, sizeof key, "%d", digit);
            Send_int_cmd(LookupCommand(key), static_cast<int>(at - MultitapMatrix[digit]), kTapPause, true);
            break;
        }
        // A character on no digit key presses nothing.
        result = kvlibrc_Exit();
    }
    return result;
}

}  // extern "C"
