// The layer's kernel controls, mbufs and IOKit driver classes, as the extension relies on them.
#include <IOKit/IOService.h>
#include <IOKit/IOUserClient.h>
#include <sys/kern_control.h>
#include <sys/kpi_mbuf.h>
#include <xnu/IOKitControl.h>
#include <xnu/KernControlClient.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

// ---- Kernel controls ---------------------------------------------------------------------

class KernControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&reg, 0, sizeof(reg));
        std::strcpy(reg.ctl_name, "test.layer.control");
        reg.ctl_flags = CTL_FLAG_REG_SOCK_STREAM;
        reg.ctl_connect = [](kern_ctl_ref, sockaddr_ctl* sac, void**) -> errno_t {
            lastUnit = sac->sc_unit;
            return 0;
        };
        ASSERT_EQ(ctl_register(&reg, &ref), 0);
    }
    void TearDown() override {
        if (client)
            xnu::kctlDisconnect(client);
        EXPECT_EQ(ctl_deregister(ref), 0);
        EXPECT_EQ(xnu::mbufLiveCount(), 0);
    }
    mbuf_t packet(const std::string& bytes) {
        mbuf_t m = nullptr;
        EXPECT_EQ(mbuf_allocpacket(MBUF_WAITOK, bytes.size(), nullptr, &m), 0);
        EXPECT_EQ(mbuf_copyback(m, 0, bytes.size(), bytes.data(), MBUF_WAITOK), 0);
        return m;
    }
    kern_ctl_reg reg;
    kern_ctl_ref ref = nullptr;
    xnu::KctlClient* client = nullptr;
    static uint32_t lastUnit;
};
uint32_t KernControlTest::lastUnit = 0;

TEST_F(KernControlTest, Register_NameIsUniqueAndIdAssigned) {
    EXPECT_NE(reg.ctl_id, 0u);
    kern_ctl_reg again = reg;
    kern_ctl_ref other = nullptr;
    EXPECT_EQ(ctl_register(&again, &other), EEXIST);
    EXPECT_EQ(xnu::kctlConnect("no.such.control", xnu::KctlSocketType::Stream, 1, 0, &client),
              ENOENT);
}

TEST_F(KernControlTest, Deregister_RefusedWhileAClientIsConnected) {
    ASSERT_EQ(xnu::kctlConnect(reg.ctl_name, xnu::KctlSocketType::Stream, 1, 501, &client), 0);
    EXPECT_EQ(xnu::kctlUnit(client), lastUnit);
    EXPECT_EQ(ctl_deregister(ref), EBUSY);
}

TEST_F(KernControlTest, Enqueue_ChecksTheReceiveSpace) {
    ASSERT_EQ(xnu::kctlConnect(reg.ctl_name, xnu::KctlSocketType::Stream, 1, 0, &client), 0);
    uint32_t unit = xnu::kctlUnit(client);
    xnu::kctlSetRecvSpace(client, 10);
    size_t space = 0;
    ASSERT_EQ(ctl_getenqueuespace(ref, unit, &space), 0);
    EXPECT_EQ(space, 10u);
    ASSERT_EQ(ctl_enqueuembuf(ref, unit, packet("abcdef"), CTL_DATA_EOR), 0);
    ASSERT_EQ(ctl_getenqueuespace(ref, unit, &space), 0);
    EXPECT_EQ(space, 4u);
    // Refused packets stay the caller's.
    mbuf_t big = packet("ghijk");
    EXPECT_EQ(ctl_enqueuembuf(ref, unit, big, CTL_DATA_EOR), ENOBUFS);
    EXPECT_EQ(ctl_enqueuembuf(ref, unit + 100, big, CTL_DATA_EOR), EINVAL);
    mbuf_freem(big);
    ASSERT_EQ(ctl_enqueuembuf(ref, unit, packet("ghij"), CTL_DATA_EOR), 0);
    // A stream read takes bytes across records.
    char buf[16];
    ASSERT_EQ(xnu::kctlRecv(client, buf, 8, 0), 8);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
    ASSERT_EQ(xnu::kctlRecv(client, buf, sizeof(buf), 0), 2);
    EXPECT_EQ(xnu::kctlRecv(client, buf, sizeof(buf), 10), -1);  // time-out
}

