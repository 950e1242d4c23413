// libheron: the line msg writes for each message.
#include "heron.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// msg's return value and everything it wrote to standard output.
struct Result {
    int ret;
    std::string out;
};

// Runs msg with standard output sent to a temporary file and returns what it wrote.
Result run_msg(const char *text, const char *folder, int style) {
    // Flushed first so output buffered before the redirect does not land in the temporary file.
    std::fflush(stdout);
    FILE *tmp = std::tmpfile();
    EXPECT_NE(tmp, nullptr);
    // The real standard output is kept in saved and put back after msg returns.
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    const int ret = msg(text, folder, style);
    // Pushes msg's buffered output into the file before the descriptor is restored.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    std::string out;
    // Back to the start so the loop below reads all msg wrote.
    std::rewind(tmp);
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0)
        out.append(buf, n);
    std::fclose(tmp);
    return {ret, out};
}

struct Case {
    const char *name;
    const char *text;
    const char *folder;
    int style;
    const char *line;
};

// Styles 0 to 2 are named and any other value prints as "unknown style N". Control bytes and
// backslashes in the text or the folder are written as escapes, and bytes from 0x80 up are kept as
// they are.
const Case kCases[] = {
    {"normal", "hello", "/home/u/.corvid/fonts", 0, "heron: normal (fonts: /home/u/.corvid/fonts): hello\n"},
    {"comics", "Hi there", "/f", 1, "heron: comics (fonts: /f): Hi there\n"},
    {"horror", "boo", "/f", 2, "heron: horror (fonts: /f): boo\n"},
    {"style_above_range", "x", "/f", 3, "heron: unknown style 3 (fonts: /f): x\n"},
    {"negative_style", "x", "/f", -1, "heron: unknown style -1 (fonts: /f): x\n"},
    {"empty_text", "", "/f", 0, "heron: normal (fonts: /f): \n"},
    {"line_breaks_escaped", "a\nb\rc\td", "/f", 0, "heron: normal (fonts: /f): a\\nb\\rc\\td\n"},
    {"terminal_escape_escaped", "\x1b[2Jx\x7f", "/f", 0, "heron: normal (fonts: /f): \\x1b[2Jx\\x7f\n"},
    {"backslash_escaped", "a\\n", "/f\\g", 0, "heron: normal (fonts: /f\\\\g): a\\\\n\n"},
    {"folder_escaped", "t", "/f\nx", 1, "heron: comics (fonts: /f\\nx): t\n"},
    {"high_bytes_kept", "caf\xe9", "/f", 0, "heron: normal (fonts: /f): caf\xe9\n"},
};

class MsgLine : public testing::TestWithParam<Case> {};

TEST_P(MsgLine, WritesOneLineAndReturnsZero) {
    const Case &c = GetParam();
    const Result r = run_msg(c.text, c.folder, c.style);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, c.line);
}

// Each instance is named after its case, e.g. Heron/MsgLine.comics.
INSTANTIATE_TEST_SUITE_P(Heron, MsgLine, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// A null text or a null folder makes msg return -1 and write nothing.
TEST(Heron, NullTextsWriteNothing) {
    Result r = run_msg(nullptr, "/f", 0);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.out, "");
    r = run_msg("t", nullptr, 0);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.out, "");
}

}  // namespace
