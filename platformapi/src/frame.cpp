// frame.cpp - module start and stop, and the hook reports.
#include "plf_engine.h"

#include <direct.h>

namespace plf {

int init(Module &m, int argc, char **argv) noexcept
{
    if (!argv)
        argc = 0;
    DirectResult ret = no_throw([&] { return FusionDaleInit(&argc, &argv); });
    if (ret != DR_OK) {
        if (!errors_quiet())
            direct_messages_derror(ret, "%s FusionDaleInit() failed!\n", m.prefix);
        return -1;
    }

    // An out-pointer holds a usable interface only after success, so each
    // handle is taken from a local that the call filled, and stored (for the
    // other threads) once it is whole.
    IFusionDale *dale = nullptr;
    ret = no_throw([&] { return FusionDaleCreate(&dale); });
    if (ret != DR_OK)
        dale = nullptr;
    m.dale.store(dale, std::memory_order_release);
    if (ret != DR_OK) {
        if (!errors_quiet())
            direct_messages_derror(ret, "%s FusionDaleCreate() failed!\n", m.prefix);
        return -2;
    }

    IComa *coma = nullptr;
    ret = no_throw([&] { return dale->EnterComa(dale, m.coma_name, &coma); });
    if (ret != DR_OK)
        coma = nullptr;
    m.coma.store(coma, std::memory_order_release);
    if (ret != DR_OK) {
        if (!errors_quiet())
            direct_messages_derror(ret, "%s IFusionDale::EnterComa('%s') failed!\n", m.prefix, m.coma_name);
        return -3;
    }

    IComaComponent *component = nullptr;
    ret = no_throw([&] { return coma->GetComponent(coma, m.component_name, 0, &component); });
    if (ret != DR_OK)
        component = nullptr;
    m.component.store(component, std::memory_order_release);
    if (ret != DR_OK) {
        if (!errors_quiet())
            direct_messages_derror(ret, "%s IComa::GetComponent('%s') failed!\n", m.prefix, m.component_name);
        return -4;
    }
    return 0;
}

// Each handle is given up whatever its Release does; taken out first, so
// that a stub on another thread finds NULL rather than a released handle,
// and an Exit on another thread at the same time does not release it again.
void exit(Module &m) noexcept
{
    if (IComaComponent *component = m.component.exchange(nullptr, std::memory_order_acq_rel))
        guard(m, [&] { return component->Release(component); }, "%s IComaComponent::Release() failed!\n");
    if (IComa *coma = m.coma.exchange(nullptr, std::memory_order_acq_rel))
        guard(m, [&] { return coma->Release(coma); }, "%s IComa::Release() failed!\n");
    if (IFusionDale *dale = m.dale.exchange(nullptr, std::memory_order_acq_rel))
        guard(m, [&] { return dale->Release(dale); }, "%s IFusionDale::Release() failed!\n");
}

void report(const Module &m, const Hook *itf, int kind, int id, const void *data) noexcept
{
    auto call = [&](const Hook &hook) {
        if (ClientHook f = hook.load(std::memory_order_acquire))
            guard(m, [&] { f(kind, id, data); }, "%s ClientHook(%d, %d) failed!\n", kind, id);
    };
    call(*m.hook_global);
    if (itf)
        call(*itf);
}

}  // namespace plf
