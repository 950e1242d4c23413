// Test program entry: one QApplication and one simulator for the process.
#include "panel_support.h"

#include <heron.h>

#include <QApplication>
#include <QString>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace paneltest {

namespace {
std::unique_ptr<tvsim::Simulator> g_sim;
}

tvsim::Simulator &sim() { return *g_sim; }

std::vector<MsgCall> &msg_calls() {
    static std::vector<MsgCall> calls;
    return calls;
}

}  // namespace paneltest

// Stands in for libheron: records each call.
extern "C" int msg(const char *text, const char *fontFolder, int style) {
    paneltest::msg_calls().push_back({text, fontFolder, style});
    return 0;
}

namespace {

// The offscreen platform warns about every window operation it lacks; keep
// the test output to what matters.
QtMessageHandler g_standard_handler = nullptr;

void quiet_platform(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (text.startsWith(QLatin1String("This plugin does not support")))
        return;
    g_standard_handler(type, context, text);
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    // The key remote reads DFBARGS once, at its first connection: name the
    // simulator before anything can send a key.
    paneltest::g_sim = std::make_unique<tvsim::Simulator>();
    const std::string dfbargs = "remote=" + paneltest::g_sim->remote();
    setenv("DFBARGS", dfbargs.c_str(), 1);

    g_standard_handler = qInstallMessageHandler(quiet_platform);
    int result;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    paneltest::g_sim.reset();
    return result;
}
