// DNS-SD advertising against a real avahi-daemon and a real browser. Runs only inside the private
// network namespace that tests/tools/with-avahi-netns.sh makes; the queries it sends itself leave d1
// for d0 inside that namespace.
#include "platform/NetworkAdapters.h"
#include "platform/ServiceAdvertiser.h"
#include "tests/support/Eventually.h"
#include "tests/support/RunCommand.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace brovanelle::platform
{
namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Registers services through the advertiser and watches them from outside, by running avahi-browse
// again and again or by sending a DNS query of its own. Registration reaches the browser with a
// delay, so tests wait for a condition on the browsed entries instead of reading them once. The
// small parsers in between turn the browser's text and the raw DNS answer into values that can be
// compared. Tests that need the daemon and the one that needs it absent skip themselves unless the
// environment says that they are in the matching namespace.
const std::string serverIdHex = "00112233445566778899aabbccddeeff";

// Both variables and both adapters must be there. The second variable must match exactly, so a run
// with the daemon skips the test without one, and the other way round.
bool inPreparedNamespace(bool withAvahi)
{
    const char* netns = std::getenv("BROVANELLE_MDNS_NETNS");
    const char* avahi = std::getenv("BROVANELLE_MDNS_AVAHI");
    return netns != nullptr && std::string(netns) == "1" && avahi != nullptr &&
           std::string(avahi) == (withAvahi ? "1" : "0") && if_nametoindex("d0") != 0 &&
           if_nametoindex("d1") != 0;
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in SetUp or in a
// test body; inside a helper, only the helper would end.
#define SKIP_UNLESS_IN_NAMESPACE(withAvahi)                                                                  \
    if (!inPreparedNamespace(withAvahi))                                                                     \
    GTEST_SKIP() << "runs only through tests/tools/with-avahi-netns.sh"                                      \
                 << ((withAvahi) ? "" : " --no-avahi") << ", never on this machine's own network"

// Each try runs avahi-browse once; the next one starts a millisecond after it.
bool waitUntil(const std::function<bool()>& condition)
{
    return test::eventually(condition, 15s, 1ms);
}

// avahi-browse -p escapes a label's dots, backslashes and bytes outside printable ASCII as \DDD.
std::string unescapeLabel(const std::string& text)
{
    std::string plain;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\\' && i + 3 < text.size() && isdigit(static_cast<unsigned char>(text[i + 1])))
        {
            // The three digits are decimal: "Studio\032Mix" gives character 32, a blank, and so
            // "Studio Mix". A backslash before anything but a digit stands for the character after
            // it.
            plain += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        }
        else if (text[i] == '\\' && i + 1 < text.size())
            plain += text[++i];
        else
            plain += text[i];
    }
    return plain;
}

struct Resolved
{
    std::string name;
    std::string host;
    std::string address;
    int port = 0;
    std::vector<std::string> txt; // as avahi-browse prints them
};

// Keeps empty fields, so the positions of later fields do not shift: "a;;b" gives "a", "" and "b".
// Text that ends in the separator gives an empty last field.
std::vector<std::string> split(const std::string& line, char separator)
{
    std::vector<std::string> fields;
    std::string field;
    for (char c : line)
    {
        if (c == separator)
        {
            fields.push_back(field);
            field.clear();
        }
        else
            field += c;
    }
    fields.push_back(field);
    return fields;
}

// Takes the text between each pair of quotes: "v=1" "id=00" gives v=1 and id=00. A last quote
// without a partner is dropped.
std::vector<std::string> quotedStrings(const std::string& text)
{
    std::vector<std::string> strings;
    size_t start = text.find('"');
    while (start != std::string::npos)
    {
        const size_t end = text.find('"', start + 1);
        if (end == std::string::npos)
            break;
        strings.push_back(text.substr(start + 1, end - start - 1));
        // The search goes on behind the closing quote, which would otherwise be taken for the next
        // opening one.
        start = text.find('"', end + 1);
    }
    return strings;
}

// One pass of the browser: -r resolves the entries, -p prints them with semicolons between the
// fields, and -t ends the command after the entries known so far. That last option is why callers
// repeat it until the result fits.
std::vector<Resolved> browse()
{
    std::vector<Resolved> found;
    for (const std::string& line :
         split(test::runCommand("avahi-browse -rpt _brovanelle._tcp 2>/dev/null"), '\n'))
    {
        const std::vector<std::string> fields = split(line, ';');
        // Only lines that begin with "=" are resolved and carry host, address, port and TXT. The
        // check also drops the empty line after the last line break.
        if (fields.size() < 10 || fields[0] != "=")
            continue;
        Resolved entry;
        entry.name = unescapeLabel(fields[3]);
        entry.host = fields[6];
        entry.address = fields[7];
        entry.port = std::atoi(fields[8].c_str());
        entry.txt = quotedStrings(fields[9]);
        found.push_back(entry);
    }
    return found;
}

std::vector<Resolved> entriesNamed(const std::vector<Resolved>& all, const std::string& name)
{
    std::vector<Resolved> named;
    for (const Resolved& entry : all)
        if (entry.name == name)
            named.push_back(entry);
    return named;
}

// One resolved entry of that name and nothing else under that name, on the given port.
bool browsedOnceOnPort(const std::string& name, int port, Resolved* entry = nullptr)
{
    // An old registration still listed beside the new one makes two entries and fails, so a
    // changed port passes only when the former entry is gone.
    const std::vector<Resolved> named = entriesNamed(browse(), name);
    if (named.size() != 1 || named[0].port != port)
        return false;
    // Filled only on success, so a failed try leaves the caller's entry as it was.
    if (entry != nullptr)
        *entry = named[0];
    return true;
}

bool browsedNowhere(const std::string& name)
{
    // A pass that lists nothing at all counts as well, so tests first wait until the name has been
    // seen and only then for it to go.
    return entriesNamed(browse(), name).empty();
}

// A minimal DNS reader for the answer to a TXT query: the strings of the first TXT record, in the
// order they are on the wire.
class DnsReader
{
public:
    // Keeps a reference, so the bytes must outlive the reader.
    explicit DnsReader(const std::vector<uint8_t>& bytes) : data(bytes) {}

    std::optional<std::vector<std::string>> firstTxtAnswer(uint16_t expectedId)
    {
        // The header is six 16-bit numbers: the id, the flags and four record counts.
        uint16_t id = 0, flags = 0, questions = 0, answers = 0, authorities = 0, additionals = 0;
        if (!u16(id) || !u16(flags) || !u16(questions) || !u16(answers) || !u16(authorities) ||
            !u16(additionals))
            return std::nullopt;
        // The top bit of the flags marks a response; a query or an answer to another id is not
        // ours.
        if (id != expectedId || (flags & 0x8000) == 0)
            return std::nullopt;
        // An answer may repeat the question, and the records start only after it.
        for (int i = 0; i < questions; ++i)
        {
            uint16_t type = 0, klass = 0;
            if (!skipName() || !u16(type) || !u16(klass))
                return std::nullopt;
        }
        for (int i = 0; i < answers; ++i)
        {
            uint16_t type = 0, klass = 0, length = 0;
            uint16_t ttlHigh = 0, ttlLow = 0;
            if (!skipName() || !u16(type) || !u16(klass) || !u16(ttlHigh) || !u16(ttlLow) || !u16(length))
                return std::nullopt;
            // Checked before the record is skipped or read, so the position never passes the end
            // of the packet.
            if (data.size() - position < length)
                return std::nullopt;
            // Type 16 is TXT; records of other types are stepped over by their length.
            if (type != 16)
            {
                position += length;
                continue;
            }
            std::vector<std::string> strings;
            const size_t end = position + length;
            while (position < end)
            {
                // Each string has one length byte in front: 3, then "v=1". A length that reaches
                // past the record makes the whole answer invalid.
                const size_t size = data[position++];
                if (end - position < size)
                    return std::nullopt;
                strings.emplace_back(reinterpret_cast<const char*>(data.data() + position), size);
                position += size;
            }
            return strings;
        }
        return std::nullopt;
    }

private:
    bool u16(uint16_t& value)
    {
        // The difference is unsigned and would wrap if the position were past the end, so the
        // methods that move it report failure in that case and the reading stops.
        if (data.size() - position < 2)
            return false;
        // DNS numbers have the high byte first: 0x84, 0x00 is 0x8400.
        value = static_cast<uint16_t>(data[position] << 8 | data[position + 1]);
        position += 2;
        return true;
    }

    bool skipName()
    {
        while (position < data.size())
        {
            const uint8_t length = data[position];
            // Two set top bits mark a pointer to a name elsewhere in the packet. It takes two
            // bytes and ends the name, and as the name itself is not needed, it is not followed.
            if ((length & 0xC0) == 0xC0)
            {
                position += 2;
                return position <= data.size();
            }
            // A label is its length byte plus that many bytes, so "_tcp" moves the position by 5.
            // Length 0 is the root and ends the name.
            position += 1 + length;
            if (length == 0)
                return position <= data.size();
        }
        return false;
    }

    const std::vector<uint8_t>& data;
    size_t position = 0;
};

std::vector<uint8_t> txtQuery(uint16_t id, const std::vector<std::string>& labels)
{
    // Header of a plain query: the id, flags of 0, one question and no other records.
    std::vector<uint8_t> packet = {
        static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (const std::string& label : labels)
    {
        // Labels go in as they are, with their length in front: "Wire Order" becomes 10 and its
        // ten characters, without any escaping. A label must not exceed the 63 bytes DNS allows.
        packet.push_back(static_cast<uint8_t>(label.size()));
        packet.insert(packet.end(), label.begin(), label.end());
    }
    // The root label ends the name; then follow type 16 (TXT) and class 1 (Internet).
    packet.insert(packet.end(), {0, 0, 16, 0, 1});
    return packet;
}

// Asks for the instance's TXT record from d1's address, as a one-shot (legacy unicast) mDNS query,
// which the daemon on d0 answers to the asking socket.
std::optional<std::vector<std::string>> queryTxtOnWire(const std::string& instanceLabel)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    // The port stays 0, so the system picks a free one. A source port other than 5353 is what
    // makes this a one-shot query, answered directly to this socket.
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.2", &local.sin_addr);
    in_addr multicastInterface = local.sin_addr;
    sockaddr_in group = {};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    std::optional<std::vector<std::string>> strings;
    // Binding sets the source address, while the multicast option makes the query leave through
    // d1. If either fails, nothing is sent and the result is empty.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0 &&
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &multicastInterface, sizeof(multicastInterface)) == 0)
    {
        const uint16_t id = 0x4242;
        const std::vector<uint8_t> query = txtQuery(id, {instanceLabel, "_brovanelle", "_tcp", "local"});
        const auto deadline = Clock::now() + 10s;
        while (!strings && Clock::now() < deadline)
        {
            sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&group),
                   sizeof(group));
            // Asked again after each second without an answer; datagrams may be lost.
            pollfd waiting = {fd, POLLIN, 0};
            const auto answerBy = Clock::now() + 1s;
            while (!strings && Clock::now() < answerBy)
            {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(answerBy - Clock::now());
                // The rest is cut to whole milliseconds, so one is added; otherwise the last
                // fraction would give a timeout of 0 and a busy loop. After a timeout the loop
                // conditions decide whether to go on.
                if (poll(&waiting, 1, static_cast<int>(left.count()) + 1) <= 0)
                    continue;
                std::vector<uint8_t> answer(9000);
                const ssize_t received = recv(fd, answer.data(), answer.size(), 0);
                if (received <= 0)
                    continue;
                answer.resize(static_cast<size_t>(received));
                // A datagram that is not the wanted answer gives nothing, and the wait continues.
                strings = DnsReader(answer).firstTxtAnswer(id);
            }
        }
    }
    close(fd);
    return strings;
}

