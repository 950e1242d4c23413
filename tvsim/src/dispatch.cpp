// dispatch.cpp - what the television does with each message: the super
// interfaces "IDiVine" and "IFusionDale", the Comas and their components.
#include "impl.h"

#include <algorithm>

namespace tvsim {

namespace {

using tvwire::BlockType;
using tvwire::Builder;
using tvwire::Message;

constexpr size_t kEventWords = 18;

// False, not an out-of-range access, when the message has fewer than i + 1 blocks.
bool has_block(const Message &m, size_t i, BlockType type) {
    return m.blocks.size() > i && m.blocks[i].type == type;
}

// The response names the request by its serial, which is how the client pairs the two.
Builder answer(const Message &m, int result, uint32_t new_instance = 0) {
    return Builder::response(m.serial, static_cast<uint32_t>(result), new_instance);
}

// The 18 little-endian words of an input event; a short block leaves the rest 0.
KeyEvent decode_event(std::span<const uint8_t> block) {
    // raw keeps every byte, while only whole words are decoded: a 10-byte block fills w[0] and
    // w[1], and bytes 8 and 9 end up only in raw.
    KeyEvent e;
    e.raw.assign(block.begin(), block.end());
    uint32_t w[kEventWords] = {};
    for (size_t i = 0; i < kEventWords && 4 * i + 4 <= block.size(); ++i) w[i] = tvwire::get_u32(block.data() + 4 * i);
    e.clazz = w[0];
    e.type = w[1];
    e.device_id = w[2];
    e.flags = w[3];
    e.tv_sec = w[4];
    e.tv_usec = w[5];
    e.key_code = w[6];
    e.key_id = w[7];
    e.key_symbol = w[8];
    e.modifiers = w[9];
    e.locks = w[10];
    e.button = w[11];
    e.buttons = w[12];
    e.axis = w[13];
    e.axisabs = w[14];
    e.axisrel = w[15];
    e.min = w[16];
    e.max = w[17];
    return e;
}

// Matches the Coma name only; a component name passed to EnterComa is not found.
std::optional<size_t> find_coma(std::string_view name) {
    for (size_t i = 0; i < kComas.size(); ++i)
        if (name == kComas[i].coma) return i;
    return std::nullopt;
}

}  // namespace

// The counter only grows and is shared by every kind, so an id freed by Release is never handed
// out again on that connection. Callers hold mu.
uint32_t Simulator::Impl::register_object(Connection &c, Object o) {
    const uint32_t id = ++c.last_instance;
    c.objects.emplace(id, std::move(o));
    return id;
}

// The lock covers only the lookup and the recording; the delay and the send happen after it is
// released, so a slow reply holds up neither other connections nor scripting calls.
void Simulator::Impl::handle(const std::shared_ptr<Connection> &c, const Message &m) {
    std::optional<Builder> out;
    std::chrono::milliseconds delay{0};
    switch (m.type) {
        case tvwire::MsgType::Super: {
            std::lock_guard lock(mu);
            out = handle_super(*c, m);
            break;
        }
        case tvwire::MsgType::Request: {
            {
                std::lock_guard lock(mu);
                out = handle_request(*c, m, &delay);
            }
            // Only a request that asks for it is answered, success or error.
            if (!(m.flags & tvwire::kRespond)) out.reset();
            break;
        }
        case tvwire::MsgType::Response:
            break;  // the television asks nothing of its clients that needs an answer
    }
    changed();
    if (!out) return;
    // The delay is non-zero only when a Call set it; other answers go out at once.
    pause(delay);
    c->send(out->finish());
}

// An unknown name gets kUnsupported and registers no object.
std::optional<Builder> Simulator::Impl::handle_super(Connection &c, const Message &m) {
    Object o;
    if (m.name == "IDiVine")
        o.kind = Object::Kind::DiVine;
    else if (m.name == "IFusionDale")
        o.kind = Object::Kind::FusionDale;
    else
        return answer(m, kUnsupported);
    return answer(m, kOk, register_object(c, o));
}

std::optional<Builder> Simulator::Impl::handle_request(Connection &c, const Message &m,
                                                       std::chrono::milliseconds *delay) {
    // Objects are per connection, so an id issued on another connection is unknown here.
    auto it = c.objects.find(m.instance);
    if (it == c.objects.end()) return answer(m, kNoSuchInstance);
    if (m.method == method::kRelease) {
        c.objects.erase(it);  // drops a component's listeners with it; never answered
        return std::nullopt;
    }
    switch (it->second.kind) {
        case Object::Kind::DiVine: return divine_request(c, m);
        case Object::Kind::FusionDale: return fusiondale_request(c, m);
        case Object::Kind::Coma: return coma_request(c, it->second, m);
        case Object::Kind::Component: return component_request(c, it->second, m, delay);
    }
    // Reached only for a kind outside the four enumerators.
    return answer(m, kNoSuchMethod);
}

std::optional<Builder> Simulator::Impl::divine_request(Connection &c, const Message &m) {
    if (m.method != method::kSendEvent) return answer(m, kNoSuchMethod);
    // Only the block type is checked; a payload of any length is recorded.
    if (!has_block(m, 0, BlockType::Data)) return answer(m, kInvalidArgument);
    KeyEvent e = decode_event(m.blocks[0].payload);
    e.connection = c.id;
    // The scripted result is read per request, and the event is recorded even when that result is
    // an error.
    const int result = script.send_event_result;
    log.key(e, result);
    events.push_back(std::move(e));
    return answer(m, result);
}

std::optional<Builder> Simulator::Impl::fusiondale_request(Connection &c, const Message &m) {
    if (m.method != method::kEnterComa) return answer(m, kNoSuchMethod);
    if (!has_block(m, 0, BlockType::String)) return answer(m, kInvalidArgument);
    const auto coma = find_coma(m.blocks[0].str());
    // A name outside kComas gets kAccessDenied before any scripted refusal is looked at.
    if (!coma) return answer(m, kAccessDenied);
    if (auto r = script.coma_refusals.find(kComas[*coma].coma); r != script.coma_refusals.end())
        return answer(m, r->second);
    Object o;
    o.kind = Object::Kind::Coma;
    o.coma = *coma;
    return answer(m, kOk, register_object(c, std::move(o)));
}

std::optional<Builder> Simulator::Impl::coma_request(Connection &c, Object &o, const Message &m) {
    if (m.method != method::kGetComponent) return answer(m, kNoSuchMethod);
    if (!has_block(m, 0, BlockType::String) || !has_block(m, 1, BlockType::Uint))
        return answer(m, kInvalidArgument);
    // A Coma hands out only its own component; the UINT block must be present, but its value is
    // never read.
    const std::string component = kComas[o.coma].component;
    if (m.blocks[0].str() != component) return answer(m, kAccessDenied);
    if (auto r = script.component_refusals.find(component); r != script.component_refusals.end())
        return answer(m, r->second);
    Object comp;
    comp.kind = Object::Kind::Component;
    comp.coma = o.coma;
    return answer(m, kOk, register_object(c, std::move(comp)));
}

std::optional<Builder> Simulator::Impl::component_request(Connection &c, Object &o, const Message &m,
                                                          std::chrono::milliseconds *delay) {
    const ComaInfo &info = kComas[o.coma];
    switch (m.method) {
        case method::kCall: {
            // The argument travels as ODATA; a DATA block is taken the same way.
            if (!has_block(m, 0, BlockType::Uint) || !has_block(m, 1, BlockType::Uint) || m.blocks.size() < 3 ||
                (m.blocks[2].type != BlockType::OData && m.blocks[2].type != BlockType::Data))
                return answer(m, kInvalidArgument);
            CallRecord rec;
            rec.connection = c.id;
            rec.coma = info.coma;
            rec.component = info.component;
            rec.method = m.blocks[0].u32();
            rec.length = m.blocks[1].u32();
            const auto arg = m.blocks[2].payload;
            // decode() refuses a DATA block of length 0, so an empty argument here can only come
            // from an ODATA block.
            rec.null_arg = arg.empty();
            rec.data.assign(arg.begin(), arg.end());

            // Without a scripted reply the defaults apply: result 0, return value 0, and the
            // request bytes are echoed back.
            Reply reply;
            if (auto r = script.replies.find({info.component, rec.method}); r != script.replies.end())
                reply = r->second;
            *delay = script.reply_delay;
            log.call(rec, reply.result);
            calls.push_back(rec);
            // A refusal carries no blocks at all, neither DATA nor INT.
            if (reply.result != kOk) return answer(m, reply.result);
            Builder b = answer(m, kOk);
            // The DATA block, when there is one, always comes before the INT return value.
            if (reply.bytes)
                b.data(*reply.bytes);
            else if (!rec.null_arg)
                b.data(rec.data);
            b.int32(reply.ret_val);
            return b;
        }
        case method::kListen:
        case method::kUnlisten: {
            const bool listen = m.method == method::kListen;
            if (!has_block(m, 0, BlockType::Uint) || (listen && !has_block(m, 1, BlockType::Id)))
                return answer(m, kInvalidArgument);
            const uint32_t n = m.blocks[0].u32();
            int result = kOk;
            if (listen) {
                // The television's policy is asked first, then the component.
                if (auto r = script.listen_refusals.find({info.component, n}); r != script.listen_refusals.end())
                    result = r->second;
                else if (n >= info.notifications)
                    result = kLimitExceeded;
                else if (o.listeners.count(n))
                    result = kBusy;
                else
                    o.listeners[n] = m.blocks[1].u32();
            } else {
                // Unlisten needs no ID block; it only removes the number, and it fails for a
                // number that has no listener.
                result = o.listeners.erase(n) ? kOk : kIdNotFound;
            }
            // Failed attempts are recorded along with their result, just like successful ones.
            ListenRecord rec{c.id, info.component, n, listen, result};
            log.listen(rec);
            listens.push_back(std::move(rec));
            return answer(m, result);
        }
        default:
            return answer(m, kNoSuchMethod);
    }
}

}  // namespace tvsim
