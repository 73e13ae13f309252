/*
 * Runs the engine's TLS session against a real OpenSSL client in one process, without sockets. The
 * test itself carries the bytes: what the client queued goes into feed(), and what takeOutput()
 * hands out goes back to the client, so a test can split, join or damage them on the way. The
 * fixture makes a fresh server context for each test from one identity that is generated once. Two
 * parameterised suites vary what the client offers and what the identity contains.
 */
#include "engine/security/TlsSession.h"

#include "tests/support/HexBytes.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace brovanelle::tls
{
namespace
{

using Bytes = std::vector<std::uint8_t>;

// TLS alert descriptions, compared with the low byte that the client's info callback receives.
constexpr int kAlertBadRecordMac = 20;
constexpr int kAlertProtocolVersion = 70;
constexpr int kAlertNoApplicationProtocol = 120;

using test::textBytes;

std::string textOf(const Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::string drain(BIO* bio)
{
    // The pointer refers to the BIO's own memory and nothing is consumed, so the text has to be
    // copied before the BIO is freed.
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// A fresh EC P-256 key, for the certificate or as a key that belongs to no certificate.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> newKey()
{
    return {EVP_EC_gen("P-256"), EVP_PKEY_free};
}

// The traditional form of an EC key is SEC 1, labelled "EC PRIVATE KEY"; the other is PKCS #8,
// labelled "PRIVATE KEY". The truncated key case below depends on the first label.
std::string keyPem(EVP_PKEY* key, bool traditional)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (traditional)
        PEM_write_bio_PrivateKey_traditional(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    else
        PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return drain(out.get());
}

std::string encryptedKeyPem(EVP_PKEY* key)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    // With no callback given, OpenSSL takes the last argument as a null-terminated passphrase.
    // That parameter is not const, hence an array and not a literal.
    char password[] = "secret";
    PEM_write_bio_PrivateKey(out.get(), key, EVP_aes_128_cbc(), nullptr, 0, nullptr, password);
    return drain(out.get());
}

// The computer's identity as the pairing store would hold it: a SEC 1 key and a self-signed certificate.
Identity makeIdentity()
{
    auto key = newKey();
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    // The field counts from zero, so 2 stands for X.509 version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago until an hour from now, so the certificate is current at whatever
    // time the tests run.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Studio"), -1,
                               -1, 0);
    // The issuer equals the subject and the signing key is the certificate's own, which makes it
    // self-signed. Signing has to come last, because the signature covers the fields set before
    // it.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());

    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(out.get(), cert.get());

    Identity identity;
    identity.certPem = drain(out.get());
    identity.keyPem = keyPem(key.get(), true);
    return identity;
}

const Identity& testIdentity()
{
    // Generated on first use and then shared, so the context and the test that compares the
    // presented certificate see the same PEM text.
    static const Identity identity = makeIdentity();
    return identity;
}

struct ClientOptions
{
    int maxVersion = TLS1_3_VERSION;
    std::vector<std::string> alpn{"brovanelle/1"};
};

// A real OpenSSL client on its own memory buffers. Bytes move between it and a Session only through
// the session's public calls, as between the phone and the engine.
class Client
{
public:
    explicit Client(const ClientOptions& options = {})
    {
        ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, options.maxVersion);
        // The certificate is self-signed and the client has no trust store that holds it; with
        // verification on, the client would break off the handshake itself.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_info_callback(ctx, onInfo);
        // Every ticket the server sends reaches onTicket.
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, onTicket);
        if (!options.alpn.empty())
        {
            // ALPN takes one buffer of names, each behind a length byte: "h2" becomes 0x02 'h'
            // '2', and "brovanelle/1" gets 0x0C in front. An empty list sends no ALPN extension,
            // since this block is then skipped.
            std::string wire;
            for (const auto& protocol : options.alpn)
                wire += static_cast<char>(protocol.size()) + protocol;
            SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                                    static_cast<unsigned int>(wire.size()));
        }
        ssl = SSL_new(ctx);
        // Both callbacks find their Client through this pointer, so it has to be set before the
        // handshake starts.
        SSL_set_app_data(ssl, this);
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        // An empty buffer then reads as "try again later". Returning 0 would look like the end of
        // the connection whenever a flight has not fully arrived.
        BIO_set_mem_eof_return(in, -1);
        // The SSL object takes ownership of both BIOs here. The members in and out stay usable as
        // plain pointers until SSL_free.
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
    }

    ~Client()
    {
        // Frees the two BIOs as well, so they must not be freed separately.
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }

    // A copy would free the same OpenSSL objects twice, and the pointer stored in the SSL object
    // would still name the first Client.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Bytes takeOutput()
    {
        // Sized to what is pending, so one read empties the buffer and a second call returns
        // nothing new.
        Bytes bytes(BIO_ctrl_pending(out));
        if (!bytes.empty())
            BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
        return bytes;
    }

    void give(const Bytes& bytes)
    {
        if (!bytes.empty())
            BIO_write(in, bytes.data(), static_cast<int>(bytes.size()));
    }

    // False is the normal answer while the client still waits for the server, so it does not by
    // itself mean failure.
    bool step() { return SSL_do_handshake(ssl) == 1; }
    bool done() const { return SSL_is_init_finished(ssl) == 1; }

    // Runs both sides until neither has anything left to send. Returns the result of the last feed.
    bool handshake(Session& session, Bytes* plaintext = nullptr)
    {
        Bytes scratch;
        // Stays true if the client never has anything to send, because then no feed takes place.
        bool fed = true;
        // The bound keeps two sides that go on answering each other from looping forever. The
        // usual way out is a round in which neither produced bytes.
        for (int round = 0; round < 16; ++round)
        {
            step();
            const Bytes toServer = takeOutput();
            if (!toServer.empty())
                fed = session.feed(toServer.data(), toServer.size(), plaintext ? plaintext : &scratch);
            Bytes toClient;
            session.takeOutput(&toClient);
            give(toClient);
            if (toServer.empty() && toClient.empty())
                break;
        }
        return fed;
    }

    void send(const std::string& text)
    {
        // The memory BIO grows as needed, so a write never has to wait and one call takes the
        // whole text, however many records it fills.
        ASSERT_EQ(SSL_write(ssl, text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    }

    // Everything readable now; also processes tickets and alerts that arrived.
    std::string receive()
    {
        std::string text;
        char buffer[4096];
        int result = 0;
        // One SSL_read returns data from a single record at most, so it is repeated until nothing
        // more can be decrypted. Handshake messages and alerts yield no text but are processed by
        // the same calls.
        while ((result = SSL_read(ssl, buffer, sizeof(buffer))) > 0)
            text.append(buffer, static_cast<std::size_t>(result));
        return text;
    }

    std::string alpn() const
    {
        const unsigned char* selected = nullptr;
        unsigned int length = 0;
        // Without a selected protocol the length is 0, and the result is an empty string.
        SSL_get0_alpn_selected(ssl, &selected, &length);
        return std::string(reinterpret_cast<const char*>(selected), length);
    }

    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* in = nullptr;
    BIO* out = nullptr;
    int alertReceived = -1;
    int ticketsReceived = 0;

private:
    static void onInfo(const SSL* ssl, int where, int value)
    {
        // OpenSSL packs the alert level into the high byte and the description into the low one: a
        // fatal bad record MAC arrives as 0x0214 and is stored as 20.
        if ((where & SSL_CB_READ_ALERT) != 0)
            static_cast<Client*>(SSL_get_app_data(ssl))->alertReceived = value & 0xff;
    }

    static int onTicket(SSL* ssl, SSL_SESSION*)
    {
        static_cast<Client*>(SSL_get_app_data(ssl))->ticketsReceived++;
        // Zero tells OpenSSL that no reference to the session was kept, so OpenSSL releases it.
        return 0;
    }
};

class TlsSessionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        context = makeContext(testIdentity(), &error);
        // A fatal failure in SetUp keeps the test body from running with a null context.
        ASSERT_NE(context, nullptr) << error;
    }

    // A session with a completed handshake and its client.
    void establish(Session& session, Client& client)
    {
        ASSERT_TRUE(client.handshake(session)) << session.lastError();
        ASSERT_TRUE(session.handshakeDone());
        ASSERT_TRUE(client.done());
    }

    std::shared_ptr<Context> context;
};

