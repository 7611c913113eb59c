// Runs inside the sandbox, whose /etc/hosts holds the server pools of pool-hosts (see
// CMakeLists.txt): address 127.R.P.N is server N of pool P of region number R.
#include "UpdateServerHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FreshorBuildConfig.h"
#include "Paths.h"

using Zanvo::AntiVirus::UpdateServer::Service::UpdateServerHost;

namespace {

const char* const kCodes[] = {"",      "europ", "norda", "sueda", "austr", "asjap", "aschi",
                              "asind", "asres", "afrin", "afriw", "afrio", "afrim", "afrik"};

// The host name Create gives for server n of pool p of region number r.
std::string serverHost(int r, int p, int n) {
    return "n127-" + std::to_string(r) + "-" + std::to_string(p) + "-" + std::to_string(n) +
           FRESHOR_SERVER_DOMAIN;
}

// Every server of the given pools, in resolution order; pools[i] is the size of pool i + 1.
std::vector<std::string> servers(int r, const std::vector<int>& pools) {
    std::vector<std::string> hosts;
    for (std::size_t p = 0; p < pools.size(); ++p) {
        for (int n = 1; n <= pools[p]; ++n) {
            hosts.push_back(serverHost(r, static_cast<int>(p) + 1, n));
        }
    }
    return hosts;
}

std::vector<std::string> create(UpdateServerHost& choice, std::size_t count) {
    std::vector<std::string> hosts;
    for (std::size_t i = 0; i < count; ++i) {
        hosts.push_back(choice.Create());
    }
    return hosts;
}

std::vector<std::string> sorted(std::vector<std::string> hosts) {
    std::sort(hosts.begin(), hosts.end());
    return hosts;
}

class UpdateServerHostTest : public ::testing::Test {
protected:
    void TearDown() override { std::remove(ZANVO::Paths::kUseTestServerFile); }
    static void useTestServer() { std::ofstream(ZANVO::Paths::kUseTestServerFile).close(); }
};

TEST_F(UpdateServerHostTest, RegionCodes_BothWays) {
    for (int value = 0; value <= 13; ++value) {
        const auto region = static_cast<UpdateServerHost::Region>(value);
        EXPECT_EQ(UpdateServerHost::RegionToString(region), kCodes[value]);
        EXPECT_EQ(UpdateServerHost::StringToRegion(kCodes[value]), region);
        EXPECT_EQ(UpdateServerHost::IsValidRegion(kCodes[value]), value != 0) << kCodes[value];
    }
    for (const char* code : {"EUROP", "Europ", " europ", "europ ", "eur", "|"}) {
        EXPECT_EQ(UpdateServerHost::StringToRegion(code), UpdateServerHost::None) << code;
        EXPECT_FALSE(UpdateServerHost::IsValidRegion(code)) << code;
    }
    EXPECT_THROW(UpdateServerHost::RegionToString(static_cast<UpdateServerHost::Region>(14)),
                 std::out_of_range);
    EXPECT_THROW(UpdateServerHost::RegionToString(static_cast<UpdateServerHost::Region>(-1)),
                 std::out_of_range);
}

TEST_F(UpdateServerHostTest, CreateHost_PoolName) {
    const UpdateServerHost choice;
    EXPECT_EQ(choice.CreateHost(UpdateServerHost::Europ, false, 3),
              FRESHOR_POOL_PREFIX "europ-pool-3" FRESHOR_SERVER_DOMAIN);
    EXPECT_EQ(choice.CreateHost(UpdateServerHost::Afrik, true, 129),
              FRESHOR_POOL_PREFIX "afrik-alternative-pool-129" FRESHOR_SERVER_DOMAIN);
    EXPECT_THROW(choice.CreateHost(static_cast<UpdateServerHost::Region>(14), false, 1),
                 std::out_of_range);
}

// A pool of exactly 25 addresses announces the next pool; the first one of any other size
// (or none) is the last resolved, its addresses included, and pool 129 is the last ever.
TEST_F(UpdateServerHostTest, Init_ResolvesPoolsWhileFull) {
    struct Case {
        const char* code;
        int number;
        std::vector<int> pools;
    };
    const Case cases[] = {
        {"europ", 1, {25, 25, 24}},
        {"norda", 2, {26}},
        {"sueda", 3, {2}},
        {"austr", 4, {3}},
        {"afrik", 13, std::vector<int>(129, 25)},
    };
    for (const Case& c : cases) {
        UpdateServerHost choice;
        choice.Init(c.code, false);
        const std::vector<std::string> expected = servers(c.number, c.pools);
        EXPECT_EQ(sorted(create(choice, expected.size())), sorted(expected)) << c.code;
    }
}

TEST_F(UpdateServerHostTest, Init_AlternativePools) {
    UpdateServerHost choice;
    choice.Init("sueda", true);
    const std::vector<std::string> alternative = {serverHost(3, 101, 1), serverHost(3, 101, 2),
                                                  serverHost(3, 101, 3)};
    EXPECT_EQ(sorted(create(choice, 3)), alternative);
}

// Each Init forgets what the one before learned, used or not.
TEST_F(UpdateServerHostTest, Init_StartsOver) {
    UpdateServerHost choice("europ");
    choice.Create();
    choice.Init("austr", false);
    const std::vector<std::string> austr = servers(4, {3});
    EXPECT_EQ(sorted(create(choice, 3)), austr);
    EXPECT_EQ(sorted(create(choice, 3)), austr);
    choice.Init("asjap", false);
    EXPECT_EQ(choice.Create(), FRESHOR_POOL_PREFIX "asjap-pool-1" FRESHOR_SERVER_DOMAIN);
}

TEST_F(UpdateServerHostTest, Init_UnknownOrNoRegion_Europ) {
    const std::vector<std::string> europ = sorted(servers(1, {25, 25, 24}));
    for (const char* code : {"", "xx", "EUROP"}) {
        UpdateServerHost choice;
        choice.Init(code, false);
        EXPECT_EQ(sorted(create(choice, europ.size())), europ) << "'" << code << "'";
    }
    UpdateServerHost none(UpdateServerHost::None);
    EXPECT_EQ(sorted(create(none, europ.size())), europ);
}

TEST_F(UpdateServerHostTest, Create_TwoAddresses_InOrderThenAgain) {
    UpdateServerHost choice("sueda");
    EXPECT_EQ(create(choice, 5), (std::vector<std::string>{serverHost(3, 1, 1), serverHost(3, 1, 2),
                                                           serverHost(3, 1, 1), serverHost(3, 1, 2),
                                                           serverHost(3, 1, 1)}));
}

TEST_F(UpdateServerHostTest, Create_ManyAddresses_RandomOrderEachCycle) {
    UpdateServerHost choice(UpdateServerHost::Europ);
    const std::vector<std::string> inOrder = servers(1, {25, 25, 24});
    const std::vector<std::string> first = create(choice, inOrder.size());
    const std::vector<std::string> second = create(choice, inOrder.size());
    // Each cycle hands out every address once; 74 in resolution order would not be chance.
    EXPECT_EQ(sorted(first), sorted(inOrder));
    EXPECT_EQ(sorted(second), sorted(inOrder));
    EXPECT_NE(first, inOrder);
    EXPECT_NE(second, first);
}

TEST_F(UpdateServerHostTest, Create_NoAddresses_PoolOneName) {
    UpdateServerHost uninitialised;
    EXPECT_EQ(uninitialised.Create(), FRESHOR_POOL_PREFIX "europ-pool-1" FRESHOR_SERVER_DOMAIN);
    UpdateServerHost unresolved("asjap");
    EXPECT_EQ(
        create(unresolved, 2),
        std::vector<std::string>(2, FRESHOR_POOL_PREFIX "asjap-pool-1" FRESHOR_SERVER_DOMAIN));
}

TEST_F(UpdateServerHostTest, MarkerFile_DevelopmentServer_ListsUntouched) {
    UpdateServerHost choice("sueda");
    useTestServer();
    for (int value = 1; value <= 13; ++value) {
        EXPECT_EQ(
            choice.CreateHost(static_cast<UpdateServerHost::Region>(value), value % 2 == 0, value),
            FRESHOR_DEV_SERVER);
    }
    EXPECT_EQ(create(choice, 3), std::vector<std::string>(3, FRESHOR_DEV_SERVER));
    // The marker is looked at on every call, and no address was used up meanwhile.
    std::remove(ZANVO::Paths::kUseTestServerFile);
    EXPECT_EQ(choice.Create(), serverHost(3, 1, 1));
}

}  // namespace
