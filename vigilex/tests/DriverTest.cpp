// The driver service and its user client, started from the extension's property list as the
// kernel starts them, with the real listener and connector and the test scan server.
#include <FSWKernelCommon.h>
#include <IOKit/IOUserClient.h>
#include <sys/kauth.h>
#include <xnu/IOKitControl.h>
#include <xnu/Kauth.h>
#include <xnu/KernControlClient.h>
#include <xnu/Log.h>
#include <xnu/Resources.h>

#include <TestScanServer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Listener.h"
#include "TestDir.h"

using zanvo::testing::TestScanServer;

namespace {

const char* const kRequestNewProfile = "new:SOA";
const char* const kRequestArchiveSize = "SOA#set:common.MaxArchiveSize=524288000";
const char* const kRequestFileSize = "SOA#set:common.MaxFileSize=524288000";

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        scanServer = std::make_unique<TestScanServer>(dir.file("scan.sock"));
        ASSERT_TRUE(scanServer->start());
        infected = dir.write("eicar.com", std::string("X5O!") + TestScanServer::kDefaultMarker);
        OSDictionary* personality = xnu::loadPersonality(VIGILEX_KEXT_PLIST, nullptr);
        ASSERT_NE(personality, nullptr);
        driver = xnu::driverStart(personality);
        personality->release();
        ASSERT_NE(driver, nullptr);
        admin = xnu::taskCreate(4100, 0);
        user = xnu::taskCreate(4101, 501);
        reader = xnu::makeProcess(4200, 300, "cat", 501);
    }
    void TearDown() override {
        if (kctl)
            xnu::kctlDisconnect(kctl);
        if (driver)
            xnu::driverStop(driver);
        xnu::releaseProcess(reader);
        xnu::taskRelease(admin);
        xnu::taskRelease(user);
        scanServer->stop();
        EXPECT_FALSE(xnu::kctlIsRegistered(kFSWCtlName));
        EXPECT_EQ(xnu::listenerCount(KAUTH_SCOPE_VNODE), 0);
    }

    xnu::UserClientConnection* open(task_t task, IOReturn expected = kIOReturnSuccess) {
        xnu::UserClientConnection* c = nullptr;
        EXPECT_EQ(xnu::serviceOpen(driver, task, 0, &c), expected);
        return c;
    }
    IOReturn call(xnu::UserClientConnection* c, uint32_t selector, const void* in = nullptr,
                  size_t inSize = 0, uint32_t scalarCount = 0) {
        uint64_t scalars[1] = {7};
        return xnu::connectCallMethod(c, selector, scalarCount ? scalars : nullptr, scalarCount, in,
                                      inSize, nullptr, nullptr, nullptr, nullptr);
    }
    FSWProcessRequest request(uint32_t type) {
        FSWProcessRequest r{};
        r.pid = 4100;
        r.type = type;
        std::strncpy(r.sock_path, scanServer->socketPath().c_str(), sizeof(r.sock_path) - 1);
        return r;
    }
    IOReturn registerScanServer(xnu::UserClientConnection* c, uint32_t type = 1) {
        FSWProcessRequest r = request(type);
        return call(c, kFSWProcessReq, &r, sizeof(r));
    }
    // Connects as the business-client daemon and switches scanning on.
    void enableScanning() {
        ASSERT_EQ(xnu::kctlConnect(kFSWCtlName, xnu::KctlSocketType::Stream, 4300, 0, &kctl), 0);
        ASSERT_EQ(xnu::kctlSetOpt(kctl, kFSWCtlOptEnableKext, nullptr, 0), 0);
    }
    int readInfected() {
        vnode_t vp = xnu::makeVnode(infected.c_str(), VREG);
        int result = xnu::deliverVnodeAuthorization(reader, KAUTH_VNODE_READ_DATA, vp);
        xnu::releaseVnode(vp);
        return result;
    }

    TestDir dir;
    std::unique_ptr<TestScanServer> scanServer;
    std::string infected;
    IOService* driver = nullptr;
    task_t admin = nullptr, user = nullptr;
    proc_t reader = nullptr;
    xnu::KctlClient* kctl = nullptr;
};