class AvahiAdvertiserCheck : public ::testing::Test
{
protected:
    // Skipping here also skips the test body, so the advertiser is made only inside the namespace
    // and no body meets a null pointer.
    void SetUp() override
    {
        SKIP_UNLESS_IN_NAMESPACE(true);
        advertiser = makeServiceAdvertiser();
    }

    std::unique_ptr<ServiceAdvertiser> advertiser;
};

TEST_F(AvahiAdvertiserCheck, BrowserResolvesTheInstanceWithItsPortAndTxt)
{
    // The dot in the name turns into a blank, as it would otherwise look like a border between two
    // labels.
    ASSERT_TRUE(advertiser->advertiseService("Studio.Mix", 50123, "1", serverIdHex));
    Resolved entry;
    ASSERT_TRUE(waitUntil([&] { return browsedOnceOnPort("Studio Mix", 50123, &entry); }));
    EXPECT_EQ(entry.address, "192.0.2.1");
    // The host is the daemon's own host name in the local domain.
    EXPECT_NE(entry.host.find(".local"), std::string::npos);
    // Sorted because this test is about the contents only; the order on the wire has its own test.
    std::vector<std::string> txt = entry.txt;
    std::sort(txt.begin(), txt.end());
    EXPECT_EQ(txt, (std::vector<std::string>{"id=" + serverIdHex, "v=1"}));
}