TEST_F(TlsSessionTest, HandshakeIsTls13WithOurProtocolCertificateAndNoTickets)
{
    Session session(context);
    Client client;
    establish(session, client);

    EXPECT_EQ(SSL_version(client.ssl), TLS1_3_VERSION);
    EXPECT_EQ(client.alpn(), "brovanelle/1");
    // A borrowed pointer: it belongs to the SSL object and must not be freed here.
    X509* presented = SSL_get0_peer_certificate(client.ssl);
    ASSERT_NE(presented, nullptr);
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(pem.get(), presented);
    EXPECT_EQ(drain(pem.get()), testIdentity().certPem);

    client.send("HELLO");
    const Bytes request = client.takeOutput();
    Bytes plaintext;
    ASSERT_TRUE(session.feed(request.data(), request.size(), &plaintext));
    EXPECT_EQ(textOf(plaintext), "HELLO");

    const Bytes reply = textBytes("CHALLENGE");
    ASSERT_TRUE(session.write(reply.data(), reply.size()));
    Bytes records;
    session.takeOutput(&records);
    client.give(records);
    EXPECT_EQ(client.receive(), "CHALLENGE");
    // Meaningful only after receive(): TLS 1.3 tickets follow the handshake, so the client would
    // count them while reading.
    EXPECT_EQ(client.ticketsReceived, 0);
    EXPECT_TRUE(session.lastError().empty());
}