TEST_F(DriverTest, Open_OnlyForAdministrators) {
    EXPECT_EQ(open(user, kIOReturnNotPrivileged), nullptr);
    xnu::UserClientConnection* c = open(admin);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(xnu::serviceClose(c), kIOReturnSuccess);
}

TEST_F(DriverTest, ExternalMethod_RefusesArgumentsOutsideTheTable) {
    xnu::UserClientConnection* c = open(admin);
    ASSERT_NE(c, nullptr);
    char buf[300] = {};
    FSWProcessRequest r = request(1);
    std::memcpy(buf, &r, sizeof(r));
    struct Case {
        uint32_t selector;
        size_t structSize;
        uint32_t scalars;
        IOReturn result;
    } cases[] = {
        {kFSWProcessReq, 267, 0, kIOReturnBadArgument},
        {kFSWProcessReq, 269, 0, kIOReturnBadArgument},
        {kFSWProcessReq, 0, 0, kIOReturnBadArgument},
        {kFSWProcessReq, 268, 1, kIOReturnBadArgument},
        {kFSWOpen, 4, 0, kIOReturnBadArgument},
        {kFSWClose, 0, 1, kIOReturnBadArgument},
        {3, 0, 0, kIOReturnUnsupported},
    };
    for (const Case& k : cases)
        EXPECT_EQ(call(c, k.selector, k.structSize ? buf : nullptr, k.structSize, k.scalars),
                  k.result)
            << k.selector << "/" << k.structSize;
    EXPECT_EQ(scanServer->requestCount(), 0u);
    enableScanning();
    EXPECT_EQ(readInfected(), KAUTH_RESULT_DEFER);  // nobody registered
    EXPECT_EQ(scanServer->requestCount(), 0u);
    xnu::serviceClose(c);
}

TEST_F(DriverTest, ProcessReq_BusinessClientTypeChangesNothing) {
    xnu::UserClientConnection* c = open(admin);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(registerScanServer(c, 3), kIOReturnSuccess);
    EXPECT_EQ(registerScanServer(c, 2), kIOReturnSuccess);
    enableScanning();
    EXPECT_EQ(readInfected(), KAUTH_RESULT_DEFER);
    EXPECT_EQ(scanServer->requestCount(), 0u);
    xnu::serviceClose(c);
    EXPECT_EQ(scanServer->requestCount(), 0u);  // nothing to remove either
}

TEST_F(DriverTest, ProcessReq_RegistersCreatesTheProfileAndReports) {
    xnu::UserClientConnection* c = open(admin);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(call(c, kFSWOpen), kIOReturnSuccess);
    EXPECT_EQ(registerScanServer(c), kIOReturnSuccess);
    EXPECT_EQ(
        scanServer->requests(),
        (std::vector<std::string>{kRequestNewProfile, kRequestArchiveSize, kRequestFileSize}));
    enableScanning();
    EXPECT_EQ(readInfected(), KAUTH_RESULT_DENY);
    char buf[4096];
    long n = xnu::kctlRecv(kctl, buf, sizeof(buf), 1000);
    ASSERT_GT(n, 8);
    std::string report(buf, n);
    EXPECT_EQ(report.substr(0, 4), std::string("\0\0\0\6", 4));
    EXPECT_EQ(report.substr(8),
              "501####" + infected + "####infected " + TestScanServer::kDefaultVirusName);
    EXPECT_EQ(call(c, kFSWClose), kIOReturnSuccess);
    xnu::serviceClose(c);
}

