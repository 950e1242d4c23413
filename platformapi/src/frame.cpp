// frame.cpp - module start and stop, and the hook reports.
#include "plf_engine.h"

#include <direct.h>

namespace plf {
namespace {

bool errors_shown()
{
    return !(direct_config->quiet & DMT_ERROR);
}

}  // namespace

int init(Module &m, int argc, char **argv) noexcept
{
    if (!argv)
        argc = 0;
    DirectResult ret = no_throw([&] { return FusionDaleInit(&argc, &argv); });
    if (ret != DR_OK) {
        if (errors_shown())
            direct_messages_derror(ret, "%s FusionDaleInit() failed!\n", m.prefix);
        return -1;
    }

    // An out-pointer holds a usable interface only after success, so each
    // handle is taken from a local that the call filled.
    IFusionDale *dale = nullptr;
    ret = no_throw([&] { return FusionDaleCreate(&dale); });
    m.dale = ret == DR_OK ? dale : nullptr;
    if (ret != DR_OK) {
        if (errors_shown())
            direct_messages_derror(ret, "%s FusionDaleCreate() failed!\n", m.prefix);
        return -2;
    }

    IComa *coma = nullptr;
    ret = no_throw([&] { return m.dale->EnterComa(m.dale, m.coma_name, &coma); });
    m.coma = ret == DR_OK ? coma : nullptr;
    if (ret != DR_OK) {
        if (errors_shown())
            direct_messages_derror(ret, "%s IFusionDale::EnterComa('%s') failed!\n", m.prefix, m.coma_name);
        return -3;
    }

    IComaComponent *component = nullptr;
    ret = no_throw([&] { return m.coma->GetComponent(m.coma, m.component_name, 0, &component); });
    m.component = ret == DR_OK ? component : nullptr;
    if (ret != DR_OK) {
        if (errors_shown())
            direct_messages_derror(ret, "%s IComa::GetComponent('%s') failed!\n", m.prefix, m.component_name);
        return -4;
    }
    return 0;
}

// Each handle is given up whatever its Release does.
void exit(Module &m) noexcept
{
    if (IComaComponent *component = m.component) {
        m.component = nullptr;
        guard(m, [&] { return component->Release(component); }, "%s IComaComponent::Release() failed!\n");
    }
    if (IComa *coma = m.coma) {
        m.coma = nullptr;
        guard(m, [&] { return coma->Release(coma); }, "%s IComa::Release() failed!\n");
    }
    if (IFusionDale *dale = m.dale) {
        m.dale = nullptr;
        guard(m, [&] { return dale->Release(dale); }, "%s IFusionDale::Release() failed!\n");
    }
}

void report(const Module &m, ClientHook *itf, int kind, int id, const void *data) noexcept
{
    auto call = [&](ClientHook hook) {
        if (hook)
            guard(m, [&] { hook(kind, id, data); }, "%s ClientHook(%d, %d) failed!\n", kind, id);
    };
    call(*m.hook_global);
    if (itf)
        call(*itf);
}

}  // namespace plf
