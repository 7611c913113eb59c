// The kernel-control channel, driven as the business-client daemon drives it: through the
// layer's kernel-control client, with a scan handler that records what reaches it.
#include "CtlHandlerB2B.h"

#include <FSWKernelCommon.h>
#include <xnu/KernControlClient.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps the state the channel reads back and a journal of the calls.
class RecordingScanHandler : public IScanHandler {
public:
    int scanreq_enabler(bool enable) override {
        enabled = enable;
        calls.push_back(enable ? "enable" : "disable");
        return 0;
    }
    int scanreq_excludedir(const char* path) override {
        calls.push_back(std::string("exclude:") + path);
        return 0;
    }
    int scanreq_clear_excludedir(const char* path) override {
        calls.push_back(std::string("clear:") + path);
        return 0;
    }
    int scanreq_clear_all_excludes() override {
        calls.push_back("clear-all");
        return 0;
    }
    int scanreq_exclude_b2b_pid(int pid) override {
        calls.push_back("pid:" + std::to_string(pid));
        return 0;
    }
    int scanreq_clear_b2b_pid() override {
        calls.push_back("clear-pid");
        return 0;
    }
    int scanhandler_status(UInt8* out) override {
        *out = enabled ? 1 : 0;
        return 0;
    }
    bool enabled = false;
    std::vector<std::string> calls;
};

class CtlHandlerB2BTest : public ::testing::Test {
protected:
    void SetUp() override {
        channel = CtlHandlerB2B::init(kFSWCtlName);
        ASSERT_NE(channel, nullptr);
        channel->set_scan_handler(&handler);
    }
    void TearDown() override {
        for (auto* c : clients)
            xnu::kctlDisconnect(c);
        CtlHandlerB2B::free();
        EXPECT_FALSE(xnu::kctlIsRegistered(kFSWCtlName));
        EXPECT_EQ(xnu::mbufLiveCount(), 0);
    }
    int connect(uid_t uid = 0, xnu::KctlClient** out = nullptr) {
        xnu::KctlClient* c = nullptr;
        int err = xnu::kctlConnect(kFSWCtlName, xnu::KctlSocketType::Stream, 4242, uid, &c);
        if (c)
            clients.push_back(c);
        if (out)
            *out = c;
        return err;
    }
    void disconnect(xnu::KctlClient* c) {
        xnu::kctlDisconnect(c);
        clients.erase(std::find(clients.begin(), clients.end(), c));
    }
    std::string readAll(xnu::KctlClient* c) {
        std::string out;
        char buf[4096];
        long n;
        while ((n = xnu::kctlRecv(c, buf, sizeof(buf), 0)) > 0)
            out.append(buf, n);
        return out;
    }

    RecordingScanHandler handler;
    CtlHandlerB2B* channel = nullptr;
    std::vector<xnu::KctlClient*> clients;
};

TEST_F(CtlHandlerB2BTest, Connect_OneClientAtATime) {
    xnu::KctlClient* first = nullptr;
    ASSERT_EQ(connect(0, &first), 0);
    EXPECT_EQ(connect(), EBUSY);
    disconnect(first);
    EXPECT_EQ(connect(), 0);
}

TEST_F(CtlHandlerB2BTest, Connect_RefusedToOrdinaryUsersAndDatagramSockets) {
    EXPECT_EQ(connect(501), EPERM);
    xnu::KctlClient* c = nullptr;
    EXPECT_EQ(xnu::kctlConnect(kFSWCtlName, xnu::KctlSocketType::Datagram, 1, 0, &c), EPROTOTYPE);
    EXPECT_EQ(connect(0), 0);  // the refusals left the channel free
}

struct OptionCase {
    const char* name;
    int option;
    std::string value;
    int result;
    std::vector<std::string> calls;
};

void PrintTo(const OptionCase& c, std::ostream* os) {
    *os << c.name;
}

class CtlHandlerB2BOptionTest : public CtlHandlerB2BTest,
                                public ::testing::WithParamInterface<OptionCase> {};

