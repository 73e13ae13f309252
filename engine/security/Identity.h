#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/security/Crypto.h"

namespace brovanelle
{

// The computer's identity: a copyable value kept by the pairing store.
struct Identity
{
    std::array<std::uint8_t, 16> serverId{};
    std::string keyPem;  // SEC 1 "EC PRIVATE KEY" PEM
    std::string certPem; // self-signed certificate
    Digest certFingerprint{};

    // Parses certPem and sets certFingerprint to the SHA-256 of its DER encoding.
    bool readCertificate(std::string* error);
};

// A new server id, EC P-256 key and self-signed certificate, all under one hold of cryptoMutex.
std::optional<Identity> generateIdentity(std::string* error);

} // namespace brovanelle
