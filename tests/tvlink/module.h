// module.h - one platform module's handles, as the modules open them.
#pragma once

#include <fusiondale.h>

// One module's three handles, released in the order the modules use.
struct Module {
    IFusionDale *dale = nullptr;
    IComa *coma = nullptr;
    IComaComponent *component = nullptr;

    DirectResult open(const char *coma_name, const char *component_name)
    {
        DirectResult r = FusionDaleCreate(&dale);
        if (r != DR_OK)
            return r;
        r = dale->EnterComa(dale, coma_name, &coma);
        if (r != DR_OK)
            return r;
        return coma->GetComponent(coma, component_name, 0, &component);
    }
    ~Module()
    {
        if (component)
            component->Release(component);
        if (coma)
            coma->Release(coma);
        if (dale)
            dale->Release(dale);
    }
};