TEST_P(CtlHandlerB2BOptionTest, SetOpt_ReachesTheScanHandler) {
    const OptionCase& c = GetParam();
    xnu::KctlClient* client = nullptr;
    ASSERT_EQ(connect(0, &client), 0);
    EXPECT_EQ(xnu::kctlSetOpt(client, c.option, c.value.data(), c.value.size()), c.result);
    EXPECT_EQ(handler.calls, c.calls);
}

uint32_t pid = 777;
const std::string kPid(reinterpret_cast<const char*>(&pid), 4);

INSTANTIATE_TEST_SUITE_P(
    Options, CtlHandlerB2BOptionTest,
    ::testing::Values(
        // A path sent without terminator is taken as it is.
        OptionCase{"ExcludeDirUnterminated", 1, "/a/b/cde", 0, {"exclude:/a/b/cde"}},
        OptionCase{"ExcludeDir1023Bytes",
                   1,
                   std::string(1023, 'x'),
                   0,
                   {"exclude:" + std::string(1023, 'x')}},
        OptionCase{"ExcludeDir1024Bytes", 1, std::string(1024, 'x'), EINVAL, {}},
        OptionCase{"ExcludeDirEmpty", 1, "", EINVAL, {}},
        // The text ends at its first NUL.
        OptionCase{"ClearExcludeEndsAtNul", 2, std::string("/a\0/b", 5), 0, {"clear:/a"}},
        OptionCase{"ClearExcludeEmpty", 2, "", EINVAL, {}},
        OptionCase{"ClearExclude1024Bytes", 2, std::string(1024, 'x'), EINVAL, {}},
        OptionCase{"ClearAllExcludes", 3, "", 0, {"clear-all"}},
        OptionCase{"Disable", 4, "", 0, {"disable"}},
        OptionCase{"EnableIgnoresValue", 5, "ignored", 0, {"enable"}},
        OptionCase{"ExcludePid", 9, kPid, 0, {"pid:777"}},
        OptionCase{"ExcludePidFirstFourBytes", 9, kPid + "tail", 0, {"pid:777"}},
        OptionCase{"ExcludePidEmpty", 9, "", EINVAL, {}},
        OptionCase{"ExcludePidTwoBytes", 9, "12", EINVAL, {}},
        OptionCase{"ClearExcludePid", 10, "", 0, {"clear-pid"}},
        OptionCase{"Unknown0", 0, "", EINVAL, {}}, OptionCase{"Unknown6", 6, "", EINVAL, {}},
        OptionCase{"Unknown7", 7, "", EINVAL, {}}, OptionCase{"Unknown8", 8, "", EINVAL, {}},
        OptionCase{"Unknown11", 11, "", EINVAL, {}}),
    ::testing::PrintToStringParamName());

TEST_F(CtlHandlerB2BTest, SetOpt_WithoutScanHandlerReturnsOne) {
    channel->set_scan_handler(nullptr);
    xnu::KctlClient* client = nullptr;
    ASSERT_EQ(connect(0, &client), 0);
    for (int option : {1, 2, 3, 4, 5, 9, 10})
        EXPECT_EQ(xnu::kctlSetOpt(client, option, kPid.data(), kPid.size()), 1) << option;
    uint8_t status = 0;
    size_t len = 1;
    EXPECT_EQ(xnu::kctlGetOpt(client, 5, &status, &len), 1);
}

TEST_F(CtlHandlerB2BTest, GetOpt_ReportsTheSwitchAsOneByte) {
    xnu::KctlClient* client = nullptr;
    ASSERT_EQ(connect(0, &client), 0);
    for (int option : {4, 5, 4}) {
        ASSERT_EQ(xnu::kctlSetOpt(client, option, nullptr, 0), 0);
        uint8_t status[4] = {9, 9, 9, 9};
        size_t len = sizeof(status);
        ASSERT_EQ(xnu::kctlGetOpt(client, 1234, status, &len), 0);  // any option number
        EXPECT_EQ(len, 1u);
        EXPECT_EQ(status[0], option == 5 ? 1 : 0);
    }
}

TEST_F(CtlHandlerB2BTest, Disconnect_ClearsOnlyTheBusinessClientPid) {
    xnu::KctlClient* client = nullptr;
    ASSERT_EQ(connect(0, &client), 0);
    xnu::kctlSetOpt(client, 5, nullptr, 0);
    xnu::kctlSetOpt(client, 1, "/excluded", 9);
    xnu::kctlSetOpt(client, 9, kPid.data(), 4);
    handler.calls.clear();
    disconnect(client);
    EXPECT_EQ(handler.calls, std::vector<std::string>{"clear-pid"});
    EXPECT_TRUE(handler.enabled);
}

