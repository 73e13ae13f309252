// One phone connection through the whole engine: a real TLS 1.3 handshake on the in-memory transport,
// then a script of what the phone and the world around it do, each step one byte and its arguments:
// arbitrary plaintext, HELLO, AUTH (valid for a paired phone, or any 48 bytes), PAIR_REQUEST with the
// window's real secrets or wrong ones, the user opening, closing, approving, declining and forgetting,
// time passing (up to the longest limits), audio and format changes, LISTEN and STOP, a phone that stops
// reading, and bytes that bypass the phone's TLS.
//
// After every step: the engine holds at most this one connection; its parser, scratch and backlog stay
// bounded; the backlog describes exactly the buffers the transport still holds; every frame the computer
// sent parses. At the end the engine stops with no connection left, and the leak checker sees the rest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "engine/audio/AudioFifo.h"
#include "engine/security/Crypto.h"
#include "engine/security/TlsContext.h"
#include "engine/server/Connection.h"
#include "engine/store/PairingStore.h"
#include "engine/wire/WireFormat.h"
#include "fuzz/FuzzScript.h"
#include "tests/support/ManualClock.h"
#include "tests/support/MemoryTransport.h"
#include "tests/support/SimulatedPhone.h"

using namespace brovanelle;
using namespace brovanelle::test;

using brovanelle::fuzz::Script;

