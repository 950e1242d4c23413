// The key remote against the in-process simulator over loopback: named keys,
// multi-tap text and the key-injection layer.
#include "key_events.h"

#include <kestrel.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using keytest::Expected;
using keytest::ExpectEvents;
using keytest::PressRelease;
using keytest::Sim;

namespace {

// Holds what one call wrote to stdout and stderr. Tests compare whole strings, so "" means the
// call printed nothing on that stream.
struct Output {
    std::string out, err;
};

// Runs f with stdout and stderr captured.
Output Captured(const std::function<void()> &f)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Any EXPECT that fails inside f prints its message to stdout during the capture, so the
    // message lands in out and the output check fails as well.
    f();
    Output o;
    // Each GetCaptured call ends the capture its Capture call began. gtest allows only one
    // capturer per stream at a time, so Captured calls can follow one another but must not nest.
    o.err = ::testing::internal::GetCapturedStderr();
    o.out = ::testing::internal::GetCapturedStdout();
    return o;
}

// Fixture for every test here. Each test starts with no connection open and with the script and
// event record cleared. Connection counts are taken relative to opened_before_ because the
// simulator's counter keeps running across tests in the process.
class KeyRemote : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An ASSERT in SetUp stops the test when an earlier test left a connection open, so its
        // traffic cannot mix into this test's events and counts.
        ASSERT_TRUE(keytest::AllConnectionsClosed());
        // The refusal tests change the send result with set_send_event_result and never restore it
        // themselves, so the script is reset here and again in TearDown.
        Sim().reset_script();
        Sim().clear_records();
        // The baseline is taken after the record is cleared, so ConnectionsOpened counts only
        // openings made by this test.
        opened_before_ = Sim().connections_opened();
    }
    void TearDown() override
    {
        // Closes any interface a test opened with kvlibrc_Init.
        // CallsWhileClosedSendAndPrintNothing shows that Exit with nothing open still returns
        // DFB_OK, so every test can end with it.
        kvlibrc_Exit();
        Sim().reset_script();
    }

    // Subtracts the baseline from the running count. For example, 9 before and 11 now gives 2.
    size_t ConnectionsOpened() const { return Sim().connections_opened() - opened_before_; }

    // The events grouped by the connection they came over, in order.
    static std::vector<std::vector<tvsim::KeyEvent>> ByConnection(const std::vector<tvsim::KeyEvent> &events)
    {
        // Groups follow runs of consecutive events. Events on A, A, B, A give three groups, not
        // two. A connection that carried no events forms no group, so the group count can be lower
        // than ConnectionsOpened.
        std::vector<std::vector<tvsim::KeyEvent>> groups;
        for (const auto &e : events) {
            // groups.back() is never empty here, because each new group gets e pushed right after
            // it is made, so back().back() is always valid.
            if (groups.empty() || groups.back().back().connection != e.connection)
                groups.emplace_back();
            groups.back().push_back(e);
        }
        return groups;
    }

    size_t opened_before_ = 0;
};

// Test names: the case's index and the letters and digits of its name.
std::string CaseName(size_t index, const std::string &name)
{
    // Builds names of the form "<index>_<letters and digits>", because gtest names allow only
    // those characters and underscores. CaseName(18, "Subt.") gives "18_Subt". An empty name gives
    // just "18".
    std::string out = std::to_string(index);
    // A name made only of dropped characters still gets the underscore: CaseName(10, ".") gives
    // "10_". The index keeps such names unique.
    if (!name.empty())
        out += '_';
    for (char ch : name)
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
            out += ch;
    return out;
}

template <typename Case>
std::string NamedCase(const ::testing::TestParamInfo<Case> &info)
{
    return CaseName(info.index, info.param.name);
}

// Used for parameters that have no name field, such as char and RequestCase.
template <typename Case>
std::string IndexedCase(const ::testing::TestParamInfo<Case> &info)
{
    return std::to_string(info.index);
}

// ---- named keys ----------------------------------------------------------