TEST_F(TlsSessionTest, CarriesLargeBurstsBothWays)
{
    Session session(context);
    Client client;
    establish(session, client);

    // More than the 16384 bytes one TLS record can carry, so the burst spans at least 13 records.
    // i * 7 alone repeats every 256 bytes and would make full records identical; adding i / 251
    // makes them differ, so a swapped or repeated record shows.
    std::string big(200000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 251);

    client.send(big);
    const Bytes records = client.takeOutput();
    Bytes plaintext;
    ASSERT_TRUE(session.feed(records.data(), records.size(), &plaintext));
    EXPECT_EQ(textOf(plaintext), big) << "one feed drains every complete record";

    const Bytes answer = textBytes(big);
    ASSERT_TRUE(session.write(answer.data(), answer.size()));
    Bytes output;
    session.takeOutput(&output);
    client.give(output);
    EXPECT_EQ(client.receive(), big);

    // An empty write succeeds even with a null pointer and must not produce an empty record.
    EXPECT_TRUE(session.write(nullptr, 0));
    output.clear();
    session.takeOutput(&output);
    EXPECT_TRUE(output.empty());
}

// The engine takes the output into a buffer it reuses: taken into an empty buffer, the records are
// handed over whole; into one that holds bytes already, they go behind them.
TEST_F(TlsSessionTest, OutputGoesBehindWhatTheBufferHolds)
{
    Session session(context);
    Client client;
    establish(session, client);

    const Bytes first = textBytes("HELLO");
    const Bytes second = textBytes("CHALLENGE");
    Bytes output;
    ASSERT_TRUE(session.write(first.data(), first.size()));
    session.takeOutput(&output);
    const std::size_t firstRecords = output.size();
    // Encrypted records are longer than their text, since each adds a header and an authentication
    // tag.
    ASSERT_GT(firstRecords, first.size());
    ASSERT_TRUE(session.write(second.data(), second.size()));
    // Taken into the same buffer without clearing it. The client can read both messages only if
    // the first records are still intact and come first.
    session.takeOutput(&output);
    EXPECT_GT(output.size(), firstRecords);
    client.give(output);
    EXPECT_EQ(client.receive(), "HELLOCHALLENGE");

    // After the hand-over nothing is left to take twice.
    Bytes again;
    session.takeOutput(&again);
    EXPECT_TRUE(again.empty());
}