namespace
{

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// The phone the store knows from the start, so that a valid AUTH is one step away.
constexpr std::uint8_t kKnownIdByte = 0x5A;
constexpr std::uint8_t kKnownKeyByte = 0xA5;

struct World
{
    std::string storePath;
    std::string pristineStore; // the store file with the identity and the known phone
    ManualClock clock;
    AudioFifo fifo;
    DeviceId knownId{};
    std::array<std::uint8_t, 32> knownKey{};
    Identity identity;
    std::shared_ptr<tls::Context> tlsContext;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

World& world()
{
    static World* const made = []
    {
        // A folder in memory when there is one: pairing saves the store, with an fsync, many times over.
        char folder[] = "/dev/shm/brovanelle-fuzz-XXXXXX";
        char fallback[] = "/tmp/brovanelle-fuzz-XXXXXX";
        const char* dir = mkdtemp(folder);
        if (dir == nullptr)
            dir = mkdtemp(fallback);
        require(dir != nullptr);
        setenv("XDG_CONFIG_HOME", (std::string(dir) + "/config").c_str(), 1);
        auto* w = new World;
        w->storePath = std::string(dir) + "/pairing";
        w->knownId.fill(kKnownIdByte);
        w->knownKey.fill(kKnownKeyByte);
        PairingStore store(w->storePath);
        require(store.ensureIdentity(nullptr));
        PairedDevice known;
        known.id = w->knownId;
        known.name = "known phone";
        known.key = w->knownKey;
        require(store.addDevice(known, nullptr));
        w->pristineStore = readFile(w->storePath);
        w->identity = store.identity;
        w->tlsContext = tls::makeContext(store.identity, nullptr);
        require(w->tlsContext != nullptr);
        require(!w->pristineStore.empty());
        return w;
    }();
    return *made;
}

void checkInvariants(MemoryTransport& engine, const SimulatedPhone& phone, std::uint64_t id)
{
    require(engine.connections.size() <= 1);
    if (const Connection* c = engine.findConnection(id))
    {
        require(c->parser.bufferedBytes() < 16 + kMaxPayload);
        require(c->plaintext.empty());
        // Before authenticating a peer may keep only a few buffers unread; afterwards the stale limit and
        // the queue limit bound what waits for it.
        require(c->state == ConnectionState::authenticated || c->backlog.size() <= 65);
        require(c->backlog.size() <= 4096);
        require(engine.queuedBuffers(id) == c->backlog.size());
        std::uint64_t frames = 0;
        for (const BacklogEntry& entry : c->backlog)
            frames += entry.frames;
        require(frames == c->backlogFrames);
    }
    // Everything the computer sent was a well-formed frame.
    require(phone.closeReason().rfind("bad frame from the computer", 0) != 0);
    std::lock_guard<std::mutex> lock(engine.statusMutex);
    require(engine.status.phones.size() + engine.status.pending.size() <= 1);
}

void writeAudio(AudioFifo& fifo, Script& script)
{
    const std::uint64_t frames = std::uint64_t(script.byte()) * 16;
    const std::uint64_t channels = fifo.channels.load();
    const float level = float(static_cast<std::int8_t>(script.byte())) / 100.0f; // beyond +-1 too
    std::vector<std::vector<float>> samples(channels, std::vector<float>(frames, level));
    std::vector<const float*> pointers;
    for (std::uint64_t c = 0; c < channels; ++c)
    {
        for (std::uint64_t i = 0; i < frames; i += 7)
            samples[c][i] = -level;
        pointers.push_back(samples[c].data());
    }
    if (frames > 0)
        fifo.write(pointers.data(), channels, frames);
}

void runScript(MemoryTransport& engine, SimulatedPhone& phone, Script& script, World& w)
{
    const std::uint64_t id = phone.connectionId();
    for (int step = 0; step < 256 && !script.done(); ++step)
    {
        const std::uint8_t op = script.byte();
        const bool flag = (op & 0x80) != 0;
        switch (op % 16)
        {
            case 0:
                phone.sendPlain(script.bytes(script.byte()));
                break;
            case 1:
                phone.sendFrame(MessageType::hello,
                                helloPayload(script.text(script.byte() % 80), script.byte(), flag ? 1 : 2));
                break;
            case 2:
                // A valid proof for the known phone over this connection's nonce (a wrong one with flag).
                if (const Connection* c = engine.findConnection(id))
                {
                    Digest proof = authProof(w.knownKey.data(), engine.store->identity.serverId.data(),
                                             c->nonce.data(), w.knownId.data());
                    proof[0] ^= flag ? 1 : 0;
                    phone.sendFrame(MessageType::auth, authPayload(w.knownId, proof));
                }
                break;
            case 3:
                phone.sendFrame(MessageType::auth, script.bytes(script.byte() % 64));
                break;
            case 4:
            {
                std::string token(engine.qrToken.begin(), engine.qrToken.end());
                if (flag)
                    token[script.byte() % token.size()] ^= 1;
                DeviceId device{};
                device[0] = script.byte();
                phone.sendFrame(
                    MessageType::pairRequest,
                    pairRequestPayload(PairMethod::qrToken, device, token, script.text(script.byte() % 80)));
                break;
            }
            case 5:
            {
                std::string code = engine.pairingCode;
                if (flag || code.empty())
                    code = script.text(script.byte() % 40);
                DeviceId device{};
                device[0] = script.byte();
                phone.sendFrame(
                    MessageType::pairRequest,
                    pairRequestPayload(PairMethod::code, device, code, script.text(script.byte() % 80)));
                break;
            }
            case 6:
                if (flag)
                    engine.closePairing();
                else
                    engine.openPairing();
                break;
            case 7:
            {
                std::uint64_t request = script.byte();
                {
                    std::lock_guard<std::mutex> lock(engine.statusMutex);
                    if (!engine.status.pending.empty() && (op & 0x40))
                        request = engine.status.pending.front().requestId;
                }
                engine.respondToPairing(request, flag);
                break;
            }
            case 8:
            {
                // A few ticks, or one jump past a limit, as a network thread held up that long would see.
                static const std::int64_t jumps[] = {1000, 3000, 10000, 120000, 300000};
                if (flag)
                {
                    w.clock.advanceMs(jumps[script.byte() % 5] + 1);
                    engine.runPass();
                }
                else
                    engine.runFor((std::int64_t(script.byte() % 64) + 1) * MemoryTransport::kTickMs);
                break;
            }
            case 9:
                if (flag)
                    w.fifo.setFormat(script.byte() % 14, script.byte() % 9);
                writeAudio(w.fifo, script);
                engine.runPass();
                break;
            case 10:
                if (flag)
                    phone.sendFrame(MessageType::stop, script.bytes(script.byte() % 8));
                else
                    phone.sendFrame(MessageType::listen, script.bytes(script.byte() % 12));
                break;
            case 11:
                phone.answerPings = !flag;
                phone.drain();
                break;
            case 12:
                engine.holdReading(id, flag);
                break;
            case 13:
            {
                // Ciphertext that did not come from the phone's TLS.
                const auto bytes = script.bytes(script.byte());
                engine.receive(id, bytes.data(), bytes.size());
                break;
            }
            case 14:
            {
                static const double rates[] = {48000.0, 44100.0, 96000.0, 8000.0, 0.0, -1.0, 1e9, 22050.5};
                if (flag)
                    engine.forgetDevice((op & 0x40) ? w.knownId : DeviceId{});
                else if (op & 0x40)
                    engine.nonRealtime.store(!engine.nonRealtime.load());
                else
                    engine.requestedSourceRate.store(rates[script.byte() % 8]);
                break;
            }
            case 15:
                phone.sendFrame(flag ? MessageType::pong : MessageType::ping, u64Payload(script.u64()));
                break;
        }
        checkInvariants(engine, phone, id);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    World& w = world();
    {
        // Every input starts from the same store and an empty FIFO in the stereo layout.
        std::ofstream store(w.storePath, std::ios::binary | std::ios::trunc);
        store << w.pristineStore;
    }
    w.fifo.readIndex.store(0);
    w.fifo.writeIndex.store(0);
    w.fifo.overflowed.store(false);
    w.fifo.droppedFrames.store(0);
    w.fifo.channels.store(2);
    w.fifo.layoutId.store(2);
    w.fifo.generation.store(0);

    StreamServer::Config config;
    config.name = "Fuzz Mix";
    config.advertise = false;
    config.storePath = w.storePath;
    // As start() does, but with the identity read and the TLS context made once: decoding the one and
    // making the other would be most of an input's time.
    auto engine = MemoryTransport::make(&w.fifo, std::move(config), w.clock);
    engine->store->identity = w.identity;
    engine->tlsContext = w.tlsContext;
    require(engine->startListening());
    std::uint64_t id = 0;
    {
        SimulatedPhone phone("fuzz phone");
        require(phone.connect(*engine));
        id = phone.connectionId();
        Script script{data, size};
        runScript(*engine, phone, script, w);
        // The phone goes first (its close reaches the engine), then the engine stops and drains.
    }
    engine->stop();
    require(engine->connections.empty());
    // A close still waiting for its queue ends once its grace has passed.
    w.clock.advanceMs(MemoryTransport::kCloseGraceMs);
    engine->runPass();
    require(engine->isClosed(id));
    return 0;
}
