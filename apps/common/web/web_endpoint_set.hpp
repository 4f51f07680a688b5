// The addresses, download hosts and signing key the web services are reached with, as one value.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace apps {

struct WebEndpoints {
    // Feedback, erase and telemetry: base address without a path.
    std::string service_base;
    // The update manifests live below this address.
    std::string update_base;
    // The only hosts an update download may come from.
    std::array<std::string, 2> download_hosts;
    // Ed25519 public key of the release signing key, standard base64 (44 characters).
    std::string update_signing_key;
    // PEM file of the certificate authorities to trust; empty means the system store.
    std::string trusted_ca_file;
    // When not 0, no request waits longer than this per stage (tests keep their waits short).
    std::uint32_t timeout_cap_ms = 0;
};

}  // namespace apps