TEST_F(TlsSessionTest, HandshakeFedOneByteAtATime)
{
    Session session(context);
    Client client;
    Bytes plaintext;

    client.step();
    const Bytes hello = client.takeOutput();
    ASSERT_GT(hello.size(), 1u);
    // Each byte is a feed of its own. The session has to keep the partial hello and stay silent
    // until the last byte completes it.
    Bytes output;
    for (std::size_t i = 0; i < hello.size(); ++i)
    {
        ASSERT_TRUE(session.feed(&hello[i], 1, &plaintext)) << "byte " << i << ": " << session.lastError();
        session.takeOutput(&output);
        if (i + 1 < hello.size())
        {
            ASSERT_TRUE(output.empty()) << "answered an incomplete hello at byte " << i;
        }
    }
    ASSERT_FALSE(output.empty());
    // The server has sent its flight but still lacks the client's Finished.
    EXPECT_FALSE(session.handshakeDone());
    client.give(output);

    // The client's last flight, and its first message sent right behind it.
    ASSERT_TRUE(client.step());
    // A TLS 1.3 client is done as soon as it has written this flight, so it may send data without
    // waiting for the server. That is why the message can follow directly.
    const Bytes finished = client.takeOutput();
    client.send("HELLO");
    const Bytes message = client.takeOutput();

    for (std::size_t i = 0; i + 1 < finished.size(); ++i)
    {
        ASSERT_TRUE(session.feed(&finished[i], 1, &plaintext)) << "byte " << i << ": " << session.lastError();
        ASSERT_FALSE(session.handshakeDone()) << "done before the last byte, at byte " << i;
    }
    // The braces make a vector with this one byte as its element, not a vector of that length. The
    // message is put behind it, so the same feed ends the handshake and carries application data.
    Bytes last{finished.back()};
    last.insert(last.end(), message.begin(), message.end());
    ASSERT_TRUE(session.feed(last.data(), last.size(), &plaintext)) << session.lastError();
    EXPECT_TRUE(session.handshakeDone());
    EXPECT_EQ(textOf(plaintext), "HELLO") << "data behind the last flight comes out of the same feed";
}

TEST_F(TlsSessionTest, WriteIsRefusedBeforeTheHandshakeEnds)
{
    Session session(context);
    Client client;
    const Bytes early = textBytes("too early");

    EXPECT_FALSE(session.write(early.data(), early.size()));
    Bytes output;
    session.takeOutput(&output);
    EXPECT_TRUE(output.empty());

    client.step();
    const Bytes hello = client.takeOutput();
    Bytes plaintext;
    ASSERT_TRUE(session.feed(hello.data(), hello.size(), &plaintext));
    // The server has the hello and its keys by now, yet writing stays refused until the client's
    // Finished has arrived.
    EXPECT_FALSE(session.write(early.data(), early.size()));
    EXPECT_TRUE(session.lastError().empty()) << "a refused write does not fail the session";

    session.takeOutput(&output);
    client.give(output);
    // Carries on from the half-finished handshake: the client reads the flight just given and
    // sends its last one.
    establish(session, client);
    EXPECT_EQ(client.receive(), "") << "nothing written before the handshake reaches the client";

    const Bytes later = textBytes("in time");
    ASSERT_TRUE(session.write(later.data(), later.size()));
    // takeOutput() appends, so without clearing, the client would get the earlier handshake
    // records a second time.
    output.clear();
    session.takeOutput(&output);
    client.give(output);
    EXPECT_EQ(client.receive(), "in time");
}

TEST_F(TlsSessionTest, CloseNotifyEndsTheSessionAfterTheDataBeforeIt)
{
    Session session(context);
    Client client;
    establish(session, client);

    client.send("BYE");
    SSL_shutdown(client.ssl);
    const Bytes records = client.takeOutput();
    Bytes plaintext;
    // The data and the close arrive in one feed. It returns false and still delivers the text
    // before the close, so a caller has to use the plaintext even when feed() fails.
    EXPECT_FALSE(session.feed(records.data(), records.size(), &plaintext));
    EXPECT_EQ(textOf(plaintext), "BYE");
    EXPECT_EQ(session.lastError(), "peer closed the TLS session");

    const Bytes more = textBytes("more");
    EXPECT_FALSE(session.feed(more.data(), more.size(), &plaintext));
    EXPECT_FALSE(session.write(more.data(), more.size()));
    // The calls refused after the close leave the first reason in place.
    EXPECT_EQ(session.lastError(), "peer closed the TLS session");
}

