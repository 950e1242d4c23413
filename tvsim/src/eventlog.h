// eventlog.h - what the simulator writes about what it sees: one readable
// line per key event on standard output, one JSON line per event in a log file.
#pragma once

#include "tvsim.h"

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace tvsim {

// "key press code=0x03000010 symbol=0xF04C" (press, release; other types by number).
std::string key_line(const KeyEvent &e);
// The text as a JSON string literal, quotes included.
std::string json_string(std::string_view s);

class EventLog {
public:
    EventLog(const std::string &path, bool print_events);  // throws std::system_error when the file cannot be opened
    ~EventLog();
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;

    void key(const KeyEvent &e, int result);
    void call(const CallRecord &c, int result);
    void listen(const ListenRecord &l);
    void connect(uint32_t connection, const std::string &peer);
    void disconnect(uint32_t connection, const char *reason);

private:
    void write_json(const std::string &line);
    std::mutex mu_;
    FILE *file_ = nullptr;
    const bool print_events_;
};

}  // namespace tvsim
