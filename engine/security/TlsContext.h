#pragma once

#include <memory>
#include <string>

#include <openssl/types.h>

#include "engine/security/Identity.h"

namespace brovanelle::tls
{

// The server's TLS configuration, made once per start of sharing from the computer's identity: TLS 1.3
// only, ALPN "brovanelle/1", no client certificate, no session tickets. Held by std::shared_ptr: the
// engine keeps one reference while sharing runs and every Session another. Never changed after
// makeContext returns it; only the network thread uses it, yet every OpenSSL call on it runs under
// cryptoMutex, which it shares with the pairing store and the identity code.
class Context
{
public:
    Context() = default;
    ~Context();

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    SSL_CTX* sslConfig = nullptr; // owned; holds its own references to the certificate and key
};

// Null on failure, with the text in *error when error is given.
std::shared_ptr<Context> makeContext(const Identity& identity, std::string* error);

} // namespace brovanelle::tls
