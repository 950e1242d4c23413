// notify_engine.cpp - listener halves and subscription.
#include "plf_engine.h"

#include <cstring>

namespace plf {

bool notify_begin(const Module &m, const Event &event, const void *block, unsigned int *words)
{
    if (event.words) {
        // The connection layer knows the block's length; never read past it.
        const size_t need = size_t{4} * event.words;
        if (!block || ComaNotificationSize(block) < need)
            return false;
        std::memcpy(words, block, need);
    }
    report(m.hook_global, event.hook, 3, event.number, block);
    return true;
}

void notify_end(const Module &m, const Event &event, const void *block)
{
    report(m.hook_global, event.hook, 4, event.number, block);
}

void listen_all(const Module &m, const Subscription *subs, int n)
{
    IComaComponent *component = m.component;
    if (!component)
        return;
    for (int i = 0; i < n; ++i)
        component->Listen(component, static_cast<uint32_t>(*subs[i].constant), subs[i].stub, nullptr);
}

void unlisten_all(const Module &m, const Subscription *subs, int n)
{
    IComaComponent *component = m.component;
    if (!component)
        return;
    for (int i = 0; i < n; ++i)
        component->Unlisten(component, static_cast<uint32_t>(*subs[i].constant));
}

void listen_one(const Module &m, int id, int count, const ListenerStub *table, int table_length)
{
    IComaComponent *component = m.component;
    if (!component || id < 0 || id >= count || id >= table_length)
        return;
    component->Listen(component, static_cast<uint32_t>(id), table[id], nullptr);
}

void unlisten_one(const Module &m, int id, int count)
{
    IComaComponent *component = m.component;
    if (!component || id < 0 || id >= count)
        return;
    component->Unlisten(component, static_cast<uint32_t>(id));
}

}  // namespace plf
