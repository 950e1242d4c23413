// Result code descriptions and the exact lines the log printers write.
#include <config.h>
#include <direct.h>
#include <log.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Copies the raw bits into a DirectResult, so values with no named result, such as 2048 or
// 0xFFFFFFFF, can be passed.
DirectResult code(unsigned v) {
    DirectResult r;
    std::memcpy(&r, &v, sizeof r);
    return r;
}

struct Description {
    unsigned code;
    const char *text;
};

// The rows test both edges of each range: 0 to 35 have their own texts, 36 to 2047 one shared
// text, 2048 to 0x891A0FFF another, 0x891A1000 to 0x891A17FF their own texts with a fallback, and
// 0x891A1800 the type text again.
const Description kDescriptions[] = {
    {0, "OK"},
    {1, "General failure!"},
    {2, "Initialization error!"},
    {3, "Internal bug!"},
    {4, "Interface was released!"},
    {5, "Not supported!"},
    {6, "Not implemented!"},
    {7, "Access denied!"},
    {8, "Invalid area present!"},
    {9, "Invalid argument!"},
    {10, "Out of memory!"},
    {11, "Out of shared memory!"},
    {12, "Resource is locked!"},
    {13, "Buffer is empty!"},
    {14, "File not found!"},
    {15, "General I/O error!"},
    {16, "Resource is busy!"},
    {17, "No (suitable) implementation found!"},
    {18, "Operation timed out!"},
    {19, "'thiz' argument is NULL!"},
    {20, "Requested ID not found!"},
    {21, "Resource was destroyed!"},
    {22, "Fusion IPC error detected!"},
    {23, "Buffer is too large!"},
    {24, "Operation has been interrupted!"},
    {25, "No context available!"},
    {26, "Resource temporarily unavailable!"},
    {27, "Limit has been exceeded!"},
    {28, "No such (remote) method!"},
    {29, "No such (remote) instance!"},
    {30, "Appropriate item not found!"},
    {31, "Some versions didn't match!"},
    {32, "End of file!"},
    {33, "Object is suspended!"},
    {34, "Operation incomplete!"},
    {35, "No core (loaded)!"},
    {36, "UNKNOWN RESULT CODE!"},
    {1000, "UNKNOWN RESULT CODE!"},
    {2047, "UNKNOWN RESULT CODE!"},
    {2048, "UNKNOWN RESULT CODE TYPE!"},
    {0xFFFFFFFFu, "UNKNOWN RESULT CODE TYPE!"},
    {0x891A0FFFu, "UNKNOWN RESULT CODE TYPE!"},
    {0x891A1000u, "UKNOWN DIRECTFB RESULT!"},
    {0x891A1001u, "Out of video memory!"},
    {0x891A1002u, "No font has been set!"},
    {0x891A1003u, "No image has been set!"},
    {0x891A1004u, "UKNOWN DIRECTFB RESULT!"},
    {0x891A17FFu, "UKNOWN DIRECTFB RESULT!"},
    {0x891A1800u, "UNKNOWN RESULT CODE TYPE!"},
};

// Both lookup functions must give the same text for every row; DFB_NOSYSTEMMEMORY must give the
// same text as code 10.
TEST(ResultStrings, EveryRange) {
    for (const Description &d : kDescriptions) {
        EXPECT_STREQ(DirectResultString(code(d.code)), d.text) << "code " << d.code;
        EXPECT_STREQ(DirectFBErrorString(code(d.code)), d.text) << "code " << d.code;
    }
    EXPECT_STREQ(DirectFBErrorString(DFB_NOVIDEOMEMORY), "Out of video memory!");
    EXPECT_STREQ(DirectFBErrorString(DFB_NOSYSTEMMEMORY), "Out of memory!");
}

class Printers : public ::testing::Test {
protected:
    // Reset on both sides so a quiet mask or log set by one test cannot reach the next.
    void SetUp() override { tvlink::config_reset_for_tests(); }
    void TearDown() override { tvlink::config_reset_for_tests(); }
    // quiet is a bit mask of message types to suppress; each row sets its own mask before
    // printing.
    void quiet(unsigned bits) { direct_config->quiet = static_cast<DirectMessageType>(bits); }
};

