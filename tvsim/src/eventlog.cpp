/*
 * Formats what the simulator observes: key_line gives a readable line for standard output, and
 * each EventLog method builds one JSON object and hands it to write_json, which appends it to the
 * log file as one line. Without a log path the file stays null, so every JSON method returns at
 * once, while key still prints when print_events is set. The mutex mu_ serializes the stdout print
 * and the file writes across concurrent callers.
 */
#include "eventlog.h"

#include <cerrno>
#include <system_error>

namespace tvsim {

namespace {

std::string hex32(uint32_t v, int digits) {
    char buf[16];
    // The width comes from digits and is zero-padded, so hex32(0xF04C, 4) gives "0xF04C" and
    // hex32(0x10, 8) gives "0x00000010"; wider values are not cut.
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

// Two lowercase digits per byte, high nibble first, no separators: {0x0A, 0xFF} gives "0aff".
std::string hex_bytes(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

}  // namespace

std::string key_line(const KeyEvent &e) {
    std::string kind;
    switch (e.type) {
        case 1: kind = "key press"; break;
        case 2: kind = "key release"; break;
        // Unknown types keep their number, as "event type=7 code=...".
        default: kind = "event type=" + std::to_string(e.type); break;
    }
    return kind + " code=" + hex32(e.key_code, 8) + " symbol=" + hex32(e.key_symbol, 4);
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

EventLog::EventLog(const std::string &path, bool print_events) : print_events_(print_events) {
    if (path.empty()) return;
    // "a" appends after earlier runs' lines; "e" is the glibc close-on-exec flag.
    file_ = std::fopen(path.c_str(), "ae");
    if (!file_) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path);
}

EventLog::~EventLog() {
    if (file_) std::fclose(file_);
}

void EventLog::write_json(const std::string &line) {
    if (!file_) return;
    std::lock_guard lock(mu_);
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
    // Flushing each line lets another process read complete lines while the simulator runs.
    std::fflush(file_);
}

void EventLog::key(const KeyEvent &e, int result) {
    if (print_events_) {
        std::lock_guard lock(mu_);
        // Under mu_ so printed lines from concurrent threads do not interleave.
        std::printf("%s\n", key_line(e).c_str());
        std::fflush(stdout);
    }
    if (!file_) return;
    write_json("{\"event\":\"key\",\"connection\":" + std::to_string(e.connection) +
               ",\"type\":" + std::to_string(e.type) + ",\"flags\":" + json_string(hex32(e.flags, 8)) +
               ",\"code\":" + json_string(hex32(e.key_code, 8)) +
               ",\"symbol\":" + json_string(hex32(e.key_symbol, 4)) + ",\"bytes\":" + std::to_string(e.raw.size()) +
               ",\"result\":" + std::to_string(result) + "}");
}

void EventLog::call(const CallRecord &c, int result) {
    if (!file_) return;
    write_json("{\"event\":\"call\",\"connection\":" + std::to_string(c.connection) + ",\"coma\":" +
               json_string(c.coma) + ",\"component\":" + json_string(c.component) +
               ",\"method\":" + std::to_string(c.method) + ",\"length\":" + std::to_string(c.length) +
               ",\"data\":" + (c.null_arg ? std::string("null") : json_string(hex_bytes(c.data))) +
               ",\"result\":" + std::to_string(result) + "}");
}

void EventLog::listen(const ListenRecord &l) {
    if (!file_) return;
    write_json(std::string("{\"event\":\"") + (l.listen ? "listen" : "unlisten") +
               "\",\"connection\":" + std::to_string(l.connection) + ",\"component\":" + json_string(l.component) +
               ",\"notification\":" + std::to_string(l.notification) + ",\"result\":" + std::to_string(l.result) +
               "}");
}

void EventLog::connect(uint32_t connection, const std::string &peer) {
    if (!file_) return;
    write_json("{\"event\":\"connect\",\"connection\":" + std::to_string(connection) + ",\"peer\":" +
               json_string(peer) + "}");
}

void EventLog::disconnect(uint32_t connection, const char *reason) {
    if (!file_) return;
    write_json("{\"event\":\"disconnect\",\"connection\":" + std::to_string(connection) + ",\"reason\":" +
               json_string(reason) + "}");
}

}  // namespace tvsim
