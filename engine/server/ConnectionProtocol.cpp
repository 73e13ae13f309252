// The life of one phone connection inside the engine: admission, TLS, framing, HELLO, AUTH, LISTEN and
// STOP, sending through the session with backlog accounting, and closing. Network thread only.
//
// A handler that may close the connection it was called for erases its record; after such a call the
// reference it was given is dangling, so every caller either returns at once or looks the id up again.
//
// A close that follows a message to the phone (ERROR_NOTICE, PAIR_REJECTED, STOP) lets the socket write
// it first: closed at once, the socket would drop what it still holds, and a close with unread input
// resets the connection, which can throw away the message before the phone reads it.

#include <cstring>
#include <vector>

#include "engine/security/Crypto.h"
#include "engine/security/TlsSession.h"
#include "engine/server/Connection.h"
#include "engine/server/PrintableText.h"
#include "engine/server/SteadyClock.h"
#include "engine/server/StreamServerImpl.h"
#include "engine/store/PairingStore.h"
#include "engine/wire/MessageCodec.h"

namespace brovanelle
{

namespace
{

// Most buffers a connection that has not authenticated may keep queued towards a peer that does not read.
// An honest phone has at most a few in flight before it authenticates (handshake, HELLO and CHALLENGE,
// a PONG or two); a peer that keeps sending PINGs without reading the answers is closed at this bound
// instead of making the computer queue without end.
constexpr std::size_t kMaxUnauthenticatedBacklog = 64;

} // namespace

std::uint64_t StreamServer::Impl::handleAccept()
{
    std::size_t unauthenticated = 0;
    for (const auto& entry : connections)
        if (entry.second->state != ConnectionState::authenticated)
            ++unauthenticated;
    if (connections.size() >= config.maxConnected + 4 || unauthenticated >= 4 || !tlsContext)
    {
        log("refused a connection (too many)");
        return 0;
    }
    auto connection = std::make_unique<Connection>();
    connection->id = nextConnectionId++;
    connection->session = std::make_unique<tls::Session>(tlsContext);
    const std::int64_t now = steadyNanoseconds();
    connection->createdAt = now;
    connection->lastActivity = now;
    connection->lastPingAt = now;
    const std::uint64_t id = connection->id;
    connections.emplace(id, std::move(connection));
    return id;
}

Connection* StreamServer::Impl::findConnection(std::uint64_t id)
{
    const auto found = connections.find(id);
    return found == connections.end() ? nullptr : found->second.get();
}

bool StreamServer::Impl::anyListening() const
{
    for (const auto& entry : connections)
        if (entry.second->listening)
            return true;
    return false;
}

double StreamServer::Impl::queuedMs(const Connection& connection) const
{
    return double(connection.backlogFrames + connection.unflushedFrames) * 1000.0 / config.outputRate;
}

void StreamServer::Impl::handleData(std::uint64_t id, const std::uint8_t* bytes, std::size_t n)
{
    Connection* connection = findConnection(id);
    if (!connection)
        return;
    connection->lastActivity = steadyNanoseconds();
    if (!connection->session->feed(bytes, n, &connection->plaintext))
    {
        // The alert the session wrote as it failed still goes out as far as the socket takes it at once.
        flushTls(*connection, 0);
        closeConnection(id, "TLS: " + connection->session->lastError());
        return;
    }
    flushTls(*connection, 0);
    if (connection->state == ConnectionState::handshaking && connection->session->handshakeDone())
        connection->state = ConnectionState::awaitingHello;
    if (connection->plaintext.empty())
        return;
    const bool parsed = connection->parser.feed(connection->plaintext.data(), connection->plaintext.size());
    connection->plaintext.clear();
    handleFrames(id);
    connection = findConnection(id);
    if (connection && !parsed)
        closeConnection(id, std::string("protocol error: ") + parseErrorName(int(connection->parser.error)));
}

void StreamServer::Impl::handleFrames(std::uint64_t id)
{
    for (;;)
    {
        Connection* connection = findConnection(id);
        if (!connection)
            return;
        std::optional<Frame> frame = connection->parser.next();
        if (!frame)
            return;
        switch (frame->type)
        {
            case MessageType::ping:
                if (const auto value = decodeU64(frame->payload))
                {
                    frameBuffer.clear();
                    encodePong(frameBuffer, *value);
                    sendFrame(*connection, frameBuffer, 0);
                }
                break;
            case MessageType::pong:
                if (const auto value = decodeU64(frame->payload))
                {
                    // A value from the phone that lies ahead of our clock is no round trip at all, not one
                    // of some 584 years (nor, wrapped around, one as long as the clock's own reading).
                    const auto now = static_cast<std::uint64_t>(steadyNanoseconds());
                    if (*value <= now)
                        connection->rttMs = static_cast<double>(now - *value) / 1e6;
                }
                break;
            default:
                switch (connection->state)
                {
                    case ConnectionState::handshaking:
                        // Dropped, and the loop ends: the frames cut behind it stay in the parser until
                        // data that decrypts to more plaintext runs this loop again.
                        return;
                    case ConnectionState::awaitingHello:
                        handleHello(*connection, *frame);
                        break;
                    case ConnectionState::awaitingAuth:
                        handleAuthOrPair(*connection, *frame);
                        break;
                    case ConnectionState::awaitingApproval:
                        break;
                    case ConnectionState::authenticated:
                        handleListen(*connection, *frame);
                        break;
                    default:
                        break;
                }
                break;
        }
        connection = findConnection(id);
        if (connection && connection->state != ConnectionState::authenticated &&
            connection->backlog.size() > kMaxUnauthenticatedBacklog)
        {
            closeConnection(id, "too much unread data before authentication");
            return;
        }
    }
}

void StreamServer::Impl::handleHello(Connection& connection, const Frame& frame)
{
    if (frame.type == MessageType::hello)
    {
        const auto hello = decodeHello(frame.payload);
        if (hello && hello->role == Role::phone)
        {
            connection.name = hello->name;
            connection.capabilities = hello->capabilities;
            randomBytes(connection.nonce.data(), connection.nonce.size());
            frameBuffer.clear();
            Hello ours;
            ours.role = Role::computer;
            ours.capabilities = kCapabilitiesOfComputer;
            ours.name = config.name;
            encodeHello(frameBuffer, ours);
            encodeChallenge(frameBuffer, connection.nonce, store->identity.serverId);
            sendFrame(connection, frameBuffer, 0);
            connection.state = ConnectionState::awaitingAuth;
            return;
        }
    }
    const std::uint64_t id = connection.id;
    sendError(connection, ErrorCode::badMessage, "expected HELLO");
    closeConnectionAfterFlush(id, "bad HELLO");
}

void StreamServer::Impl::handleAuthOrPair(Connection& connection, const Frame& frame)
{
    const std::uint64_t id = connection.id;
    if (frame.type == MessageType::auth)
    {
        if (const auto auth = decodeAuth(frame.payload))
        {
            std::string storeError;
            const auto device = store->findDevice(auth->deviceId, &storeError);
            if (!storeError.empty())
            {
                // No answer either way. Told that it is not paired, the phone would pair again; closed
                // without a notice, it tries again later as after any lost connection.
                closeConnection(id, "pairing store unreadable: " + storeError);
                return;
            }
            if (device)
            {
                const Digest expected = authProof(device->key.data(), store->identity.serverId.data(),
                                                  connection.nonce.data(), auth->deviceId.data());
                if (constantTimeEqual(expected.data(), auth->proof.data(), expected.size()))
                {
                    connectPhone(connection, auth->deviceId, true);
                    return;
                }
            }
        }
        sendError(connection, ErrorCode::notPaired, "This phone isn't paired with this computer.");
        closeConnectionAfterFlush(id, "authentication failed");
        return;
    }
    if (frame.type == MessageType::pairRequest)
    {
        if (const auto request = decodePairRequest(frame.payload))
        {
            handlePairRequest(connection, *request);
            return;
        }
        sendError(connection, ErrorCode::badMessage, "bad PAIR_REQUEST");
        closeConnectionAfterFlush(id, "bad PAIR_REQUEST");
        return;
    }
    sendError(connection, ErrorCode::notPaired, "Pair this phone first.");
    closeConnectionAfterFlush(id, "not authenticated");
}

void StreamServer::Impl::connectPhone(Connection& connection, const DeviceId& id, bool alreadyPaired)
{
    std::vector<std::uint64_t> older;
    for (const auto& entry : connections)
        if (entry.second.get() != &connection && entry.second->state == ConnectionState::authenticated &&
            entry.second->deviceId == id)
            older.push_back(entry.first);
    for (const std::uint64_t olderId : older)
    {
        if (Connection* other = findConnection(olderId))
        {
            frameBuffer.clear();
            encodeStop(frameBuffer, StopReason::replaced);
            sendFrame(*other, frameBuffer, 0);
            closeConnectionAfterFlush(olderId, "replaced by the same phone reconnecting");
        }
    }
    std::uint64_t authenticated = 0;
    for (const auto& entry : connections)
        if (entry.second->state == ConnectionState::authenticated)
            ++authenticated;
    if (authenticated >= config.maxConnected)
    {
        const std::uint64_t connectionId = connection.id;
        sendError(connection, ErrorCode::tooManyPhones, "Too many phones are listening to this source.");
        closeConnectionAfterFlush(connectionId, "listener limit");
        return;
    }
    connection.deviceId = id;
    connection.state = ConnectionState::authenticated;
    connection.lastActivity = steadyNanoseconds();
    if (alreadyPaired)
    {
        frameBuffer.clear();
        encodeAuthOk(frameBuffer);
        sendFrame(connection, frameBuffer, 0);
    }
    log(quotedName(connection.name) + " connected (" + (alreadyPaired ? "paired phone" : "newly paired") +
        ")");
    rebuildStatus();
}

void StreamServer::Impl::handleListen(Connection& connection, const Frame& frame)
{
    if (frame.type == MessageType::listen)
    {
        if (connection.listening)
            return;
        if (!anyListening())
            resetStream();
        if (const auto listen = decodeListen(frame.payload))
            connection.options = listen->second;
        connection.listening = true;
        connection.droppedSinceStatus = false;
        connection.lastStatusBits = 0;
        sendStreamFormat(connection);
        log(quotedName(connection.name) + " is listening");
        rebuildStatus();
        return;
    }
    if (frame.type == MessageType::stop)
    {
        if (connection.listening)
            log(quotedName(connection.name) + " stopped listening");
        connection.listening = false;
        rebuildStatus();
    }
}

void StreamServer::Impl::flushTls(Connection& connection, std::uint64_t frames)
{
    tlsOutput.clear();
    connection.session->takeOutput(&tlsOutput);
    if (tlsOutput.empty())
        return;
    connection.backlog.push_back({steadyNanoseconds(), frames});
    connection.backlogFrames += frames;
    send(connection.id, tlsOutput.data(), tlsOutput.size());
}

void StreamServer::Impl::holdFrame(Connection& connection, const std::vector<std::uint8_t>& bytes,
                                   std::uint64_t frames)
{
    if (!connection.session->write(bytes.data(), bytes.size()))
        return;
    connection.holdsFrames = true;
    connection.unflushedFrames += frames;
}

void StreamServer::Impl::flushHeldFrames()
{
    for (const auto& entry : connections)
    {
        Connection& c = *entry.second;
        if (!c.holdsFrames)
            continue;
        const std::uint64_t frames = c.unflushedFrames;
        c.holdsFrames = false;
        c.unflushedFrames = 0;
        flushTls(c, frames);
    }
}

void StreamServer::Impl::onBufferSent(std::uint64_t id)
{
    Connection* connection = findConnection(id);
    if (!connection || connection->backlog.empty())
        return;
    connection->backlogFrames -= connection->backlog.front().frames;
    connection->backlog.pop_front();
}

void StreamServer::Impl::sendError(Connection& connection, std::uint16_t code, const std::string& text)
{
    frameBuffer.clear();
    encodeErrorNotice(frameBuffer, Notice{code, text});
    sendFrame(connection, frameBuffer, 0);
}

void StreamServer::Impl::sendFrame(Connection& connection, const std::vector<std::uint8_t>& bytes,
                                   std::uint64_t frames)
{
    if (connection.session->write(bytes.data(), bytes.size()))
        flushTls(connection, frames);
}

void StreamServer::Impl::closeConnection(std::uint64_t id, const std::string& reason)
{
    dropConnection(id, reason, false);
}

void StreamServer::Impl::closeConnectionAfterFlush(std::uint64_t id, const std::string& reason)
{
    dropConnection(id, reason, true);
}

void StreamServer::Impl::dropConnection(std::uint64_t id, const std::string& reason, bool flushFirst)
{
    // The socket is closed even without a connection record: the transport may still hold one under this
    // id (it reports an end of stream for it, for instance), and left open it would be reported again by
    // every poll.
    const auto found = connections.find(id);
    if (found != connections.end())
    {
        const std::string& name = found->second->name;
        log("closing " + (name.empty() ? std::string("connection") : quotedName(name)) + ": " + reason);
    }
    if (flushFirst)
        closeAfterFlush(id);
    else
        closeNow(id);
    if (found == connections.end())
        return;
    connections.erase(found);
    rebuildStatus();
}

} // namespace brovanelle