TEST_F(AvahiAdvertiserCheck, TxtEntriesAreOnTheWireVersionFirst)
{
    ASSERT_TRUE(advertiser->advertiseService("Wire.Order", 50124, "1", serverIdHex));
    // The query makes sense only once the service is published, so the browser has to see it
    // first.
    ASSERT_TRUE(waitUntil([&] { return browsedOnceOnPort("Wire Order", 50124); }));
    const auto strings = queryTxtOnWire("Wire Order");
    ASSERT_TRUE(strings.has_value()) << "no TXT answer to the query";
    EXPECT_EQ(*strings, (std::vector<std::string>{"v=1", "id=" + serverIdHex}));
}

TEST_F(AvahiAdvertiserCheck, AdvertisingAgainLeavesOneEntryForTheNewPort)
{
    ASSERT_TRUE(advertiser->advertiseService("Again", 50125, "1", serverIdHex));
    ASSERT_TRUE(waitUntil([&] { return browsedOnceOnPort("Again", 50125); }));
    ASSERT_TRUE(advertiser->advertiseService("Again", 50126, "1", serverIdHex));
    EXPECT_TRUE(waitUntil([&] { return browsedOnceOnPort("Again", 50126); }));
}

TEST_F(AvahiAdvertiserCheck, DeregisteringAndDestroyingWithdrawTheService)
{
    ASSERT_TRUE(advertiser->advertiseService("Withdrawn", 50127, "1", serverIdHex));
    ASSERT_TRUE(waitUntil([&] { return browsedOnceOnPort("Withdrawn", 50127); }));
    advertiser->deregister();
    EXPECT_TRUE(waitUntil([&] { return browsedNowhere("Withdrawn"); }));
    // Withdrawing twice must do no harm, and the same advertiser can register again afterwards.
    advertiser->deregister();

    ASSERT_TRUE(advertiser->advertiseService("Destroyed", 50128, "1", serverIdHex));
    ASSERT_TRUE(waitUntil([&] { return browsedOnceOnPort("Destroyed", 50128); }));
    advertiser.reset();
    EXPECT_TRUE(waitUntil([&] { return browsedNowhere("Destroyed"); }));
}

