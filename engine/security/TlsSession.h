#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/security/TlsContext.h"

namespace brovanelle::tls
{

// One phone connection's TLS session, the computer being the server. It never touches a socket: the
// engine feeds it the ciphertext the transport received, gets the decrypted bytes back, hands it
// plaintext to encrypt, and takes the ciphertext to queue on the socket.
//
// Network thread only. Every OpenSSL call still runs under cryptoMutex, because the library's global
// state is shared with the other threads of the process.
//
// A session goes handshaking -> established -> failed, or stays in either of the first two until it is
// destroyed; failed is final.
class Session
{
public:
    // A failed set-up leaves the session failed with lastError set; feed then returns false.
    explicit Session(std::shared_ptr<Context> context);
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Takes n received bytes, runs the handshake while it lasts and then drains every complete record
    // into *plaintext. False when the session failed, now or before; lastError says why.
    bool feed(const std::uint8_t* data, std::size_t n, std::vector<std::uint8_t>* plaintext);

    // Read without the lock: network thread only.
    bool handshakeDone() const;

    // True when all n bytes were encrypted into the output. Refused before the handshake has finished
    // and after a failure.
    bool write(const std::uint8_t* data, std::size_t n);

    // Appends everything produced so far (handshake flights, records, alerts) to *out and empties the
    // output. Also after a failure: the alert OpenSSL wrote as it failed must still reach the peer.
    void takeOutput(std::vector<std::uint8_t>* out);

    // Empty until the session fails; then the text of the failure.
    const std::string& lastError() const { return failure; }

private:
    struct SessionCore;

    bool fail(std::string text);

    std::unique_ptr<SessionCore> core;
    std::shared_ptr<Context> context;
    std::string failure; // set only by fail, always to a non-empty text: non-empty means failed
};

} // namespace brovanelle::tls