TEST_F(CtlHandlerB2BTest, Write_IsRefusedAndThePacketFreed) {
    xnu::KctlClient* client = nullptr;
    ASSERT_EQ(connect(0, &client), 0);
    EXPECT_EQ(xnu::kctlSend(client, "hello", 5), EINVAL);
    EXPECT_EQ(xnu::mbufLiveCount(), 0);
}

std::string bigEndian(uint32_t v) {
    uint32_t be = htonl(v);
    return std::string(reinterpret_cast<const char*>(&be), 4);
}

TEST_F(CtlHandlerB2BTest, SendVirInfo_QueuesOneReportRecord) {
    xnu::KctlClient* client = nullptr;
    ASSERT_EQ(connect(0, &client), 0);
    ASSERT_EQ(channel->send_vir_info(501, "/Users/a/eicar.com", "infected Eicar-Test"), 0);
    ASSERT_EQ(channel->send_vir_info(0xffffffffu, "/x", "infected"), 0);
    std::string payload1 = "501####/Users/a/eicar.com####infected Eicar-Test";
    std::string payload2 = "-1####/x####infected";
    EXPECT_EQ(readAll(client), bigEndian(6) + bigEndian(payload1.size()) + payload1 + bigEndian(6) +
                                   bigEndian(payload2.size()) + payload2);
}

TEST_F(CtlHandlerB2BTest, SendVirInfo_DropsWhatCannotBeSent) {
    // Without a client nothing is queued and the listener learns only an errno.
    EXPECT_EQ(channel->send_vir_info(501, "/f", "infected"), ENOENT);
    EXPECT_EQ(channel->send_vir_info(501, "/f", nullptr), 0);

    xnu::KctlClient* client = nullptr;
    ASSERT_EQ(connect(0, &client), 0);
    // uid (3) + path + reply + 8 separator characters: 2047 fits, 2048 does not.
    std::string reply = "infected";
    std::string fits(2047 - 3 - 8 - reply.size(), 'p');
    EXPECT_EQ(channel->send_vir_info(501, (fits + "p").c_str(), reply.c_str()), 0);
    EXPECT_EQ(xnu::kctlQueuedBytes(client), 0u);
    EXPECT_EQ(channel->send_vir_info(501, fits.c_str(), reply.c_str()), 0);
    // A payload over 2040 bytes is cut to fill one 2048-byte message.
    EXPECT_EQ(xnu::kctlQueuedBytes(client), 2048u);
    readAll(client);

    // A report larger than the free receive space is dropped, not waited for.
    xnu::kctlSetRecvSpace(client, 40);
    EXPECT_EQ(channel->send_vir_info(501, "/a/file", "infected"), 0);  // 8 + 26 bytes
    EXPECT_EQ(channel->send_vir_info(501, "/a/file", "infected"), EAGAIN);
    EXPECT_EQ(xnu::kctlQueuedBytes(client), 34u);
}

TEST_F(CtlHandlerB2BTest, FillMbuf_BuildsHeaderAndPayload) {
    xnu::KctlClient* client = nullptr;
    ASSERT_EQ(connect(0, &client), 0);
    mbuf_t m = nullptr;
    int size = 0;
    ASSERT_EQ(channel->fill_mbuf(&m, 6, 3, "abc", &size), 0);
    EXPECT_EQ(size, 11);
    std::string bytes(static_cast<char*>(mbuf_data(m)), mbuf_len(m));
    EXPECT_EQ(bytes, bigEndian(6) + bigEndian(3) + "abc");
    mbuf_freem(m);
    ASSERT_EQ(channel->fill_mbuf(&m, 7, 0, "", &size), 0);
    EXPECT_EQ(size, 4);  // the type alone
    mbuf_freem(m);
    EXPECT_EQ(channel->fill_mbuf(nullptr, 6, 3, "abc", &size), EINVAL);
    EXPECT_EQ(channel->fill_mbuf(&m, 6, 3, nullptr, &size), EINVAL);
    xnu::mbufFailNextAllocations(1);
    EXPECT_EQ(channel->fill_mbuf(&m, 6, 3, "abc", &size), ENOMEM);
}

