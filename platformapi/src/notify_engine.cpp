// notify_engine.cpp - the listeners' steps and subscription.
#include "plf_engine.h"

#include <cstring>

namespace plf {

void notify(const Module &m, const Event &event, void *block, Deliver deliver) noexcept
{
    // Zero-filled, so a handler reads zeros in every word past event.words, and all kMaxWords
    // words for an event that has none.
    unsigned int words[kMaxWords] = {};
    if (event.words) {
        // The connection layer knows the block's length; never read past it.
        const size_t need = size_t{4} * event.words;
        if (!block || ComaNotificationSize(block) < need)
            return;
        std::memcpy(words, block, need);
    }
    // Kind 3 is reported before the handler and kind 4 after it, each with the event's number and
    // the raw block.
    report(m, event.hook, 3, event.number, block);
    // guard catches anything the handler throws and prints one error line with the event number,
    // so the kind 4 report below still runs.
    guard(m, [&] { deliver(words, block); }, "%s The handler of notification %d failed!\n", event.number);
    report(m, event.hook, 4, event.number, block);
}

void listen_all(const Module &m, const Subscription *subs, int n) noexcept
{
    // Loaded once, so every Listen in the loop uses the same handle even if Exit clears it
    // meanwhile.
    IComaComponent *component = m.component.load(std::memory_order_acquire);
    if (!component)
        return;
    for (int i = 0; i < n; ++i) {
        // The number is read through the exported constant at each call, so it is that constant's
        // current value.
        const auto id = static_cast<uint32_t>(*subs[i].constant);
        // A failing result from Listen is not told; guard prints a line only when the call throws.
        guard(m, [&] { return component->Listen(component, id, subs[i].stub, nullptr); },
              "%s IComaComponent::Listen(%u) failed!\n", id);
    }
}

void unlisten_all(const Module &m, const Subscription *subs, int n) noexcept
{
    IComaComponent *component = m.component.load(std::memory_order_acquire);
    if (!component)
        return;
    for (int i = 0; i < n; ++i) {
        const auto id = static_cast<uint32_t>(*subs[i].constant);
        guard(m, [&] { return component->Unlisten(component, id); }, "%s IComaComponent::Unlisten(%u) failed!\n", id);
    }
}

void listen_one(const Module &m, int id, int count, const ListenerStub *table, int table_length) noexcept
{
    IComaComponent *component = m.component.load(std::memory_order_acquire);
    // id is checked against both the module's count and the table length, so table[id] stays
    // inside the table; with count 92 and table_length 90, id 91 is dropped.
    if (!component || id < 0 || id >= count || id >= table_length)
        return;
    guard(m, [&] { return component->Listen(component, static_cast<uint32_t>(id), table[id], nullptr); },
          "%s IComaComponent::Listen(%d) failed!\n", id);
}

void unlisten_one(const Module &m, int id, int count) noexcept
{
    IComaComponent *component = m.component.load(std::memory_order_acquire);
    // Only count bounds id here, since Unlisten takes no listener stub.
    if (!component || id < 0 || id >= count)
        return;
    guard(m, [&] { return component->Unlisten(component, static_cast<uint32_t>(id)); },
          "%s IComaComponent::Unlisten(%d) failed!\n", id);
}

}  // namespace plf
