// HcsModifyComputeSystem, which the stand-in does not carry out. It has a file of its own so the
// tests' incomplete library, which lacks just this entry point, shares every other object file.
#include "qvwin/compute/computecore_api.hpp"
#include "winhost/computecore/hresults.hpp"

extern "C" __attribute__((visibility("default"))) HRESULT HcsModifyComputeSystem(HCS_SYSTEM,
                                                                                 HCS_OPERATION,
                                                                                 const char16_t*,
                                                                                 void*) {
    return computecore::e_notimpl;
}
