// kvlibrc_client - the key-injection unit: the process's one IDiVine
// interface and the key and activity events sent through it.
#include <kestrel.h>

#include <divine.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace {

// The open interface, or null. Only kvlibrc_Init sets it, only kvlibrc_Exit clears it.
IDiVine *divine = nullptr;

constexpr DFBInputDeviceKeySymbol kDefaultKeySymbol = 0xF51F;

// RC-6 command code -> key symbol.
constexpr std::array<DFBInputDeviceKeySymbol, 256> MakeRc6TranslateTable()
{
    std::array<DFBInputDeviceKeySymbol, 256> t{};
    for (auto &s : t)
        s = kDefaultKeySymbol;
    for (unsigned digit = 0; digit <= 9; ++digit)
        t[digit] = 0x0030 + digit;
    struct Entry {
        unsigned code;
        DFBInputDeviceKeySymbol symbol;
    };
    constexpr Entry entries[] = {
        {10, 0xF05B},  {12, 0xF00F},  {13, 0xF04E},  {15, 0xF014},  {16, 0xF04C},  {17, 0xF04D},
        {30, 0xF046},  {31, 0xF047},  {32, 0xF046},  {33, 0xF047},  {40, 0xF05A},  {43, 0xF059},
        {44, 0xF050},  {49, 0xF052},  {54, 0xF052},  {55, 0xF056},  {56, 0xF05C},  {60, 0xF032},
        {61, 0xF010},  {63, 0xF030},  {64, 0xF011},  {70, 0xF020},  {84, 0xF012},  {88, 0xF002},
        {89, 0xF003},  {90, 0xF000},  {91, 0xF001},  {92, 0xF00B},  {93, 0xF023},  {109, 0xF042},
        {110, 0xF043}, {111, 0xF044}, {112, 0xF045}, {117, 0xF020}, {143, 0xF521}, {144, 0xF521},
        {145, 0xF521}, {146, 0xF521}, {159, 0xF030}, {190, 0xF513}, {193, 0xF050}, {204, 0xF01B},
        {217, 0x002E}, {245, 0xF022},
    };
    for (const Entry &e : entries)
        t[e.code] = e.symbol;
    return t;
}

constexpr std::array<DFBInputDeviceKeySymbol, 256> Rc6TranslateTable = MakeRc6TranslateTable();

// The activities the television knows: key symbol and key-code prefix of each.
struct Activity {
    unsigned int number;
    DFBInputDeviceKeySymbol symbol;
    unsigned int prefix;
};

constexpr Activity kActivities[] = {
    {0, 0xF524, 0},  {1, 0xF513, 0},  {2, 0xF514, 0},  {3, 0xF514, 1},
    {4, 0xF030, 3},  {9, 0xF531, 0},  {10, 0xF511, 0}, {17, 0xF561, 0},
};

// A key event with every field written: class input, flags key code and
// key symbol valid, everything not given zero.
DFBInputEvent MakeKeyEvent(DFBInputEventType type, unsigned int key_code, DFBInputDeviceKeySymbol symbol)
{
    DFBInputEvent event;
    std::memset(&event, 0, sizeof event);
    event.clazz = DFEC_INPUT;
    event.type = type;
    event.device_id = 0;
    event.flags = static_cast<DFBInputEventFlags>(DIEF_KEYCODE | DIEF_KEYSYMBOL);
    event.timestamp.tv_sec = 0;
    event.timestamp.tv_usec = 0;
    event.key_code = static_cast<int>(key_code);
    event.key_symbol = symbol;
    return event;
}

void SendKey(DFBInputEventType type, unsigned int code)
{
    if (code > 255)
        return;
    if (!divine)
        return;
    const DFBInputEvent event = MakeKeyEvent(type, 0x03000000u + code, Rc6TranslateTable[code]);
    const DirectResult err = divine->SendEvent(divine, &event);
    if (err != DR_OK) {
        std::printf("Fail!! err!=DFB_OK");
        // Keep the two halves of the report in order on a shared console.
        std::fflush(stdout);
        DirectFBError("divine->SendEvent (divine, &event)", err);
    }
}

// Sends the activity's key press; 1 when an event was sent, 0 when closed.
int SendActivityKey(DFBInputDeviceKeySymbol symbol, unsigned int prefix, int startStop)
{
    if (!divine)
        return 0;
    const unsigned int key_code = ((prefix | 0x20u) << 24) | (static_cast<unsigned int>(startStop) & 0xFFFFu);
    const DFBInputEvent event = MakeKeyEvent(DIET_KEYPRESS, key_code, symbol);
    const DirectResult retval = divine->SendEvent(divine, &event);
    std::printf("ReturnKey retval = %d\n", static_cast<int>(retval));
    return 1;
}

}  // namespace

extern "C" {

DFBResult kvlibrc_Init(int *argc, char *(*argv[]))
{
    const DirectResult ret = DiVineInit(argc, argv);
    if (ret != DR_OK)
        return ret;
    IDiVine *created = nullptr;
    const DirectResult result = DiVineCreate(&created);
    // A second opening without kvlibrc_Exit keeps only the newer interface;
    // the older one stays open (callers pair every Init with one Exit).
    if (result == DR_OK)
        divine = created;
    return result;
}

DFBResult kvlibrc_Exit(void)
{
    if (!divine)
        return DR_OK;
    IDiVine *const open = divine;
    const DirectResult result = open->Release(open);
    divine = nullptr;
    return result;
}

void kvlibrc_KeyDown(int, int, unsigned int code)
{
    SendKey(DIET_KEYPRESS, code);
}

void kvlibrc_KeyUp(int, int, unsigned int code)
{
    SendKey(DIET_KEYRELEASE, code);
}

void kvlibrc_RequestActivity(unsigned int activity, int startStop, int)
{
    for (const Activity &a : kActivities) {
        if (a.number == activity) {
            SendActivityKey(a.symbol, a.prefix, startStop);
            return;
        }
    }
}

}  // extern "C"
