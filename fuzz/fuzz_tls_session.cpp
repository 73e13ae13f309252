// Feeds arbitrary bytes, as a phone would send them, into a server TLS session. The first byte sets the
// size of the chunks the rest is cut into (0: one chunk), so that split records and flights are reached.
#include "engine/security/TlsSession.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "engine/security/Identity.h"

namespace
{

// The server holds the same kind of identity the product makes for itself.
std::shared_ptr<brovanelle::tls::Context> makeServerContext()
{
    const auto identity = brovanelle::generateIdentity(nullptr);
    if (!identity)
        std::abort();
    auto context = brovanelle::tls::makeContext(*identity, nullptr);
    if (context == nullptr)
        std::abort();
    return context;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto context = makeServerContext();
    if (size == 0)
        return 0;
    const std::size_t chunk = data[0] == 0 ? size : data[0];
    brovanelle::tls::Session session(context);
    std::vector<std::uint8_t> plaintext;
    std::vector<std::uint8_t> output;
    const std::uint8_t probe[] = {1, 2, 3};
    for (std::size_t at = 1; at < size; at += chunk)
    {
        const std::size_t n = std::min(chunk, size - at);
        const bool alive = session.feed(data + at, n, &plaintext);
        session.takeOutput(&output);
        if (session.write(probe, sizeof(probe)) && !session.handshakeDone())
            std::abort(); // a write must never be accepted before the handshake has finished
        if (!alive && session.lastError().empty())
            std::abort(); // a failure always says why
    }
    return 0;
}