TEST_F(TlsSessionTest, DamagedRecordFailsAndItsAlertIsStillHandedOut)
{
    Session session(context);
    Client client;
    establish(session, client);

    client.send("AUTH");
    Bytes records = client.takeOutput();
    // The record ends in its authentication tag, so flipping one bit here leaves the header and
    // length valid and makes only decryption fail.
    records.back() ^= 0x01;
    Bytes plaintext;
    EXPECT_FALSE(session.feed(records.data(), records.size(), &plaintext));
    EXPECT_TRUE(plaintext.empty());
    // rfind with position 0 can match at the start alone, so this tests for a prefix. OpenSSL's
    // own detail may follow it.
    EXPECT_EQ(session.lastError().rfind("TLS read failed", 0), 0u) << session.lastError();

    Bytes alert;
    session.takeOutput(&alert);
    ASSERT_FALSE(alert.empty());
    client.give(alert);
    // Reading is what makes the client process the alert; no text is expected.
    client.receive();
    EXPECT_EQ(client.alertReceived, kAlertBadRecordMac);

    const Bytes more = textBytes("more");
    EXPECT_FALSE(session.write(more.data(), more.size()));
    EXPECT_FALSE(session.feed(more.data(), more.size(), &plaintext));
    Bytes after;
    session.takeOutput(&after);
    // The alert was handed out once, and calls on the failed session add nothing to the output.
    EXPECT_TRUE(after.empty());
}

TEST_F(TlsSessionTest, SessionWithoutContextIsFailedFromTheStart)
{
    // Construction itself must cope with a null context; the failure shows in the calls that
    // follow.
    Session session(nullptr);
    const Bytes bytes = textBytes("hello");
    Bytes plaintext;
    EXPECT_FALSE(session.feed(bytes.data(), bytes.size(), &plaintext));
    EXPECT_EQ(session.lastError().rfind("TLS session setup failed", 0), 0u) << session.lastError();
    EXPECT_FALSE(session.write(bytes.data(), bytes.size()));
    EXPECT_FALSE(session.handshakeDone());
    Bytes output;
    session.takeOutput(&output);
    EXPECT_TRUE(output.empty());
}

struct ClientCase
{
    const char* name;
    ClientOptions options;
    const char* expectedAlpn; // null: the handshake is refused
    // Compared only when the handshake is refused; accepted rows carry -1 as a filler.
    int expectedAlert;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const ClientCase& c, std::ostream* os)
{
    *os << c.name;
}

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class TlsClientCaseTest : public TlsSessionTest, public ::testing::WithParamInterface<ClientCase>
{
};

TEST_P(TlsClientCaseTest, AcceptsOrRefusesTheClient)
{
    const ClientCase& c = GetParam();
    Session session(context);
    Client client(c.options);
    const bool fed = client.handshake(session);

    // An empty string is not null: a client that offers no ALPN is accepted, and no protocol is
    // selected.
    if (c.expectedAlpn != nullptr)
    {
        ASSERT_TRUE(fed) << session.lastError();
        EXPECT_TRUE(session.handshakeDone());
        EXPECT_TRUE(client.done());
        EXPECT_EQ(client.alpn(), c.expectedAlpn);
        return;
    }

    EXPECT_FALSE(fed);
    EXPECT_FALSE(session.handshakeDone());
    EXPECT_FALSE(client.done());
    EXPECT_EQ(session.lastError().rfind("TLS handshake failed", 0), 0u) << session.lastError();
    EXPECT_EQ(client.alertReceived, c.expectedAlert)
        << "the alert made as the handshake failed is handed out";

    Bytes plaintext;
    const Bytes more = textBytes("more");
    EXPECT_FALSE(session.feed(more.data(), more.size(), &plaintext));
    EXPECT_FALSE(session.write(more.data(), more.size()));
}