struct LookupCase {
    // name is passed to Send_cmd as is. code and symbol are what the simulator must record for
    // both the press and the release.
    const char *name;
    uint32_t code;
    uint32_t symbol;
};

class NameLookup : public KeyRemote, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(NameLookup, PressesTheKeyOfTheFirstMatchingRow)
{
    const LookupCase &c = GetParam();
    Output o;
    // Starts as DFB_FAILURE, so a lambda that never assigned it fails the check instead of passing
    // by accident.
    DFBResult result = DFB_FAILURE;
    // A count of 0 still yields one press and release. The count-plus-one rule is checked in
    // CountPlusOnePressesOverOneConnectionClosedAfterwards.
    o = Captured([&] { result = Send_cmd(c.name, 0); });
    EXPECT_EQ(result, DFB_OK);
    ExpectEvents(Sim().events(), PressRelease(c.code, c.symbol));
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

// Among the prefix cases, the earliest matching row wins. "B" gives Blue's key and "Ba" gives
// Back's, so Blue's row comes before Back's. "S" gives Standby, so Standby comes before Subt. and
// Source. Names that no row starts with, including longer forms like "Reds" and the activity-like
// "HK_REMOTEAPP_START_NOW", fall back to the digit key 0.
INSTANTIATE_TEST_SUITE_P(
    Names, NameLookup,
    ::testing::Values(
        // exact names
        LookupCase{"Red", 109, 0xF042}, LookupCase{"Green", 110, 0xF043}, LookupCase{"Yellow", 111, 0xF044},
        LookupCase{"Blue", 112, 0xF045}, LookupCase{"Standby", 12, 0xF00F}, LookupCase{"Back", 10, 0xF05B},
        LookupCase{"Home", 84, 0xF012}, LookupCase{"Options", 219, 0xF51F}, LookupCase{"Up", 88, 0xF002},
        LookupCase{"Mute", 13, 0xF04E}, LookupCase{"Left", 90, 0xF000}, LookupCase{"OK", 92, 0xF00B},
        LookupCase{"Right", 91, 0xF001}, LookupCase{"VolUp", 16, 0xF04C}, LookupCase{"Down", 89, 0xF003},
        LookupCase{"PgUp", 32, 0xF046}, LookupCase{"VolDn", 17, 0xF04D}, LookupCase{"PgDn", 33, 0xF047},
        LookupCase{"Subt.", 75, 0xF51F}, LookupCase{"Source", 56, 0xF05C}, LookupCase{"EPG", 204, 0xF01B},
        LookupCase{"Glow", 143, 0xF521}, LookupCase{"Info", 15, 0xF014}, LookupCase{"0", 0, 0x30},
        LookupCase{"5", 5, 0x35}, LookupCase{"9", 9, 0x39},
        // letter case ignored
        LookupCase{"mute", 13, 0xF04E}, LookupCase{"Ok", 92, 0xF00B}, LookupCase{"VOLDN", 17, 0xF04D},
        LookupCase{"epg", 204, 0xF01B},
        // a prefix takes the first row that begins with it
        LookupCase{"Vol", 16, 0xF04C}, LookupCase{"S", 12, 0xF00F}, LookupCase{"P", 32, 0xF046},
        LookupCase{"B", 112, 0xF045}, LookupCase{"Ba", 10, 0xF05B}, LookupCase{"So", 56, 0xF05C},
        LookupCase{"sub", 75, 0xF51F}, LookupCase{"pgd", 33, 0xF047},
        // the empty name matches row 0
        LookupCase{"", 109, 0xF042},
        // no row begins with it: the digit key 0
        LookupCase{"Reds", 0, 0x30}, LookupCase{"VolUpX", 0, 0x30}, LookupCase{"Channel", 0, 0x30},
        LookupCase{"HK_REMOTEAPP_START_NOW", 0, 0x30}, LookupCase{"10", 0, 0x30}),
    NamedCase<LookupCase>);

TEST_F(KeyRemote, CountPlusOnePressesOverOneConnectionClosedAfterwards)
{
    // A count of 4 gives five press and release pairs, which is count plus one. The mixed-case
    // "VolUP" matches the VolUp row.
    EXPECT_EQ(Send_cmd("VolUP", 4), DFB_OK);
    std::vector<Expected> want;
    for (int i = 0; i < 5; ++i)
        for (const Expected &e : PressRelease(16, 0xF04C))
            want.push_back(e);
    const auto events = Sim().events();
    ExpectEvents(events, want);
    // All ten events arrive over one connection, so the repeated presses reuse it instead of
    // reopening.
    EXPECT_EQ(ByConnection(events).size(), 1u);
    EXPECT_EQ(ConnectionsOpened(), 1u);
    EXPECT_TRUE(keytest::AllConnectionsClosed());
}

TEST_F(KeyRemote, NegativeCountOpensAndClosesButSendsNothing)
{
    // Each negative count still opens and closes a connection but sends nothing. Two calls give
    // two openings and an empty record.
    for (int count : {-1, -7}) {
        EXPECT_EQ(Send_cmd("VolUp", count), DFB_OK);
    }
    EXPECT_TRUE(Sim().events().empty());
    EXPECT_EQ(ConnectionsOpened(), 2u);
    EXPECT_TRUE(keytest::AllConnectionsClosed());
}

// ---- activities ------------------------------------------------------------

struct ActivityCase {
    // name is passed to Send_cmd. key_code and symbol are the single event the simulator must
    // record for it.
    const char *name;
    uint32_t key_code;
    uint32_t symbol;
};

class ActivityName : public KeyRemote, public ::testing::WithParamInterface<ActivityCase> {};

TEST_P(ActivityName, SendsOneActivityEventWhateverTheCount)
{
    const ActivityCase &c = GetParam();
    // The count of 4 does not repeat an activity: exactly one event is sent.
    Output o = Captured([&] { EXPECT_EQ(Send_cmd(c.name, 4), DFB_OK); });
    // Only a kind-1 event is expected, with no kind-2 event after it as PressRelease would add.
    ExpectEvents(Sim().events(), {{1, c.key_code, c.symbol}});
    // After each activity is sent, one line with its send result is printed.
    // RefusedActivityEventPrintsItsResult shows a non-zero result.
    EXPECT_EQ(o.out, "ReturnKey retval = 0\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(ConnectionsOpened(), 1u);
}

// "HK_" alone gets the first activity's code and symbol, as the empty name does in NameLookup. The
// lower-case name is matched like the upper-case one.
INSTANTIATE_TEST_SUITE_P(
    Names, ActivityName,
    ::testing::Values(ActivityCase{"HK_HOMESCREEN_START", 0x20000001, 0xF524},
                      ActivityCase{"HK_HOMESCREEN_STOP", 0x20000002, 0xF524},
                      ActivityCase{"HK_WATCHTV_START", 0x23000001, 0xF030},
                      ActivityCase{"HK_WATCHTV_STOP", 0x23000002, 0xF030},
                      ActivityCase{"HK_CB_USB_START", 0x20000001, 0xF514},
                      ActivityCase{"HK_CB_USB_STOP", 0x20000002, 0xF514},
                      ActivityCase{"HK_CB_DLNA_START", 0x21000001, 0xF514},
                      ActivityCase{"HK_CB_DLNA_STOP", 0x21000002, 0xF514},
                      ActivityCase{"HK_ORIEL_START", 0x20000001, 0xF513},
                      ActivityCase{"HK_ORIEL_STOP", 0x20000002, 0xF513},
                      ActivityCase{"HK_DFU_START", 0x20000001, 0xF531},
                      ActivityCase{"HK_DFU_STOP", 0x20000002, 0xF531},
                      ActivityCase{"HK_TELETEXT_START", 0x20000001, 0xF511},
                      ActivityCase{"HK_TELETEXT_STOP", 0x20000002, 0xF511},
                      ActivityCase{"HK_REMOTEAPP_START", 0x20000001, 0xF561},
                      ActivityCase{"HK_REMOTEAPP_STOP", 0x20000002, 0xF561},
                      ActivityCase{"HK_", 0x20000001, 0xF524},
                      ActivityCase{"hk_watchtv_stop", 0x23000002, 0xF030}),
    NamedCase<ActivityCase>);

TEST_F(KeyRemote, NegativeCountStillRequestsTheActivity)
{
    // Unlike a named key, a negative count does not suppress the activity: one event is still sent
    // and its result printed.
    Output o = Captured([] { Send_cmd("HK_DFU_STOP", -1); });
    ExpectEvents(Sim().events(), {{1, 0x20000002, 0xF531}});
    EXPECT_EQ(o.out, "ReturnKey retval = 0\n");
}

TEST_F(KeyRemote, TvShortcutUsesTwoConnections)
{
    Output o = Captured([] {
        EXPECT_EQ(Send_cmd("HK_WATCHTV_START", 0), DFB_OK);
        EXPECT_EQ(Send_cmd("HK_ORIEL_STOP", 0), DFB_OK);
    });
    const auto events = Sim().events();
    ExpectEvents(events, {{1, 0x23000001, 0xF030}, {1, 0x20000002, 0xF513}});
    // Each Send_cmd opens and closes its own connection, so the two activities arrive in two
    // groups and two openings.
    EXPECT_EQ(ByConnection(events).size(), 2u);
    EXPECT_EQ(ConnectionsOpened(), 2u);
    EXPECT_EQ(o.out, "ReturnKey retval = 0\nReturnKey retval = 0\n");
    EXPECT_TRUE(keytest::AllConnectionsClosed());
}

// ---- multi-tap text ----------------------------------------------------------

struct TapCase {
    // c is the character typed. digit is the number key it maps to, and presses is how many times
    // that key is pressed.
    char c;
    uint32_t digit;
    int presses;
};

// Expected events for one typed character: presses pairs of the digit key with symbol '0' plus the
// digit, then one pair of key 88, the "Up" row, to end the character. Taps(2, 2) gives two pairs
// of key 2 and one Up pair, six events in all.
std::vector<Expected> Taps(uint32_t digit, int presses)
{
    std::vector<Expected> want;
    for (int i = 0; i < presses; ++i)
        for (const Expected &e : PressRelease(digit, 0x30 + digit))
            want.push_back(e);
    for (const Expected &e : PressRelease(88, 0xF002))
        want.push_back(e);
    return want;
}

class MultiTap : public KeyRemote, public ::testing::WithParamInterface<TapCase> {};

TEST_P(MultiTap, PressesTheDigitKeyThenUp)
{
    const TapCase &c = GetParam();
    // A one-character C string, so Send_str types exactly c.
    const char text[2] = {c.c, '\0'};
    EXPECT_EQ(Send_str(text), DFB_OK);
    ExpectEvents(Sim().events(), Taps(c.digit, c.presses));
    EXPECT_EQ(ConnectionsOpened(), 1u);
}

// The same key gives upper and lower case with different press counts. 'a' is one press of 2 and
// 'A' is five; 's' is four presses of 7 and 'S' is nine. Punctuation uses keys 0 to 6, with up to
// 11 presses for '>'.
INSTANTIATE_TEST_SUITE_P(
    Characters, MultiTap,
    ::testing::Values(TapCase{'a', 2, 1}, TapCase{'A', 2, 5}, TapCase{'0', 0, 4}, TapCase{' ', 1, 1},
                      TapCase{'Z', 9, 9}, TapCase{'9', 9, 5}, TapCase{'w', 9, 1}, TapCase{'s', 7, 4},
                      TapCase{'S', 7, 9}, TapCase{'.', 0, 1}, TapCase{'?', 0, 5}, TapCase{'>', 0, 11},
                      TapCase{'&', 1, 10}, TapCase{'"', 2, 8}, TapCase{'#', 3, 8}, TapCase{']', 4, 9},
                      TapCase{'{', 5, 8}, TapCase{'|', 6, 8}, TapCase{'8', 8, 4}, TapCase{'V', 8, 7}),
    [](const ::testing::TestParamInfo<TapCase> &info) { return CaseName(info.index, std::string(1, info.param.c)); });

class UnmappedCharacter : public KeyRemote, public ::testing::WithParamInterface<char> {};

TEST_P(UnmappedCharacter, OpensAndClosesAConnectionButPressesNothing)
{
    const char text[2] = {GetParam(), '\0'};
    Output o = Captured([&] { EXPECT_EQ(Send_str(text), DFB_OK); });
    // A character with no mapping still costs one connection, opened and closed, but sends and
    // prints nothing.
    EXPECT_TRUE(Sim().events().empty());
    EXPECT_EQ(ConnectionsOpened(), 1u);
    EXPECT_TRUE(keytest::AllConnectionsClosed());
    EXPECT_EQ(o.out, "");
}

// The last two values are bytes above 0x7F. They are negative where char is signed, so lookups
// with negative chars are covered too.
INSTANTIATE_TEST_SUITE_P(Characters, UnmappedCharacter,
                         ::testing::Values('$', '%', '\'', '\\', '^', '`', '~', '\t', '\n', '\x7f',
                                           static_cast<char>(0x80), static_cast<char>(0xE9)),
                         IndexedCase<char>);

TEST_F(KeyRemote, TextTypesOneConnectionPerCharacter)
{
    // For "ab~1": 'a' is Taps(2,1), 'b' is Taps(2,2), '~' is unmapped and '1' is Taps(1,4). That
    // is four connections, three of which carry events.
    EXPECT_EQ(Send_str("ab~1"), DFB_OK);
    const auto events = Sim().events();
    std::vector<Expected> want = Taps(2, 1);
    for (const auto &part : {Taps(2, 2), Taps(1, 4)})
        want.insert(want.end(), part.begin(), part.end());
    ExpectEvents(events, want);
    // "~" presses nothing, so its connection carries no events.
    EXPECT_EQ(ByConnection(events).size(), 3u);
    EXPECT_EQ(ConnectionsOpened(), 4u);
    EXPECT_TRUE(keytest::AllConnectionsClosed());
}

TEST_F(KeyRemote, EmptyTextOpensNoConnection)
{
    // Unlike an unmapped character, empty text opens no connection at all.
    EXPECT_EQ(Send_str(""), DFB_OK);
    EXPECT_EQ(ConnectionsOpened(), 0u);
    EXPECT_TRUE(Sim().events().empty());
}

// ---- refusals ----------------------------------------------------------------

TEST_F(KeyRemote, RefusedKeyEventsAreReportedOnTheConsole)
{
    // Every SendEvent from here on answers DFB_ACCESSDENIED until TearDown resets the script.
    Sim().set_send_event_result(DFB_ACCESSDENIED);
    DFBResult result = DFB_FAILURE;
    Output o = Captured([&] { result = Send_cmd("VolUp", 0); });
    EXPECT_EQ(result, DFB_OK);  // the refusal is not returned
    // The release is still sent after the press is refused, so both events are recorded.
    ExpectEvents(Sim().events(), PressRelease(16, 0xF04C));
    // Each refused event prints one "Fail!!" with no newline, so two of them run together. stderr
    // gets one DirectFBError line per event.
    EXPECT_EQ(o.out, "Fail!! err!=DFB_OK"
                     "Fail!! err!=DFB_OK");
    EXPECT_EQ(o.err, "(#) DirectFBError [divine->SendEvent (divine, &event)]: Access denied!\n"
                     "(#) DirectFBError [divine->SendEvent (divine, &event)]: Access denied!\n");
}

TEST_F(KeyRemote, RefusedActivityEventPrintsItsResult)
{
    Sim().set_send_event_result(DFB_ACCESSDENIED);
    Output o = Captured([] { EXPECT_EQ(Send_cmd("HK_TELETEXT_START", 0), DFB_OK); });
    ExpectEvents(Sim().events(), {{1, 0x20000001, 0xF511}});
    // A refused activity prints its send result in the ReturnKey line instead of the Fail and
    // DirectFBError lines.
    EXPECT_EQ(o.out, "ReturnKey retval = 7\n");
    EXPECT_EQ(o.err, "");
}

TEST_F(KeyRemote, RefusedTypedCharacterReportsEveryPress)
{
    Sim().set_send_event_result(DFB_FAILURE);
    Output o = Captured([] { EXPECT_EQ(Send_str("b"), DFB_OK); });
    EXPECT_EQ(Sim().events().size(), 6u);  // two presses of 2, one of "Up", each with its release
    std::string fails, lines;
    // Six refused events give six Fail markers on stdout and six General failure lines on stderr,
    // in the same order.
    for (int i = 0; i < 6; ++i) {
        fails += "Fail!! err!=DFB_OK";
        lines += "(#) DirectFBError [divine->SendEvent (divine, &event)]: General failure!\n";
    }
    EXPECT_EQ(o.out, fails);
    EXPECT_EQ(o.err, lines);
}

// ---- the key-injection layer called directly ------------------------------------

class KeyInjection : public KeyRemote {
protected:
    void SetUp() override
    {
        // The base SetUp runs first, so the no-open-connection check happens before this test
        // opens its interface. The base TearDown's kvlibrc_Exit closes it.
        KeyRemote::SetUp();
        ASSERT_EQ(kvlibrc_Init(nullptr, nullptr), DFB_OK);
    }
};

struct KeyCase {
    // code is passed to KeyDown and KeyUp. symbol is what the simulator must record for it.
    unsigned int code;
    uint32_t symbol;
};

class KeyCode : public KeyInjection, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyCode, DownAndUpCarryTheTranslatedSymbol)
{
    const KeyCase &c = GetParam();
    Output o = Captured([&] {
        kvlibrc_KeyDown(3, 0, c.code);
        kvlibrc_KeyUp(3, 0, c.code);
    });
    // Down and up each give one event with the translated symbol.
    ExpectEvents(Sim().events(), PressRelease(c.code, c.symbol));
    EXPECT_EQ(o.out, "");
}

// Several codes share a symbol: 11, 75, 219 and 255 all give 0xF51F, and 144 to 146 give 0xF521.
// Codes 0 to 9 give '0' plus the code, so 7 gives 0x37.
INSTANTIATE_TEST_SUITE_P(
    Rc6, KeyCode,
    ::testing::Values(KeyCase{0, 0x30}, KeyCase{7, 0x37}, KeyCase{9, 0x39}, KeyCase{11, 0xF51F},
                      KeyCase{16, 0xF04C}, KeyCase{30, 0xF046}, KeyCase{31, 0xF047}, KeyCase{40, 0xF05A},
                      KeyCase{43, 0xF059}, KeyCase{44, 0xF050}, KeyCase{49, 0xF052}, KeyCase{54, 0xF052},
                      KeyCase{55, 0xF056}, KeyCase{60, 0xF032}, KeyCase{61, 0xF010}, KeyCase{63, 0xF030},
                      KeyCase{64, 0xF011}, KeyCase{70, 0xF020}, KeyCase{75, 0xF51F}, KeyCase{93, 0xF023},
                      KeyCase{117, 0xF020}, KeyCase{144, 0xF521}, KeyCase{145, 0xF521},
                      KeyCase{146, 0xF521}, KeyCase{159, 0xF030}, KeyCase{190, 0xF513},
                      KeyCase{193, 0xF050}, KeyCase{217, 0x2E}, KeyCase{219, 0xF51F}, KeyCase{245, 0xF022},
                      KeyCase{255, 0xF51F}),
    [](const ::testing::TestParamInfo<KeyCase> &info) { return "code" + std::to_string(info.param.code); });

TEST_F(KeyInjection, CodesAbove255SendAndPrintNothing)
{
    Output o = Captured([] {
        // Every code from 256 up to the largest unsigned value is dropped with no event, no output
        // and no error line.
        for (unsigned int code : {256u, 4097u, 0x03000010u, 0xFFFFFFFFu}) {
            kvlibrc_KeyDown(3, 0, code);
            kvlibrc_KeyUp(3, 0, code);
        }
    });
    EXPECT_TRUE(Sim().events().empty());
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

struct RequestCase {
    // activity and start_stop are passed to kvlibrc_RequestActivity. key_code and symbol are the
    // one event expected for them.
    unsigned int activity;
    int start_stop;
    uint32_t key_code;
    uint32_t symbol;
};

class ActivityRequest : public KeyInjection, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(ActivityRequest, SendsOneKeyPressWithTheActivityCode)
{
    const RequestCase &c = GetParam();
    Output o = Captured([&] { kvlibrc_RequestActivity(c.activity, c.start_stop, 0); });
    ExpectEvents(Sim().events(), {{1, c.key_code, c.symbol}});
    EXPECT_EQ(o.out, "ReturnKey retval = 0\n");
}

// In the low-16-bit cases, 0x12345 keeps 0x2345, giving 0x20002345. 0x7FFF0002 keeps 0x0002, and
// -1 keeps 0xFFFF. The high part of each key code and the symbol come from the activity: activity
// 4 gives 0x23000000 with 0xF030.
INSTANTIATE_TEST_SUITE_P(
    Table, ActivityRequest,
    ::testing::Values(RequestCase{4, 1, 0x23000001, 0xF030}, RequestCase{3, 2, 0x21000002, 0xF514},
                      RequestCase{2, 2, 0x20000002, 0xF514}, RequestCase{9, 1, 0x20000001, 0xF531},
                      // only the low 16 bits of the value reach the key code
                      RequestCase{0, 0x12345, 0x20002345, 0xF524}, RequestCase{4, 0x7FFF0002, 0x23000002, 0xF030},
                      RequestCase{1, -1, 0x2000FFFF, 0xF513}, RequestCase{17, 0, 0x20000000, 0xF561}),
    IndexedCase<RequestCase>);

TEST_F(KeyInjection, ActivitiesWithoutARowSendAndPrintNothing)
{
    Output o = Captured([] {
        // Activities with no row send no event and do not even print the ReturnKey line.
        for (unsigned int activity : {5u, 8u, 11u, 16u, 18u, 4097u, 0xFFFFFFFFu})
            kvlibrc_RequestActivity(activity, 1, 0);
    });
    EXPECT_TRUE(Sim().events().empty());
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

TEST_F(KeyRemote, CallsWhileClosedSendAndPrintNothing)
{
    Output o = Captured([] {
        // Exit before any Init returns DFB_OK. The key and activity calls that follow open no
        // connection of their own, so they send and print nothing.
        EXPECT_EQ(kvlibrc_Exit(), DFB_OK);
        kvlibrc_KeyDown(3, 0, 16);
        kvlibrc_KeyUp(3, 0, 16);
        kvlibrc_RequestActivity(4, 1, 0);
        EXPECT_EQ(kvlibrc_Exit(), DFB_OK);
    });
    EXPECT_TRUE(Sim().events().empty());
    EXPECT_EQ(ConnectionsOpened(), 0u);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "");
}

TEST_F(KeyRemote, ExitClosesTheConnection)
{
    // One Init opens exactly one connection and Exit closes it. The second Exit, with nothing
    // open, is still accepted.
    ASSERT_EQ(kvlibrc_Init(nullptr, nullptr), DFB_OK);
    EXPECT_EQ(ConnectionsOpened(), 1u);
    EXPECT_EQ(kvlibrc_Exit(), DFB_OK);
    EXPECT_TRUE(keytest::AllConnectionsClosed());
    EXPECT_EQ(kvlibrc_Exit(), DFB_OK);
}

}  // namespace

int main(int argc, char **argv)
{
    // All tests depend on Sim(), so they run through keytest::RunWithSimulator instead of gtest's
    // default main.
    return keytest::RunWithSimulator(argc, argv);
}