TEST_F(DriverTest, Open_SecondUserClientGetsExclusiveAccessRefused) {
    xnu::UserClientConnection* a = open(admin);
    xnu::UserClientConnection* b = open(admin);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(call(a, kFSWOpen), kIOReturnSuccess);
    EXPECT_EQ(call(b, kFSWOpen), kIOReturnExclusiveAccess);
    EXPECT_EQ(call(a, kFSWClose), kIOReturnSuccess);
    EXPECT_EQ(call(b, kFSWOpen), kIOReturnSuccess);
    xnu::serviceClose(a);
    xnu::connectionDied(b);
}

enum class Removal { Close, Death, DriverStop };

void PrintTo(Removal r, std::ostream* os) {
    const char* const names[] = {"Close", "Death", "DriverStop"};
    *os << names[static_cast<int>(r)];
}

class DriverRemovalTest : public DriverTest, public ::testing::WithParamInterface<Removal> {};

TEST_P(DriverRemovalTest, Registration_RemovedWhenTheUserClientGoes) {
    xnu::UserClientConnection* c = open(admin);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(registerScanServer(c), kIOReturnSuccess);
    enableScanning();
    ASSERT_EQ(readInfected(), KAUTH_RESULT_DENY);
    scanServer->clearRequests();
    switch (GetParam()) {
        case Removal::Close:
            xnu::serviceClose(c);
            break;
        case Removal::Death:
            xnu::connectionDied(c);
            break;
        case Removal::DriverStop:
            xnu::kctlDisconnect(kctl);
            kctl = nullptr;
            xnu::driverStop(driver);
            driver = nullptr;
            // A call after the driver went reaches no freed driver.
            EXPECT_EQ(registerScanServer(c), kIOReturnSuccess);
            xnu::serviceClose(c);
            break;
    }
    // The removal request is sent without waiting for an answer.
    ASSERT_TRUE(scanServer->waitForRequests(1, std::chrono::seconds(5)));
    EXPECT_EQ(scanServer->requests(), std::vector<std::string>{"delete:SOA"});
    if (driver) {
        scanServer->clearRequests();
        EXPECT_EQ(readInfected(), KAUTH_RESULT_DEFER);
        EXPECT_EQ(scanServer->requestCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, DriverRemovalTest,
                         ::testing::Values(Removal::Close, Removal::Death, Removal::DriverStop),
                         ::testing::PrintToStringParamName());

class DriverReplacedRegistrationTest : public DriverRemovalTest {};

// A second scan server registers through its own user client; the first one going afterwards
// must not take the second one's registration with it.
TEST_P(DriverReplacedRegistrationTest, OldUserClientLeavesTheNewRegistration) {
    task_t admin2 = xnu::taskCreate(4102, 0);
    xnu::UserClientConnection* first = open(admin);
    xnu::UserClientConnection* second = open(admin2);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(registerScanServer(first), kIOReturnSuccess);
    FSWProcessRequest r = request(1);
    r.pid = 4102;
    ASSERT_EQ(call(second, kFSWProcessReq, &r, sizeof(r)), kIOReturnSuccess);
    enableScanning();
    scanServer->clearRequests();
    if (GetParam() == Removal::Close)
        xnu::serviceClose(first);
    else
        xnu::connectionDied(first);
    EXPECT_EQ(readInfected(), KAUTH_RESULT_DENY);
    EXPECT_EQ(scanServer->requestCount("SOA#scan:"), 1u);
    // The second scan server going removes its registration, once.
    scanServer->clearRequests();
    xnu::serviceClose(second);
    ASSERT_TRUE(scanServer->waitForRequests(1, std::chrono::seconds(5)));
    EXPECT_EQ(readInfected(), KAUTH_RESULT_DEFER);
    EXPECT_EQ(scanServer->requests(), std::vector<std::string>{"delete:SOA"});
    xnu::taskRelease(admin2);
}

INSTANTIATE_TEST_SUITE_P(Ways, DriverReplacedRegistrationTest,
                         ::testing::Values(Removal::Close, Removal::Death),
                         ::testing::PrintToStringParamName());

// A registration still talking to the scan server when the driver stops: the stop waits for
// it, so the listener and connector it uses are not freed under it, and the user client's
// removal still deletes the profile it made.
TEST_F(DriverTest, Stop_WaitsForARegistrationInProgress) {
    xnu::UserClientConnection* c = open(admin);
    ASSERT_NE(c, nullptr);
    scanServer->setDelay(std::chrono::milliseconds(200));
    IOReturn result = kIOReturnError;
    std::thread registration([&] { result = registerScanServer(c); });
    ASSERT_TRUE(scanServer->waitForRequests(1, std::chrono::seconds(5)));
    xnu::driverStop(driver);
    driver = nullptr;
    ASSERT_TRUE(scanServer->waitForRequests(4, std::chrono::seconds(5)));
    EXPECT_EQ(scanServer->requests(),
              (std::vector<std::string>{kRequestNewProfile, kRequestArchiveSize, kRequestFileSize,
                                        "delete:SOA"}));
    registration.join();
    EXPECT_EQ(result, kIOReturnSuccess);
    xnu::serviceClose(c);
}

TEST_F(DriverTest, Stop_WaitsForRunningCallbacks) {
    xnu::UserClientConnection* c = open(admin);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(registerScanServer(c), kIOReturnSuccess);
    enableScanning();
    xnu::kctlDisconnect(kctl);
    kctl = nullptr;
    scanServer->clearRequests();
    scanServer->setDelay(std::chrono::milliseconds(400));
    xnu::clearLog();
    const std::string blocked = "blocked for access";
    std::atomic<bool> done{false};
    int result = 0;
    std::thread access([&] {
        result = readInfected();
        done = true;
    });
    ASSERT_TRUE(scanServer->waitForRequests(1, std::chrono::seconds(5)));
    xnu::serviceClose(c);
    xnu::driverStop(driver);
    driver = nullptr;
    // Stop returned only after the callback had its verdict: the callback logs it before it
    // ends. The delivering thread may still be on its way back, so its flag is read after join.
    EXPECT_TRUE(xnu::logContains(blocked));
    access.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(result, KAUTH_RESULT_DENY);
}

// The business client keeps setting options, reading the switch and reconnecting while the
// driver stops: no call may reach the listener once its lock is freed.
TEST_F(DriverTest, Stop_WhileTheBusinessClientSetsOptions) {
    OSDictionary* personality = xnu::loadPersonality(VIGILEX_KEXT_PLIST, nullptr);
    ASSERT_NE(personality, nullptr);
    const uint32_t pid = 4300;
    const std::string dir = "/race/dir";
    struct Option {
        int number;
        std::string value;
    } const options[] = {
        {kFSWCtlOptExcludeDir, dir},
        {kFSWCtlOptClearExcludes, dir},
        {kFSWCtlOptClearAllExcludes, ""},
        {kFSWCtlOptExcludePid, std::string(reinterpret_cast<const char*>(&pid), 4)},
        {kFSWCtlOptClearExcludePid, ""},
        {kFSWCtlOptEnableKext, ""},
        {kFSWCtlOptDisableKext, ""}};
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> stopped{false};
        std::atomic<int> calls{0}, unexpected{0};
        std::thread client([&] {
            xnu::KctlClient* c = nullptr;
            // Runs on for a few calls after the stop, which the channel refuses.
            for (int after = 0; after < 20; after += stopped ? 1 : 0) {
                if (!c &&
                    xnu::kctlConnect(kFSWCtlName, xnu::KctlSocketType::Stream, 4300, 0, &c) != 0) {
                    c = nullptr;
                    continue;
                }
                for (const Option& o : options) {
                    int err = xnu::kctlSetOpt(c, o.number, o.value.data(), o.value.size());
                    if (err != 0 && err != EPERM)
                        ++unexpected;
                    ++calls;
                }
                uint8_t status = 0;
                size_t len = 1;
                int err = xnu::kctlGetOpt(c, 0, &status, &len);
                if (err != 0 && err != EPERM)
                    ++unexpected;
                if (calls % 5 == 0) {
                    xnu::kctlDisconnect(c);
                    c = nullptr;
                }
            }
            if (c)
                xnu::kctlDisconnect(c);
        });
        while (calls < 50)
            std::this_thread::yield();
        xnu::driverStop(driver);
        stopped = true;
        client.join();
        EXPECT_EQ(unexpected, 0) << "round " << round;
        driver = xnu::driverStart(personality);
        ASSERT_NE(driver, nullptr);
    }
    personality->release();
}

TEST_F(DriverTest, Start_WithoutTheChannelStillServesTheScanServer) {
    xnu::driverStop(driver);
    long locksBefore = xnu::liveLocks();
    OSDictionary* personality = xnu::loadPersonality(VIGILEX_KEXT_PLIST, nullptr);
    ASSERT_NE(personality, nullptr);
    xnu::clearLog();
    // The channel's mutex cannot be made: the driver runs without kernel control.
    xnu::lockFailNext(xnu::LockObject::Mutex, 1);
    driver = xnu::driverStart(personality);
    xnu::lockFailNext(xnu::LockObject::Mutex, 0);
    personality->release();
    ASSERT_NE(driver, nullptr);
    EXPECT_TRUE(xnu::logContains("CtlHandlerB2B::init : mMutex = NULL\n"));
    EXPECT_FALSE(xnu::kctlIsRegistered(kFSWCtlName));
    xnu::UserClientConnection* c = open(admin);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(registerScanServer(c), kIOReturnSuccess);
    EXPECT_EQ(
        scanServer->requests(),
        (std::vector<std::string>{kRequestNewProfile, kRequestArchiveSize, kRequestFileSize}));
    xnu::serviceClose(c);
    xnu::driverStop(driver);
    driver = nullptr;
    EXPECT_EQ(xnu::liveLocks(), locksBefore);
}

// The listener's lock group or its list lock cannot be made.
struct StartFailure {
    const char* name;
    xnu::LockObject refused;
};

void PrintTo(const StartFailure& f, std::ostream* os) {
    *os << f.name;
}

class DriverStartTest : public ::testing::TestWithParam<StartFailure> {};

TEST_P(DriverStartTest, FailedStartLeavesNothingRegistered) {
    OSDictionary* personality = xnu::loadPersonality(VIGILEX_KEXT_PLIST, nullptr);
    ASSERT_NE(personality, nullptr);
    long groups = xnu::liveLockGroups(), locks = xnu::liveLocks();
    xnu::lockFailNext(GetParam().refused, 1);
    IOService* driver = xnu::driverStart(personality);
    xnu::lockFailNext(GetParam().refused, 0);
    EXPECT_EQ(driver, nullptr);
    EXPECT_FALSE(xnu::kctlIsRegistered(kFSWCtlName));
    EXPECT_EQ(xnu::listenerCount(KAUTH_SCOPE_VNODE), 0);
    // What the listener had made before the failure is freed again.
    EXPECT_EQ(gMallocTag, nullptr);
    EXPECT_EQ(xnu::liveLockGroups(), groups);
    EXPECT_EQ(xnu::liveLocks(), locks);
    // A later start works.
    driver = xnu::driverStart(personality);
    personality->release();
    ASSERT_NE(driver, nullptr);
    EXPECT_TRUE(xnu::kctlIsRegistered(kFSWCtlName));
    EXPECT_EQ(xnu::listenerCount(KAUTH_SCOPE_VNODE), 1);
    xnu::driverStop(driver);
    EXPECT_FALSE(xnu::kctlIsRegistered(kFSWCtlName));
}

INSTANTIATE_TEST_SUITE_P(Failures, DriverStartTest,
                         ::testing::Values(StartFailure{"LockGroup", xnu::LockObject::Group},
                                           StartFailure{"ListLock", xnu::LockObject::RWLock}),
                         ::testing::PrintToStringParamName());

}  // namespace
