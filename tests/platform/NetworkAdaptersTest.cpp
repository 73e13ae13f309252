/*
 * Checks how the machine's own IPv4 address is picked and how gateway interfaces are read from a
 * routing table. Both rules are tested as plain functions on made-up input: adapter lists for
 * chooseIPv4Address, table text for gatewayInterfaces. The last test alone asks the real system,
 * and so checks only what holds on any Linux machine with a loopback interface called "lo".
 */
#include "platform/NetworkAdapters.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace brovanelle::platform
{
namespace
{

// Builds a running adapter, since most cases need one; loopback and stopped below change the
// single flag that sets them apart.
NetworkAdapter adapter(const std::string& name, std::vector<std::string> addresses, bool gateway = false)
{
    NetworkAdapter made;
    made.name = name;
    made.running = true;
    made.hasGateway = gateway;
    made.ipv4Addresses = std::move(addresses);
    return made;
}

NetworkAdapter loopback()
{
    NetworkAdapter made = adapter("lo", {"127.0.0.1"});
    made.loopback = true;
    return made;
}

// Takes its adapter by value, so it can wrap a temporary inside a case and hand back the changed
// copy.
NetworkAdapter stopped(NetworkAdapter made)
{
    made.running = false;
    return made;
}

struct ChoiceCase
{
    const char* what;
    std::vector<NetworkAdapter> adapters;
    std::string chosen;
};

void PrintTo(const ChoiceCase& testCase, std::ostream* out)
{
    *out << testCase.what;
}

class AddressChoice : public ::testing::TestWithParam<ChoiceCase>
{
};

// Adapters that are stopped or loopback are passed over, as are 169.254 addresses. Of what
// remains, the first address on a gateway adapter wins, otherwise the first address of all; with
// none left the result is empty.
TEST_P(AddressChoice, FollowsTheGatewayRule)
{
    EXPECT_EQ(chooseIPv4Address(GetParam().adapters), GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Adapters, AddressChoice,
    ::testing::Values(
        ChoiceCase{"no adapters", {}, ""}, ChoiceCase{"only loopback", {loopback()}, ""},
        ChoiceCase{"link-local and loopback", {loopback(), adapter("eth0", {"169.254.10.2"}, true)}, ""},
        ChoiceCase{
            "gateway adapter after a virtual one",
            {loopback(), adapter("virbr0", {"192.168.122.1"}), adapter("wlan0", {"192.168.1.20"}, true)},
            "192.168.1.20"},
        ChoiceCase{"no gateway anywhere: first address seen",
                   {adapter("veth0", {"10.0.0.1"}), adapter("veth1", {"10.0.1.1"})},
                   "10.0.0.1"},
        ChoiceCase{"first of two gateway adapters",
                   {adapter("eth0", {"10.1.0.5"}, true), adapter("wlan0", {"192.168.1.20"}, true)},
                   "10.1.0.5"},
        ChoiceCase{"link-local skipped within an adapter",
                   {adapter("eth0", {"169.254.3.3", "192.168.1.7"}, true)},
                   "192.168.1.7"},
        ChoiceCase{"gateway adapter with only a link-local address",
                   {adapter("eth0", {"169.254.3.3"}, true), adapter("usb0", {"172.16.0.2"})},
                   "172.16.0.2"},
        ChoiceCase{"stopped adapter skipped",
                   {stopped(adapter("eth0", {"10.1.0.5"}, true)), adapter("wlan0", {"192.168.1.20"})},
                   "192.168.1.20"},
        ChoiceCase{"loopback never counts, even with a gateway",
                   {[]
                    {
                        // The helper has no argument for this combination, so a lambda called on
                        // the spot builds it within the initializer.
                        NetworkAdapter lo = loopback();
                        lo.hasGateway = true;
                        return lo;
                    }()},
                   ""},
        ChoiceCase{
            "adapter without IPv4", {adapter("eth0", {}, true), adapter("eth1", {"10.2.0.1"})}, "10.2.0.1"},
        ChoiceCase{"169.254 only as a prefix", {adapter("eth0", {"169.25.4.1"})}, "169.25.4.1"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& testCase) { return test::caseName(testCase.param.what); });

// Same layout as /proc/net/route on Linux: tab-separated columns with addresses in hexadecimal. It
// is put before the rows of every case, so the reader has to skip it, and the "none" case is a
// table with a header only.
const char* const routeHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

struct RouteCase
{
    const char* what;
    std::string rows;
    std::vector<std::string> interfaces;
};

void PrintTo(const RouteCase& testCase, std::ostream* out)
{
    *out << testCase.what;
}

class RouteTable : public ::testing::TestWithParam<RouteCase>
{
};

TEST_P(RouteTable, NamesTheInterfacesWithADefaultGateway)
{
    EXPECT_EQ(gatewayInterfaces(routeHeader + GetParam().rows), GetParam().interfaces);
}

// A row counts when its destination is 00000000, its gateway is not, and its flags say that it is
// up and uses a gateway: 0003 has both bits, 0001 and 0002 only one each. Names come in order of
// first appearance, not by metric, so wlan0 with 600 stays ahead of eth0 with 100, and its second
// row adds nothing. A row that is cut short or has unreadable flags is dropped without stopping
// the rows after it.
INSTANTIATE_TEST_SUITE_P(
    Tables, RouteTable,
    ::testing::Values(RouteCase{"none", "", {}},
                      RouteCase{"default route",
                                "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
                                {"eth0"}},
                      RouteCase{"gateway only for a network, not default",
                                "eth1\t000010AC\t0101A8C0\t0003\t0\t0\t0\t0000FFFF\t0\t0\t0\n",
                                {}},
                      RouteCase{"default without a gateway",
                                "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
                                {}},
                      RouteCase{"default route that is not up",
                                "eth0\t00000000\t0101A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n",
                                {}},
                      RouteCase{"two defaults, listed once each",
                                "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                                "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
                                "wlan0\t00000000\t0103A8C0\t0003\t0\t0\t700\t00000000\t0\t0\t0\n",
                                (std::vector<std::string>{"wlan0", "eth0"})},
                      RouteCase{"malformed rows ignored",
                                "eth0\t00000000\n"
                                "eth1\t00000000\t0101A8C0\tzz\t0\t0\t0\t00000000\t0\t0\t0\n"
                                "eth2\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
                                {"eth2"}}),
    [](const ::testing::TestParamInfo<RouteCase>& testCase) { return test::caseName(testCase.param.what); });

TEST(NetworkAdapterList, ShowsLoopbackAsLoopback)
{
    const std::vector<NetworkAdapter> adapters = listNetworkAdapters();
    const auto lo = std::find_if(adapters.begin(), adapters.end(),
                                 [](const NetworkAdapter& a) { return a.name == "lo"; });
    ASSERT_NE(lo, adapters.end());
    EXPECT_TRUE(lo->loopback);
    EXPECT_NE(std::find(lo->ipv4Addresses.begin(), lo->ipv4Addresses.end(), "127.0.0.1"),
              lo->ipv4Addresses.end());
    const std::string chosen = localIPv4Address();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // An empty result passes too, which lets the test run on a machine without a network.
    EXPECT_NE(chosen.rfind("127.", 0), 0u);
    EXPECT_NE(chosen.rfind("169.254.", 0), 0u);
}

} // namespace
} // namespace brovanelle::platform
