// A real outside TLS client against the running engine: OpenSSL's s_client.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include "tests/e2e/PhoneFlows.h"
#include "tests/support/RunCommand.h"

namespace brovanelle::test
{
namespace
{

struct ClientCase
{
    const char* label;
    const char* options;
    bool handshakeCompletes;
    const char* expectedText; // in the client's output
};

struct ClientRun
{
    int exitStatus = -1;
    std::string output;
};

ClientRun runClient(std::uint16_t port, const std::string& options)
{
    // stdin at end of file: the client closes the session right after the handshake. The time limit
    // keeps a client that would wait on the server from holding the test.
    const std::string command = "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                " " + options + " </dev/null 2>&1";
    ClientRun run;
    int status = -1; // kept when the client cannot be started; WIFEXITED rejects it
    run.output = runCommand(command, &status);
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class TlsClients : public EngineEndToEnd, public ::testing::WithParamInterface<ClientCase>
{
protected:
    void SetUp() override { startHarness(); }
};

TEST_P(TlsClients, MeetTheServersProtocolRules)
{
    const ClientCase& c = GetParam();
    const ClientRun run = runClient(port, c.options);
    EXPECT_NE(run.output.find(c.expectedText), std::string::npos) << run.output;
    if (c.handshakeCompletes)
    {
        EXPECT_EQ(run.exitStatus, 0) << run.output;
        EXPECT_NE(run.output.find("TLSv1.3"), std::string::npos) << run.output;
    }
    else
    {
        EXPECT_NE(run.exitStatus, 0) << run.output;
        EXPECT_EQ(run.output.find("Cipher is TLS_"), std::string::npos) << run.output;
    }
}

INSTANTIATE_TEST_SUITE_P(OpenSslSClient, TlsClients,
                         ::testing::Values(ClientCase{"tls13_alpn", "-tls1_3 -alpn brovanelle/1", true,
                                                      "ALPN protocol: brovanelle/1"},
                                           ClientCase{"tls13_no_alpn", "-tls1_3", true, "No ALPN negotiated"},
                                           ClientCase{"tls13_other_alpn", "-tls1_3 -alpn h2", false,
                                                      "no application protocol"},
                                           ClientCase{"tls12", "-tls1_2", false, "protocol version"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.label); });

} // namespace
} // namespace brovanelle::test
