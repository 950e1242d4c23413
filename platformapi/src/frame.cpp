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

int init(Module &m, int argc, char **argv)
{
    if (!argv)
        argc = 0;
    DirectResult ret = FusionDaleInit(&argc, &argv);
    if (ret != DR_OK) {
        if (errors_shown())
            direct_messages_derror(ret, "%s FusionDaleInit() failed!\n", m.prefix);
        return -1;
    }

    // An out-pointer holds a usable interface only after success, so each
    // handle is taken from a local that the call filled.
    IFusionDale *dale = nullptr;
    ret = FusionDaleCreate(&dale);
    m.dale = ret == DR_OK ? dale : nullptr;
    if (ret != DR_OK) {
        if (errors_shown())
            direct_messages_derror(ret, "%s FusionDaleCreate() failed!\n", m.prefix);
        return -2;
    }

    IComa *coma = nullptr;
    ret = m.dale->EnterComa(m.dale, m.coma_name, &coma);
    m.coma = ret == DR_OK ? coma : nullptr;
    if (ret != DR_OK) {
        if (errors_shown())
            direct_messages_derror(ret, "%s IFusionDale::EnterComa('%s') failed!\n", m.prefix, m.coma_name);
        return -3;
    }

    IComaComponent *component = nullptr;
    ret = m.coma->GetComponent(m.coma, m.component_name, 0, &component);
    m.component = ret == DR_OK ? component : nullptr;
    if (ret != DR_OK) {
        if (errors_shown())
            direct_messages_derror(ret, "%s IComa::GetComponent('%s') failed!\n", m.prefix, m.component_name);
        return -4;
    }
    return 0;
}

void exit(Module &m)
{
    if (m.component) {
        m.component->Release(m.component);
        m.component = nullptr;
    }
    if (m.coma) {
        m.coma->Release(m.coma);
        m.coma = nullptr;
    }
    if (m.dale) {
        m.dale->Release(m.dale);
        m.dale = nullptr;
    }
}

void report(ClientHook *global, ClientHook *itf, int kind, int id, const void *data)
{
    if (ClientHook hook = *global)
        hook(kind, id, data);
    if (itf) {
        if (ClientHook hook = *itf)
            hook(kind, id, data);
    }
}

}  // namespace plf