TEST_F(CtlHandlerB2BTest, Free_WithAClientKeepsTheControlUntilItLeaves) {
    xnu::KctlClient* client = nullptr;
    ASSERT_EQ(connect(0, &client), 0);
    CtlHandlerB2B::free();
    // The kernel keeps a control that has a client; the client reaches no listener any more.
    EXPECT_TRUE(xnu::kctlIsRegistered(kFSWCtlName));
    EXPECT_EQ(xnu::kctlSetOpt(client, 5, nullptr, 0), 1);
    EXPECT_EQ(connect(), ENXIO);
    disconnect(client);
    // The next start takes the control over again.
    channel = CtlHandlerB2B::init(kFSWCtlName);
    ASSERT_NE(channel, nullptr);
    channel->set_scan_handler(&handler);
    ASSERT_EQ(connect(0, &client), 0);
    EXPECT_EQ(xnu::kctlSetOpt(client, 5, nullptr, 0), 0);
}

enum class Entry { SetOpt, GetOpt, Disconnect };

void PrintTo(Entry e, std::ostream* os) {
    const char* const names[] = {"SetOpt", "GetOpt", "Disconnect"};
    *os << names[static_cast<int>(e)];
}

// Holds every call inside the handler until released.
class GateScanHandler : public RecordingScanHandler {
public:
    int scanreq_excludedir(const char* path) override {
        pass();
        return RecordingScanHandler::scanreq_excludedir(path);
    }
    int scanreq_clear_b2b_pid() override {
        pass();
        return RecordingScanHandler::scanreq_clear_b2b_pid();
    }
    int scanhandler_status(UInt8* out) override {
        pass();
        return RecordingScanHandler::scanhandler_status(out);
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, std::chrono::seconds(5), [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mtx);
        open = true;
        cv.notify_all();
    }
    std::atomic<int> passes{0};

private:
    void pass() {
        std::unique_lock<std::mutex> lock(mtx);
        ++passes;
        entered = true;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    std::mutex mtx;
    std::condition_variable cv;
    bool entered = false, open = false;
};

class CtlHandlerB2BDetachTest : public CtlHandlerB2BTest,
                                public ::testing::WithParamInterface<Entry> {};

// The driver frees the listener right after taking it away from the channel.
TEST_P(CtlHandlerB2BDetachTest, SetScanHandler_WaitsForTheCallStillInTheOldHandler) {
    GateScanHandler gate;
    channel->set_scan_handler(&gate);
    xnu::KctlClient* client = nullptr;
    ASSERT_EQ(connect(0, &client), 0);
    std::thread call([&] {
        uint8_t status = 0;
        size_t len = 1;
        switch (GetParam()) {
            case Entry::SetOpt:
                xnu::kctlSetOpt(client, kFSWCtlOptExcludeDir, "/d", 2);
                break;
            case Entry::GetOpt:
                xnu::kctlGetOpt(client, 0, &status, &len);
                break;
            case Entry::Disconnect:
                xnu::kctlDisconnect(client);
                break;
        }
    });
    ASSERT_TRUE(gate.waitEntered());
    std::atomic<bool> detached{false};
    std::thread detach([&] {
        channel->set_scan_handler(nullptr);
        detached = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(detached);
    gate.release();
    call.join();
    detach.join();
    EXPECT_EQ(gate.passes, 1);
    if (GetParam() == Entry::Disconnect) {
        clients.clear();
        ASSERT_EQ(connect(0, &client), 0);
    }
    // From now on nothing reaches the old handler.
    EXPECT_EQ(xnu::kctlSetOpt(client, kFSWCtlOptExcludeDir, "/d", 2), 1);
    disconnect(client);
    EXPECT_EQ(gate.passes, 1);
}

INSTANTIATE_TEST_SUITE_P(Entries, CtlHandlerB2BDetachTest,
                         ::testing::Values(Entry::SetOpt, Entry::GetOpt, Entry::Disconnect),
                         ::testing::PrintToStringParamName());

}  // namespace