TEST_F(KernControlTest, Connect_FlagsDecideWhoMayConnect) {
    struct Case {
        uint32_t flags;
        xnu::KctlSocketType type;
        uid_t uid;
        errno_t result;
    } cases[] = {
        {CTL_FLAG_PRIVILEGED | CTL_FLAG_REG_SOCK_STREAM, xnu::KctlSocketType::Stream, 0, 0},
        {CTL_FLAG_PRIVILEGED | CTL_FLAG_REG_SOCK_STREAM, xnu::KctlSocketType::Stream, 501, EPERM},
        {CTL_FLAG_REG_SOCK_STREAM, xnu::KctlSocketType::Stream, 501, 0},
        {CTL_FLAG_REG_SOCK_STREAM, xnu::KctlSocketType::Datagram, 0, EPROTOTYPE},
        {0, xnu::KctlSocketType::Datagram, 501, 0},
        {0, xnu::KctlSocketType::Stream, 0, EPROTOTYPE},
    };
    for (const Case& c : cases) {
        kern_ctl_reg r{};
        std::strcpy(r.ctl_name, "test.layer.flags");
        r.ctl_flags = c.flags;
        kern_ctl_ref cref = nullptr;
        ASSERT_EQ(ctl_register(&r, &cref), 0);
        xnu::KctlClient* cl = nullptr;
        EXPECT_EQ(xnu::kctlConnect(r.ctl_name, c.type, 1, c.uid, &cl), c.result) << c.flags;
        xnu::kctlDisconnect(cl);
        EXPECT_EQ(ctl_deregister(cref), 0);
    }
}

// ---- IOKit -------------------------------------------------------------------------------

class ProbeUserClient : public IOUserClient {
    OSDeclareDefaultStructors(ProbeUserClient);

public:
    static IOReturn method(OSObject* target, void* reference, IOExternalMethodArguments* args) {
        ++calls;
        lastTarget = target;
        lastReference = reference;
        if (args->scalarOutputCount)
            args->scalarOutput[0] = 42;
        return kIOReturnSuccess;
    }
    IOReturn clientClose() override {
        ++closes;
        return kIOReturnSuccess;
    }
    static int calls, closes;
    static OSObject* lastTarget;
    static void* lastReference;
};
int ProbeUserClient::calls = 0;
int ProbeUserClient::closes = 0;
OSObject* ProbeUserClient::lastTarget = nullptr;
void* ProbeUserClient::lastReference = nullptr;
OSDefineMetaClassAndStructors(ProbeUserClient, IOUserClient)

    TEST(IOUserClientTest, ExternalMethod_ChecksShapeAgainstTheDispatchRow) {
    ProbeUserClient* uc = new ProbeUserClient;
    ASSERT_TRUE(uc->init());
    IOExternalMethodDispatch row = {&ProbeUserClient::method, 1, 8, 1, kIOUCVariableStructureSize};
    struct Case {
        uint32_t scalarsIn, structIn, scalarsOut, structOut;
        IOReturn result;
    } cases[] = {
        {1, 8, 1, 0, kIOReturnSuccess},     {1, 8, 1, 100, kIOReturnSuccess},
        {0, 8, 1, 0, kIOReturnBadArgument}, {2, 8, 1, 0, kIOReturnBadArgument},
        {1, 7, 1, 0, kIOReturnBadArgument}, {1, 9, 1, 0, kIOReturnBadArgument},
        {1, 8, 0, 0, kIOReturnBadArgument},
    };
    uint64_t in[2] = {1, 2}, out[1] = {0};
    char structIn[16] = {};
    for (const Case& c : cases) {
        ProbeUserClient::calls = 0;
        IOExternalMethodArguments args{};
        args.scalarInput = in;
        args.scalarInputCount = c.scalarsIn;
        args.structureInput = structIn;
        args.structureInputSize = c.structIn;
        args.scalarOutput = out;
        args.scalarOutputCount = c.scalarsOut;
        args.structureOutputSize = c.structOut;
        EXPECT_EQ(uc->externalMethod(0, &args, &row, uc, &row), c.result) << c.structIn;
        EXPECT_EQ(ProbeUserClient::calls, c.result == kIOReturnSuccess ? 1 : 0);
    }
    EXPECT_EQ(ProbeUserClient::lastTarget, uc);
    EXPECT_EQ(ProbeUserClient::lastReference, &row);
    IOExternalMethodArguments args{};
    EXPECT_EQ(uc->externalMethod(3, &args), kIOReturnUnsupported);
    uc->release();
}

