// Starting the engine, on the in-memory transport.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "engine/server/StreamServer.h"
#include "tests/support/MemoryEngine.h"

namespace brovanelle::test
{
namespace
{

using EngineStart = MemoryEngineTest;

TEST_F(EngineStart, StartWhileListeningKeepsTheContextAndTheStatus)
{
    // The second start must find the engine already running: the same context pointer shows that
    // the TLS setup was not repeated, and a single recorded port shows that no second listen took
    // place.
    makeEngine(config());
    StreamServer server(engine);
    ASSERT_TRUE(server.start());
    const auto context = engine->tlsContext;
    ASSERT_NE(context, nullptr);

    ASSERT_TRUE(server.start());
    EXPECT_EQ(engine->tlsContext, context);
    EXPECT_EQ(engine->listeningPorts.size(), 1u);
}

TEST_F(EngineStart, SecuritySetupFailureFailsTheStartWithItsText)
{
    StreamServer::Config c = config();
    c.storePath = "/proc/brovanelle-no-such-folder/pairing"; // no lock file can be made there
    makeEngine(std::move(c));
    StreamServer server(engine);

    EXPECT_FALSE(server.start());
    // One copy serves all the checks, so the state and the error text belong to the same moment.
    // The log line is then built from that text, which ties the two together.
    const StreamServer::Status status = server.status();
    EXPECT_EQ(status.state, ServerState::failed);
    ASSERT_FALSE(status.error.empty());
    EXPECT_NE(std::find(engine->logs.begin(), engine->logs.end(), "security setup failed: " + status.error),
              engine->logs.end());
    // The setup fails before a port is taken, so a failed start leaves nothing listening.
    EXPECT_TRUE(engine->listeningPorts.empty());
}

TEST_F(EngineStart, AStoreWithoutAUsableIdentityIsKeptBesideTheNewOneAndTheLogSaysWhere)
{
    const std::string path = dir.file("pairing");
    {
        // The inner scope closes the stream, so the bytes are on file before the engine reads
        // them.
        std::ofstream damaged(path, std::ios::binary);
        damaged << "brovanelle-pairing 1\nsender 00\nkey *\ncert *\n";
    }
    makeEngine(config());
    StreamServer server(engine);
    ASSERT_TRUE(server.start());
    const std::string kept = path + ".damaged-1";
    EXPECT_NE(
        std::find(engine->logs.begin(), engine->logs.end(),
                  "the pairing store held no usable identity: a new one was made, the old store is kept as " +
                      kept),
        engine->logs.end());
    // Stream-buffer iterators skip no whitespace, so the newlines are compared too. A missing copy
    // would read as empty and fail.
    std::ifstream copy(kept, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}),
              "brovanelle-pairing 1\nsender 00\nkey *\ncert *\n");
}

} // namespace
} // namespace brovanelle::test
