// config_env.h - a fresh configuration world per test: temporary HOME and
// system folder, no DFBARGS/FDARGS, nothing read yet.
#pragma once

#include <config.h>
#include <direct.h>

#include <gtest/gtest.h>

#include "../support/occurrences.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;


// Each test gets its own temporary root folder with home and etc below it, a HOME that points
// there, and an unread configuration.
class ConfigEnv : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "tvlink-config-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why the string's own writable buffer is
        // passed.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        root_ = templ;
        home_ = root_ / "home";
        etc_ = root_ / "etc";
        fs::create_directories(home_);
        fs::create_directories(etc_);
        setenv("HOME", home_.c_str(), 1);
        unsetenv("DFBARGS");
        unsetenv("FDARGS");
        // Reset before setting the folder, so "etc/..." files in a test are read as the system
        // files of a configuration not yet read.
        tvlink::config_reset_for_tests();
        tvlink::config_set_sysconfdir_for_tests(etc_.c_str());
    }

    // Restores the process-wide state, so a later test starts with nothing read and the real
    // system folder.
    void TearDown() override {
        tvlink::config_reset_for_tests();
        tvlink::config_set_sysconfdir_for_tests(nullptr);
        unsetenv("DFBARGS");
        unsetenv("FDARGS");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    static void write(const fs::path &path, const std::string &text) {
        std::ofstream out(path);
        out << text;
    }

    // An argument vector the code under test may rearrange; keeps the
    // strings alive and remembers the original pointers.
    struct Args {
        // ptrs points into the strings' buffers, so strings must not change after construction.
        // The trailing nullptr makes argv[argc] null, as in a real argument vector.
        explicit Args(std::vector<std::string> a) : strings(std::move(a)) {
            for (auto &s : strings)
                ptrs.push_back(s.data());
            ptrs.push_back(nullptr);
            argc = static_cast<int>(strings.size());
            argv = ptrs.data();
        }
        std::vector<std::string> left() const {
            std::vector<std::string> out;
            for (int i = 0; i < argc; ++i)
                out.emplace_back(argv[i] ? argv[i] : "<null>");
            return out;
        }
        std::vector<std::string> strings;
        std::vector<char *> ptrs;
        int argc;
        char **argv;
    };

    fs::path root_, home_, etc_;
};
