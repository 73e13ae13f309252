// Pairing: the window and its two one-use secrets, PAIR_REQUEST, the user's answer, saving, refusing and
// forgetting a phone, and the pairing URI. Network thread only.

#include <ctime>

#include "engine/security/Crypto.h"
#include "engine/security/Identity.h"
#include "engine/security/TextEncoding.h"
#include "engine/server/Connection.h"
#include "engine/server/PairingCode.h"
#include "engine/server/PrintableText.h"
#include "engine/server/SteadyClock.h"
#include "engine/server/StreamServerImpl.h"
#include "engine/store/PairingStore.h"
#include "engine/wire/MessageCodec.h"
#include "platform/NetworkAdapters.h"

namespace brovanelle
{

// Turns a pair request into a stored device key along one of two paths. handlePairRequest checks
// the window first; a matching QR token leads straight to savePairing, while a matching code parks
// the connection until respondToPairing brings the user's answer. Refusals end in rejectPairing,
// which sends the reason and closes once it is flushed. A change to the window, token or code has
// to be followed by buildPairingUri, which copies them into the status under statusMutex; the
// members themselves are used here without a lock, so these methods must stay on one thread.
void StreamServer::Impl::openPairing()
{
    pairingOpen = true;
    // Cut to whole milliseconds, then scaled to the nanoseconds of steadyNanoseconds: 1.2345 s
    // gives 1234 ms, stored as 1234000000 ns past now.
    const auto windowMs = static_cast<std::int64_t>(config.pairingWindowSec * 1000.0);
    pairingDeadline.store(steadyNanoseconds() + windowMs * 1000000);
    randomBytes(qrToken.data(), qrToken.size());
    pairingCode = makePairingCode();
    wrongCodes = 0;
    log("pairing open");
    buildPairingUri();
}

void StreamServer::Impl::closePairing()
{
    // Closing twice is harmless: the second call draws no token and logs nothing.
    if (!pairingOpen)
        return;
    pairingOpen = false;
    // A closed window keeps a token nobody has seen, so a URI shown earlier never works again.
    randomBytes(qrToken.data(), qrToken.size());
    pairingCode.clear();
    log("pairing closed");
    buildPairingUri();
}

std::string StreamServer::Impl::makePairingCode()
{
    // Draws until pairingCodeFromDraw accepts: 1000042 gives "000042", while 4294000000 and above
    // are refused and drawn again.
    for (;;)
    {
        std::uint32_t value = 0;
        randomBytes(&value, sizeof value);
        if (auto code = pairingCodeFromDraw(value))
            return *code;
    }
}

void StreamServer::Impl::handlePairRequest(Connection& connection, const PairRequest& request)
{
    const std::int64_t now = steadyNanoseconds();
    if (!pairingOpen)
    {
        rejectPairing(connection, RejectCode::notOpen, "Pairing isn't open on the computer.");
        return;
    }
    // The deadline is enforced when a request arrives, and one landing exactly on it still counts.
    // The first late phone closes the window and is told the code expired; later ones get notOpen
    // above.
    if (pairingDeadline.load() < now)
    {
        closePairing();
        rejectPairing(connection, RejectCode::expired, "The pairing code expired. Open pairing again.");
        return;
    }
    if (request.method == PairMethod::qrToken)
    {
        // The sizes are compared first, so the constant-time comparison never reads past a shorter
        // secret.
        if (request.secret.size() == qrToken.size() &&
            constantTimeEqual(request.secret.data(), qrToken.data(), qrToken.size()))
        {
            // Replaced before saving, so the token is spent even if the store then fails.
            randomBytes(qrToken.data(), qrToken.size());
            buildPairingUri();
            connection.deviceId = request.deviceId;
            if (!request.name.empty())
                connection.name = request.name;
            savePairing(connection);
            return;
        }
        rejectPairing(connection, RejectCode::secretRefused, "That QR code is no longer valid.");
        return;
    }
    // Tested before the code is compared: after five wrong codes the sixth attempt closes the
    // window even if its code is right. Refused QR tokens do not count, and a right code does not
    // reset the count; only openPairing does.
    if (wrongCodes >= 5)
    {
        closePairing();
        rejectPairing(connection, RejectCode::tooManyWrongCodes, "Too many wrong codes. Open pairing again.");
        return;
    }
    if (!pairingCode.empty() && request.secret.size() == pairingCode.size() &&
        constantTimeEqual(request.secret.data(), pairingCode.data(), pairingCode.size()))
    {
        // A new code at once, so a second phone cannot use the one just accepted while the window
        // stays open.
        pairingCode = makePairingCode();
        connection.deviceId = request.deviceId;
        if (!request.name.empty())
            connection.name = request.name;
        connection.state = ConnectionState::awaitingApproval;
        // The user's answer names this number, not the connection, so an answer to an earlier
        // request cannot approve a later one.
        connection.approvalRequestId = nextApprovalRequestId++;
        connection.approvalAt = now;
        frameBuffer.clear();
        encodePairPending(frameBuffer);
        sendFrame(connection, frameBuffer, 0);
        log("pairing request from " + quotedName(connection.name) + " waiting for approval");
        buildPairingUri();
        rebuildStatus();
        return;
    }
    ++wrongCodes;
    rejectPairing(connection, RejectCode::secretRefused, "Wrong code.");
}

void StreamServer::Impl::respondToPairing(std::uint64_t requestId, bool accept)
{
    Connection* waiting = nullptr;
    for (const auto& entry : connections)
    {
        if (entry.second->state == ConnectionState::awaitingApproval &&
            entry.second->approvalRequestId == requestId)
        {
            waiting = entry.second.get();
            break;
        }
    }
    // An unknown id, or a phone that is no longer waiting, makes the answer a no-op. The window is
    // not checked, so a phone already waiting can be approved after it has closed.
    if (!waiting)
        return;
    // Either call may erase the record, and each ends by rebuilding the status: nothing touches
    // `waiting` afterwards.
    if (accept)
        savePairing(*waiting);
    else
        rejectPairing(*waiting, RejectCode::declined, "Declined on the computer.");
}

void StreamServer::Impl::savePairing(Connection& connection)
{
    PairedDevice device;
    device.id = connection.deviceId;
    device.name = connection.name;
    randomBytes(device.key.data(), device.key.size());
    // Wall-clock time, unlike the deadline: a steady clock's value would mean nothing after a
    // restart.
    device.pairedAt = static_cast<std::int64_t>(std::time(nullptr));
    std::string error;
    // The key is sent only once it is stored, so a phone never receives a key that this computer
    // failed to save.
    if (store->addDevice(device, &error))
    {
        frameBuffer.clear();
        encodePaired(frameBuffer, store->identity.serverId, device.key);
        sendFrame(connection, frameBuffer, 0);
        log("paired " + quotedName(connection.name));
        connectPhone(connection, device.id, false);
        return;
    }
    log("saving pairing failed: " + error);
    rejectPairing(connection, RejectCode::secretRefused, "The computer couldn't save the pairing.");
}

void StreamServer::Impl::rejectPairing(Connection& connection, std::uint16_t code, const std::string& text)
{
    // Copied before sending, so that the close below needs only the id and not the record.
    const std::uint64_t id = connection.id;
    frameBuffer.clear();
    encodePairRejected(frameBuffer, Notice{code, text});
    sendFrame(connection, frameBuffer, 0);
    closeConnectionAfterFlush(id, "pairing rejected: " + text);
}

void StreamServer::Impl::forgetDevice(const DeviceId& id)
{
    std::string error;
    // A failed removal is only logged; the phone's connections are closed all the same.
    if (!store->removeDevice(id, &error))
        log("forgetting a phone failed: " + error);
    // A phone still waiting for approval under this id goes too: approving it later would pair again
    // the phone the user has just forgotten.
    std::vector<std::uint64_t> ids;
    for (const auto& entry : connections)
    {
        const Connection& c = *entry.second;
        const bool authenticatedAs = c.state == ConnectionState::authenticated && c.deviceId == id;
        const bool waitingAs = c.state == ConnectionState::awaitingApproval && c.deviceId == id;
        if (authenticatedAs || waitingAs)
            ids.push_back(entry.first);
    }
    // Closing may erase entries from connections, which would break a loop over the map itself;
    // hence the ids gathered first and the fresh lookup for each.
    for (const std::uint64_t connectionId : ids)
    {
        if (Connection* connection = findConnection(connectionId))
            sendError(*connection, ErrorCode::notPaired, "This computer forgot this phone.");
        closeConnectionAfterFlush(connectionId, "pairing removed");
    }
}

void StreamServer::Impl::buildPairingUri()
{
    const Identity& identity = store->identity;
    const std::string sas = computeSas(identity.certFingerprint.data());
    std::string qrText;
    std::string code;
    // With the window closed both texts stay empty, which clears the old URI and code from the
    // status; the sas is published either way.
    if (pairingOpen)
    {
        std::uint16_t port = 0;
        {
            // Released before the lock further down: statusMutex is not recursive, so holding it
            // until there would deadlock.
            std::lock_guard<std::mutex> lock(statusMutex);
            port = status.port;
        }
        code = pairingCode;
        // Hex and base64url need no escaping inside a query; the name is free text, where a bare &
        // would start another parameter.
        qrText = "brovanelle://pair?v=1&id=" + hexEncode(identity.serverId.data(), identity.serverId.size()) +
                 "&fp=" + base64UrlEncode(identity.certFingerprint.data(), identity.certFingerprint.size()) +
                 "&t=" + base64UrlEncode(qrToken.data(), qrToken.size()) +
                 "&h=" + platform::localIPv4Address() + "&p=" + std::to_string(port) +
                 "&n=" + percentEncode(config.name);
    }
    std::lock_guard<std::mutex> lock(statusMutex);
    status.pairing.open = pairingOpen;
    status.pairing.qrText = qrText;
    status.pairing.code = code;
    status.pairing.sas = sas;
    status.pairingSecondsLeft = 0.0;
}

std::string StreamServer::Impl::percentEncode(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text)
    {
        // Where char is signed, the byte 0xC3 would be negative and index digits below zero. As
        // unsigned it gives "%C3", so a UTF-8 character is escaped byte by byte.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                                byte == '~';
        if (unreserved)
        {
            out += c;
            continue;
        }
        out += '%';
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    }
    return out;
}

} // namespace brovanelle