TEST_F(AvahiAdvertiserCheck, NameTooLongForOneLabelIsCutAtACharacterBoundary)
{
    // 30 two-byte characters after a dot: 62 bytes with the blank fit, the next "é" does not.
    std::string name = "A.";
    // The 40 characters make 82 bytes with "A.". Thirty of them give 2 + 60 = 62, and one more
    // would make 64, past the limit of 63.
    for (int i = 0; i < 40; ++i)
        name += "\xC3\xA9";
    ASSERT_TRUE(advertiser->advertiseService(name, 50129, "1", serverIdHex));
    const std::string label = serviceInstanceLabel(name);
    ASSERT_EQ(label.size(), 62u);
    EXPECT_TRUE(waitUntil([&] { return browsedOnceOnPort(label, 50129); }));
}

TEST_F(AvahiAdvertiserCheck, AddressChoiceFollowsTheDefaultRoute)
{
    // d1 is listed before d0; without a gateway the first running adapter's address is taken.
    EXPECT_EQ(localIPv4Address(), "192.0.2.2");
    ASSERT_EQ(std::system("ip route add default via 192.0.2.254 dev d0"), 0);
    // An expectation, not an assertion: if it fails, the route is still removed below and does not
    // leak into other tests.
    EXPECT_EQ(localIPv4Address(), "192.0.2.1");
    ASSERT_EQ(std::system("ip route del default via 192.0.2.254 dev d0"), 0);
}

// Without a daemon (the script's --no-avahi: a private bus on which nobody runs Avahi, or no bus at
// all when DBUS_SYSTEM_BUS_ADDRESS points nowhere) registering fails at once and nothing hangs.
TEST(AvahiAdvertiserWithoutDaemon, RegisteringReportsFalseWithoutHanging)
{
    SKIP_UNLESS_IN_NAMESPACE(false);
    // Runs on another thread, so the wait below has a limit. The second attempt and the deregister
    // cover an advertiser whose first registration has already failed.
    auto attempt = std::async(std::launch::async,
                              []
                              {
                                  auto advertiser = makeServiceAdvertiser();
                                  const bool first =
                                      advertiser->advertiseService("Nobody.Listens", 50130, "1", serverIdHex);
                                  const bool second =
                                      advertiser->advertiseService("Nobody.Listens", 50131, "1", serverIdHex);
                                  advertiser->deregister();
                                  return first || second;
                              });
    ASSERT_EQ(attempt.wait_for(20s), std::future_status::ready) << "advertising without a daemon hangs";
    EXPECT_FALSE(attempt.get());
}

} // namespace
} // namespace brovanelle::platform
