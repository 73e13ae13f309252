#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace brovanelle
{

using Digest = std::array<std::uint8_t, 32>;

// One process-wide recursive lock around every OpenSSL call, random draw and certificate parse.
// Taken after the pairing store's mutex and lock file; nothing else is locked while it is held.
std::recursive_mutex& cryptoMutex();

// Fills `destination` from the kernel's generator through OpenSSL, in draws of at most 1024 bytes.
// A failing draw ends the process: no caller ever receives an unfilled buffer.
void randomBytes(void* destination, std::size_t count);

Digest sha256(const void* data, std::size_t size);

// HMAC-SHA-256, keyed with the phone's 32-byte key, over the label, server id (16), nonce (32) and
// device id (16).
Digest authProof(const std::uint8_t* deviceKey, const std::uint8_t* serverId, const std::uint8_t* nonce,
                 const std::uint8_t* deviceId);

// The four-digit check code of a certificate fingerprint (32 bytes), and its last step on its own.
std::string computeSas(const std::uint8_t* fingerprint);
std::string sasFromDigest(const Digest& digest);

// True when the ranges are equal; looks at every byte whatever the first difference.
bool constantTimeEqual(const void* a, const void* b, std::size_t count);

// "<step> failed (0x%08lX)" with OpenSSL's packed error code, or "<step> failed" when there is none.
std::string cryptoErrorText(const std::string& step, unsigned long code);
// The same with the code OpenSSL left last in this thread's error queue.
std::string cryptoErrorText(const std::string& step);

} // namespace brovanelle