// "Prefix" and "Longer" show that a name has to match as a whole, since offers that are part of it
// or contain it are refused. "Tls12Only" offers the right name and fails on the version alone.
const ClientCase kClientCases[] = {
    {"OnlyOurProtocol", {TLS1_3_VERSION, {"brovanelle/1"}}, "brovanelle/1", -1},
    {"OursAmongOthers", {TLS1_3_VERSION, {"h2", "brovanelle/1", "http/1.1"}}, "brovanelle/1", -1},
    {"NoAlpnAtAll", {TLS1_3_VERSION, {}}, "", -1},
    {"OtherProtocol", {TLS1_3_VERSION, {"h2"}}, nullptr, kAlertNoApplicationProtocol},
    {"NextVersion", {TLS1_3_VERSION, {"brovanelle/2"}}, nullptr, kAlertNoApplicationProtocol},
    {"Prefix", {TLS1_3_VERSION, {"brovanelle/"}}, nullptr, kAlertNoApplicationProtocol},
    {"Longer", {TLS1_3_VERSION, {"brovanelle/10", "xbrovanelle/1"}}, nullptr, kAlertNoApplicationProtocol},
    {"Tls12Only", {TLS1_2_VERSION, {"brovanelle/1"}}, nullptr, kAlertProtocolVersion},
};

INSTANTIATE_TEST_SUITE_P(Clients, TlsClientCaseTest, ::testing::ValuesIn(kClientCases),
                         [](const auto& test) { return std::string(test.param.name); });

struct IdentityCase
{
    const char* name;
    std::function<void(Identity&)> change;
    const char* expectedError; // null: the context is made
};

// Each row changes a copy of the valid identity, and the expected text names the loading step that
// has to stop it. The truncated rows put a proper END line behind half of the text, so the PEM
// frame is complete and the content is not. The last row has a readable key and a readable
// certificate that do not belong together, so it gets past both loading steps.
const IdentityCase kIdentityCases[] = {
    {"Sec1Key", [](Identity&) {}, nullptr},
    {"Pkcs8Key",
     [](Identity& identity)
     {
         // This BIO reads straight from identity.keyPem without copying, so the string may be
         // replaced only after the key has been parsed.
         std::unique_ptr<BIO, decltype(&BIO_free)> in(
             BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size())), BIO_free);
         std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
             PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
         identity.keyPem = keyPem(key.get(), false);
     },
     nullptr},
    {"EmptyCertificate", [](Identity& identity) { identity.certPem.clear(); },
     "loading the certificate failed"},
    {"TruncatedCertificate",
     [](Identity& identity)
     {
         identity.certPem =
             identity.certPem.substr(0, identity.certPem.size() / 2) + "\n-----END CERTIFICATE-----\n";
     },
     "loading the certificate failed"},
    {"KeyInPlaceOfCertificate", [](Identity& identity) { identity.certPem = identity.keyPem; },
     "loading the certificate failed"},
    {"EmptyKey", [](Identity& identity) { identity.keyPem.clear(); }, "loading the key failed"},
    {"TruncatedKey",
     [](Identity& identity)
     {
         identity.keyPem =
             identity.keyPem.substr(0, identity.keyPem.size() / 2) + "\n-----END EC PRIVATE KEY-----\n";
     },
     "loading the key failed"},
    {"EncryptedKeyNeverPrompts",
     [](Identity& identity) { identity.keyPem = encryptedKeyPem(newKey().get()); }, "loading the key failed"},
    {"KeyOfAnotherCertificate", [](Identity& identity) { identity.keyPem = keyPem(newKey().get(), true); },
     "installing the certificate failed"},
};

void PrintTo(const IdentityCase& c, std::ostream* os)
{
    *os << c.name;
}

class TlsIdentityCaseTest : public ::testing::TestWithParam<IdentityCase>
{
};

TEST_P(TlsIdentityCaseTest, MakesTheContextOrSaysWhichStepFailed)
{
    const IdentityCase& c = GetParam();
    // A copy, because testIdentity() is shared with the other tests.
    Identity identity = testIdentity();
    c.change(identity);

    std::string error;
    const auto made = makeContext(identity, &error);
    if (c.expectedError == nullptr)
    {
        ASSERT_NE(made, nullptr) << error;
        // A context that was made still has to complete a handshake, which shows that the key and
        // certificate work together.
        Session session(made);
        Client client;
        EXPECT_TRUE(client.handshake(session)) << session.lastError();
        EXPECT_TRUE(session.handshakeDone());
        return;
    }
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(error.rfind(c.expectedError, 0), 0u) << error;
    EXPECT_EQ(makeContext(identity, nullptr), nullptr) << "the error text is optional";
}

INSTANTIATE_TEST_SUITE_P(Identities, TlsIdentityCaseTest, ::testing::ValuesIn(kIdentityCases),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace brovanelle::tls
