// Feeds arbitrary bytes to the codec as a stream of messages. Every message
// it accepts must survive a rebuild with the same fields.
#include <wire.h>

#include <cstdlib>

using namespace tvwire;

namespace {

// Builds m again from its decoded fields, encodes it, decodes the bytes, and aborts if the serial,
// the block count, name, instance, request or any block's payload differs.
void check_rebuild(const Message &m)
{
    // A Super message is built from its name alone; a Request from instance, method and flags;
    // anything else as a response.
    Builder b = m.type == MsgType::Super     ? Builder::super(m.name)
                : m.type == MsgType::Request ? Builder::request(m.instance, m.method, m.flags)
                                             : Builder::response(m.request, m.result, m.new_instance);
    if (m.type != MsgType::Super) {
        for (const Block &block : m.blocks) {
            switch (block.type) {
            case BlockType::Id: b.id(block.u32()); break;
            case BlockType::Int: b.int32(block.s32()); break;
            case BlockType::Uint: b.uint32(block.u32()); break;
            case BlockType::Data: b.data(block.payload); break;
            case BlockType::OData:
                // An empty payload is passed as a null pointer with length 0.
                b.odata(block.payload.empty() ? nullptr : block.payload.data(),
                        static_cast<uint32_t>(block.payload.size()));
                break;
            case BlockType::String: b.string(block.str()); break;
            // A decoded block of type None means the codec accepted a block it has no type for, so
            // the run aborts.
            case BlockType::None: std::abort();
            }
        }
    }
    auto bytes = b.finish();
    // Copies m's serial into the finished bytes so the check below can require it unchanged.
    set_serial(bytes, m.serial);
    auto again = decode(bytes);
    if (again.status != DecodeStatus::Ok || again.message.serial != m.serial ||
        again.message.blocks.size() != m.blocks.size() || again.message.name != m.name ||
        again.message.instance != m.instance || again.message.request != m.request)
        std::abort();
    for (size_t i = 0; i < m.blocks.size(); ++i) {
        const auto &x = m.blocks[i].payload;
        const auto &y = again.message.blocks[i].payload;
        // Sizes are compared first so std::equal never reads past the end of y.
        if (x.size() != y.size() || !std::equal(x.begin(), x.end(), y.begin()))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::span<const uint8_t> rest(data, size);
    while (!rest.empty()) {
        // Decodes consecutive messages from the stream and stops at the first result that is not
        // Ok.
        auto r = decode(rest);
        if (r.status != DecodeStatus::Ok)
            break;
        // Each accepted message must consume at least one byte and no more than remains, so the
        // loop always advances, and must not exceed kMaxMessageSize.
        if (r.consumed == 0 || r.consumed > rest.size() || r.message.size > kMaxMessageSize)
            std::abort();
        check_rebuild(r.message);
        rest = rest.subspan(r.consumed);
    }
    return 0;
}
