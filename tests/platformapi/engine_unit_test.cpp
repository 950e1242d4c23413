// The call engine alone, on the generated kvApi rows, over an in-process
// stand-in for the component manager: which sizes it asks for, when it hands
// the buffer back, and what it prints when no buffer is given.
#include "kvApi_rows.h"

#include <direct.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Stands in for both the Coma and its component: each function pointer gets this object back
// through priv, so the tests can set what GetLocal returns and read which sizes were asked for,
// how often memory was freed and how many calls were made.
struct FakeComa {
    IComa coma{};
    IComaComponent component{};
    // A size is recorded before get_local_result is checked, so failed requests are counted too.
    std::vector<unsigned int> asked;  // GetLocal sizes
    int freed = 0;
    int calls = 0;
    DirectResult get_local_result = DR_OK;
    std::vector<uint8_t> buffer;

    FakeComa()
    {
        coma.priv = this;
        component.priv = this;
        coma.GetLocal = [](IComa *thiz, unsigned int bytes, void **ret) {
            auto *self = static_cast<FakeComa *>(thiz->priv);
            self->asked.push_back(bytes);
            if (self->get_local_result != DR_OK)
                return self->get_local_result;
            // The buffer only grows, so a request no larger than the current one reuses the same
            // memory; FreeLocal below empties it and releases its storage.
            if (self->buffer.size() < bytes)
                self->buffer.assign(bytes, 0);
            *ret = self->buffer.data();
            return DR_OK;
        };
        coma.FreeLocal = [](IComa *thiz) {
            auto *self = static_cast<FakeComa *>(thiz->priv);
            ++self->freed;
            self->buffer.clear();
            self->buffer.shrink_to_fit();
            return DR_OK;
        };
        // The call always reports 5, so a result of 5 from plf::call shows the call went through
        // and its value was passed back.
        component.Call = [](IComaComponent *thiz, ComaMethodID, void *, int *ret_val) {
            auto *self = static_cast<FakeComa *>(thiz->priv);
            ++self->calls;
            *ret_val = 5;
            return DR_OK;
        };
    }
};

// kv_GlowSetPixelArray: three in u32, then three in arr[4*p3].
const plf::Method &pixel_method = kvApi_rows::method_kv_GlowSetPixelArray;

// The module as generated, on the stand-in's handles.
plf::Module module_on(IFusionDale *dale, IComa *coma, IComaComponent *component)
{
    const plf::Module &g = kvApi_rows::kvApi_module;
    return plf::Module{dale, coma, component, g.hook_global, g.prefix, g.coma_name, g.component_name};
}

class EngineUnitTest : public testing::Test {
protected:
    FakeComa fake;
    plf::Module module = module_on(nullptr, &fake.coma, &fake.component);
    // direct_config is global, so TearDown restores quiet after a test changes it.
    DirectMessageType saved_quiet = direct_config->quiet;
    void TearDown() override { direct_config->quiet = saved_quiet; }

    int pixels(uint32_t count)
    {
        // The third u32 is p3, so each of the three null arrays counts 4*count bytes.
        const plf::Arg args[] = {plf::arg(1u), plf::arg(2u), plf::arg(count), plf::arg((void *)nullptr),
                                 plf::arg((void *)nullptr), plf::arg((void *)nullptr)};
        return plf::call(module, pixel_method, args);
    }
};

TEST_F(EngineUnitTest, HandsTheBufferBackOnlyAbove4096Bytes)
{
    struct Case {
        uint32_t count;
        unsigned int size;
        int freed;
    } cases[] = {{0, 28, 0}, {339, 4096, 0}, {340, 4108, 1}, {1, 40, 0}};
    for (const Case &c : cases) {
        fake.asked.clear();
        fake.freed = 0;
        EXPECT_EQ(pixels(c.count), 5);
        ASSERT_EQ(fake.asked.size(), 1u);
        EXPECT_EQ(fake.asked[0], c.size) << c.count;
        EXPECT_EQ(fake.freed, c.freed) << c.count;
    }
}

TEST_F(EngineUnitTest, GetLocalFailurePrintsUnlessQuiet)
{
    // Count 2 asks for 28 + 24 = 52 bytes; when that fails, no Call is made and the result is 0.
    fake.get_local_result = DR_NOLOCALMEMORY;
    direct_config->quiet = DMT_NONE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pixels(2), 0);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fake.calls, 0);
    // An rfind at position 0 that returns 0 means the log begins with this text.
    EXPECT_EQ(log.rfind("(!) IComa::GetLocal failed for 52 bytes)\n    --> ", 0), 0u) << log;

    // At DMT_ERROR the same failure prints nothing.
    direct_config->quiet = DMT_ERROR;
    testing::internal::CaptureStderr();
    EXPECT_EQ(pixels(2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fake.calls, 0);
}

TEST_F(EngineUnitTest, NoComaOrNoComponentMakesNoCall)
{
    // Without either handle the call returns 0 and neither asks for memory nor calls the
    // component.
    module.component = nullptr;
    EXPECT_EQ(pixels(1), 0);
    module.component = &fake.component;
    module.coma = nullptr;
    EXPECT_EQ(pixels(1), 0);
    EXPECT_TRUE(fake.asked.empty());
    EXPECT_EQ(fake.calls, 0);
}

// Exit releases the component, then the Coma, then the framework, only those
// held, and leaves each handle NULL; a second Exit releases nothing.
TEST(FrameUnitTest, ExitReleasesComponentComaDaleInThatOrder)
{
    // The order is static so that the captureless lambdas, which must convert to function
    // pointers, can append to it.
    static std::string order;
    IFusionDale dale{};
    IComa coma{};
    IComaComponent component{};
    dale.Release = [](IFusionDale *) { order += "dale "; return DR_OK; };
    coma.Release = [](IComa *) { order += "coma "; return DR_OK; };
    component.Release = [](IComaComponent *) { order += "component "; return DR_OK; };

    struct Case {
        bool coma, component;
        const char *released;
    } cases[] = {
        {true, true, "component coma dale "},  // started
        {true, false, "coma dale "},           // GetComponent failed (Init returned -4)
        {false, false, "dale "},               // EnterComa failed (Init returned -3)
    };
    for (const Case &c : cases) {
        order.clear();
        plf::Module m = module_on(&dale, c.coma ? &coma : nullptr, c.component ? &component : nullptr);
        plf::exit(m);
        EXPECT_EQ(order, c.released);
        // After exit, every handle reads NULL, whichever ones were held.
        EXPECT_EQ(m.dale.load(), nullptr);
        EXPECT_EQ(m.coma.load(), nullptr);
        EXPECT_EQ(m.component.load(), nullptr);
        // The second exit finds nothing to release, so the order stays unchanged.
        plf::exit(m);
        EXPECT_EQ(order, c.released);
    }
}

}  // namespace