TEST(IOUserClientTest, ClientHasPrivilege_OnlyRootIsAdministrator) {
    task_t root = xnu::taskCreate(10, 0), user = xnu::taskCreate(11, 501);
    EXPECT_EQ(IOUserClient::clientHasPrivilege(root, kIOClientPrivilegeAdministrator),
              kIOReturnSuccess);
    EXPECT_NE(IOUserClient::clientHasPrivilege(user, kIOClientPrivilegeAdministrator),
              kIOReturnSuccess);
    xnu::taskRelease(root);
    xnu::taskRelease(user);
}

// The probe driver started from a personality naming it and its user client class.
static IOService* startProbeDriver() {
    OSDictionary* personality = OSDictionary::withCapacity(2);
    OSString* cls = OSString::withCString("ProbeDriver");
    OSString* uclass = OSString::withCString("ProbeUserClient");
    personality->setObject("IOClass", cls);
    personality->setObject("IOUserClientClass", uclass);
    cls->release();
    uclass->release();
    IOService* driver = xnu::driverStart(personality);
    personality->release();
    return driver;
}

class ProbeDriver : public IOService {
    OSDeclareDefaultStructors(ProbeDriver);
};
OSDefineMetaClassAndStructors(ProbeDriver, IOService)

    TEST(IOServiceTest, UserClients_OpenExclusivelyAndDieOnce) {
    IOService* driver = startProbeDriver();
    ASSERT_NE(driver, nullptr);

    task_t task = xnu::taskCreate(20, 0);
    xnu::UserClientConnection *a = nullptr, *b = nullptr;
    ASSERT_EQ(xnu::serviceOpen(driver, task, 0, &a), kIOReturnSuccess);
    ASSERT_EQ(xnu::serviceOpen(driver, task, 0, &b), kIOReturnSuccess);
    IOUserClient* ua = xnu::connectionClient(a);
    IOUserClient* ub = xnu::connectionClient(b);
    EXPECT_EQ(ua->getProvider(), driver);
    EXPECT_TRUE(driver->open(ua));
    EXPECT_FALSE(driver->open(ub));
    EXPECT_TRUE(driver->isOpen(ua));

    uint64_t out = 0;
    uint32_t outCount = 1;
    EXPECT_EQ(
        xnu::connectCallMethod(a, 0, nullptr, 0, nullptr, 0, &out, &outCount, nullptr, nullptr),
        kIOReturnUnsupported);  // the probe has no table of its own

    ProbeUserClient::closes = 0;
    EXPECT_EQ(xnu::serviceClose(b), kIOReturnSuccess);
    EXPECT_EQ(ProbeUserClient::closes, 1);
    // A death closes a client that was not closed; the driver is released by its holder.
    EXPECT_EQ(xnu::connectionDied(a), kIOReturnSuccess);
    EXPECT_EQ(ProbeUserClient::closes, 2);
    xnu::driverStop(driver);
    xnu::taskRelease(task);
}

TEST(IOServiceTest, Terminate_StopsClientsBeforeTheirProvider) {
    IOService* driver = startProbeDriver();
    ASSERT_NE(driver, nullptr);
    task_t task = xnu::taskCreate(21, 0);
    xnu::UserClientConnection* a = nullptr;
    ASSERT_EQ(xnu::serviceOpen(driver, task, 0, &a), kIOReturnSuccess);
    IOUserClient* ua = xnu::connectionClient(a);
    ASSERT_TRUE(driver->open(ua));
    xnu::driverStop(driver);
    EXPECT_TRUE(ua->isInactive());
    EXPECT_EQ(ua->getProvider(), nullptr);
    xnu::connectionDied(a);
    xnu::taskRelease(task);
}

TEST(PersonalityTest, LoadPersonality_ReadsTheExtensionPropertyList) {
    OSDictionary* p = xnu::loadPersonality(VIGILEX_KEXT_PLIST, nullptr);
    ASSERT_NE(p, nullptr);
    auto text = [p](const char* key) {
        OSString* s = OSDynamicCast(OSString, p->getObject(key));
        return s ? std::string(s->getCStringNoCopy()) : std::string("<none>");
    };
    EXPECT_EQ(text("IOClass"), "com_tamrix_driver_fswatch");
    EXPECT_EQ(text("IOUserClientClass"), "com_tamrix_driver_fswatch_userclient");
    EXPECT_EQ(text("IOProviderClass"), "IOResources");
    EXPECT_EQ(text("CFBundleIdentifier"), "ZANVO.Vigilex");
    p->release();
    EXPECT_EQ(xnu::loadPersonality("/nonexistent/Info.plist", nullptr), nullptr);
}