TEST_F(Printers, Formats) {
    struct Row {
        const char *name;
        unsigned quiet;
        void (*print)();
        const char *expected;
    };
    // DirectFBError ignores quiet and returns its result argument; derror and error follow only
    // DMT_ERROR, info only DMT_INFO, warning only DMT_WARNING. Without a line end, derror puts the
    // arrow line right after the text.
    const Row rows[] = {
        {"DirectFBError with text", 0,
         [] { EXPECT_EQ(DirectFBError("divine->SendEvent (divine, &event)", DR_DESTROYED), DR_DESTROYED); },
         "(#) DirectFBError [divine->SendEvent (divine, &event)]: Resource was destroyed!\n"},
        {"DirectFBError without text", 0, [] { EXPECT_EQ(DirectFBError(nullptr, DR_OK), DR_OK); },
         "(#) DirectFBError: OK\n"},
        {"DirectFBError is never silenced", DMT_ALL, [] { DirectFBError("x", DR_ACCESSDENIED); },
         "(#) DirectFBError [x]: Access denied!\n"},
        {"derror", 0,
         [] { direct_messages_derror(DR_DESTROYED, "[kvApi-client] IFusionDale::EnterComa('%s') failed!\n", "IPC_kvApi"); },
         "(!) [kvApi-client] IFusionDale::EnterComa('IPC_kvApi') failed!\n    --> Resource was destroyed!\n"},
        {"derror without a line end in the text", 0,
         [] { direct_messages_derror(code(0x891A1001u), "IComa::GetLocal failed for %d bytes)", 12); },
         "(!) IComa::GetLocal failed for 12 bytes)    --> Out of video memory!\n"},
        {"derror silenced by the error bit", DMT_ERROR, [] { direct_messages_derror(DR_IO, "gone\n"); }, ""},
        {"derror not silenced by other bits", DMT_ALL & ~DMT_ERROR, [] { direct_messages_derror(DR_IO, "kept\n"); },
         "(!) kept\n    --> General I/O error!\n"},
        {"error", 0, [] { direct_messages_error("Voodoo/Play: %s!\n", "Did not find any other player"); },
         "(!) Voodoo/Play: Did not find any other player!\n"},
        {"error silenced by the error bit", DMT_ERROR, [] { direct_messages_error("gone\n"); }, ""},
        {"info", 0, [] { tvlink::log_info("note %d\n", 1); }, "(*) note 1\n"},
        {"info silenced by the info bit", DMT_INFO, [] { tvlink::log_info("gone\n"); }, ""},
        {"info not silenced by the error bit", DMT_ERROR, [] { tvlink::log_info("kept\n"); }, "(*) kept\n"},
        {"warning", 0,
         [] { tvlink::log_warning("connection.cpp", "send", 397, "Message size %u exceeds %u!", 70000u, 65536u); },
         " (!!!)  *** WARNING [Message size 70000 exceeds 65536!] *** [connection.cpp:397 in send()]\n"},
        {"warning silenced by the warning bit", DMT_WARNING, [] { tvlink::log_warning("f.cpp", "g", 1, "gone"); },
         ""},
        {"warning not silenced by the error bit", DMT_ERROR, [] { tvlink::log_warning("f.cpp", "g", 1, "kept"); },
         " (!!!)  *** WARNING [kept] *** [f.cpp:1 in g()]\n"},
    };
    // Each row captures stderr separately, so the row name in a failure points at the one printer
    // that differed.
    for (const Row &row : rows) {
        quiet(row.quiet);
        testing::internal::CaptureStderr();
        row.print();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), row.expected) << row.name;
    }
}

TEST_F(Printers, LongTextsAreBounded) {
    const std::string big(5000, 'x');
    testing::internal::CaptureStderr();
    // The 5000-character text fills the buffer, so the whole output is cut to kLogBufferSize - 1
    // bytes and loses its result text and line end.
    DirectFBError(big.c_str(), DR_IO);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.size(), tvlink::kLogBufferSize - 1);
    // rfind from position 0 only checks that the output starts with this prefix.
    EXPECT_EQ(out.rfind("(#) DirectFBError [xxx", 0), 0u);

    testing::internal::CaptureStderr();
    // Unlike DirectFBError, derror cuts only the formatted text, then still appends the
    // description line.
    direct_messages_derror(DR_IO, "%s", big.c_str());
    out = testing::internal::GetCapturedStderr();
    // The text is cut to the buffer; the description and line end stay.
    EXPECT_EQ(out, "(!) " + std::string(tvlink::kLogBufferSize - 1, 'x') + "    --> General I/O error!\n");
}

}  // namespace
