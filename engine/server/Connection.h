#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/security/TlsSession.h"
#include "engine/store/DeviceId.h"
#include "engine/wire/Frame.h"

namespace brovanelle
{

// A connection moves only forward through these states; every way out of one is a close.
struct ConnectionState
{
    enum : std::int32_t
    {
        handshaking = 0,      // TLS handshake in progress
        awaitingHello = 1,    // handshake complete, waiting for the phone's HELLO
        awaitingAuth = 2,     // HELLO answered, waiting for AUTH or PAIR_REQUEST
        awaitingApproval = 3, // a code pairing request waits for the user
        authenticated = 4,    // a paired phone: may LISTEN and receive the stream
    };
};

// One buffer handed to the transport and not yet reported written.
struct BacklogEntry
{
    std::int64_t sentAt = 0;  // steady-clock nanoseconds when it was handed over
    std::uint64_t frames = 0; // audio frames it carries
};

// The engine's record of one phone connection. Owned by the engine's connection map and used on the
// network thread only; times are steady-clock nanoseconds.
struct Connection
{
    std::uint64_t id = 0;
    std::unique_ptr<tls::Session> session;
    FrameParser parser;
    std::int32_t state = ConnectionState::handshaking;
    bool listening = false;
    std::uint32_t capabilities = 0; // from the phone's HELLO
    std::uint32_t options = 0;      // from the phone's last LISTEN
    DeviceId deviceId{};            // set on authentication, or from a PAIR_REQUEST
    std::string name;               // bytes as the phone sent them; sanitise before logging
    std::array<std::uint8_t, 32> nonce{};
    std::deque<BacklogEntry> backlog; // exactly the buffers still queued on the socket, oldest first
    std::uint64_t backlogFrames = 0;  // sum of backlog frames
    // Frames written into the session by the running pump and not yet handed to the transport.
    bool holdsFrames = false;
    std::uint64_t unflushedFrames = 0;
    std::int64_t createdAt = 0;
    std::int64_t lastActivity = 0;
    std::int64_t lastPingAt = 0;
    std::int64_t approvalAt = 0;
    bool droppedSinceStatus = false;
    std::uint32_t lastStatusBits = 0; // bits last sent, less the dropped bit
    double rttMs = -1.0;
    std::uint64_t approvalRequestId = 0;
    std::vector<std::uint8_t> plaintext; // scratch for the session's decrypted bytes
};

} // namespace brovanelle
