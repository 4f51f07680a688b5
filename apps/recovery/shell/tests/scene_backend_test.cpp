// The OpenGL renderers that draw on the processor, against graphics cards whose names share
// their words (a card's driver built with LLVM, a virtual machine's card passed on to the host's).
#include <gtest/gtest.h>

#include <string_view>

#include "apps/recovery/shell/scene_backend.hpp"

namespace apps {
namespace {

TEST(SceneBackend, OnlyRasterizersOnTheProcessorCountAsSuch) {
    struct Case {
        std::string_view renderer;
        bool processor;
    };
    constexpr Case cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
        {"softpipe", true},
        {"Software Rasterizer", true},
        {"SWR (LLVM 12.0.0, 256 bits)", true},
        {"GDI Generic", true},
        {"D3D12 (Microsoft Basic Render Driver)", true},
        {"AMD Radeon RX 580 Series (polaris10, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
        {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
        {"virgl (AMD Radeon RX 580 Series)", false},
        {"SVGA3D; build: RELEASE;  LLVM;", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(processor_rasterizer(c.renderer), c.processor) << c.renderer;
}

}  // namespace
}  // namespace apps
