// The access listener driven through the kernel layer's kauth delivery, deciding with the real
// connector against the test scan server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <xnu/KernControlClient.h>

#include "CtlHandlerB2B.h"
#include "ListenerFixture.h"

using zanvo::testing::ScanReplyMode;
using Clock = std::chrono::steady_clock;

class ListenerTest : public ListenerFixture {};

TEST_F(ListenerTest, Scan_NothingBeforeRegistrationOrWhileSwitchedOff) {
    vnode_t vp = infectedFile("bad.bin");
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER) << "switched off at start";
    listener->scanreq_enabler(true);
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER) << "no scan server yet";
    xnu::deliverFileOpClose(user, vp, pathOf(vp).c_str(), KAUTH_FILEOP_CLOSE_MODIFIED);
    EXPECT_EQ(server.requestCount(), 0u);

    ASSERT_TRUE(listener->set_ssrv_info(kScanServerPid, sockPath.c_str()));
    listener->scanreq_enabler(false);
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    xnu::deliverFileOpClose(user, vp, pathOf(vp).c_str(), KAUTH_FILEOP_CLOSE_MODIFIED);
    EXPECT_EQ(scans(), 0u);

    listener->scanreq_enabler(true);
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DENY);
    EXPECT_EQ(scans(), 1u);
}

TEST_F(ListenerTest, Action_OnlyDataReadsWritesAndExecutionsAreScanned) {
    enableAndRegister();
    vnode_t vp = infectedFile("bad.bin");
    struct Case {
        kauth_action_t action;
        int result;
    } cases[] = {
        {kauth_action_t(KAUTH_VNODE_ACCESS | KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER},
        {kauth_action_t(KAUTH_VNODE_ACCESS | KAUTH_VNODE_EXECUTE), KAUTH_RESULT_DEFER},
        {KAUTH_VNODE_READ_ATTRIBUTES, KAUTH_RESULT_DEFER},
        {KAUTH_VNODE_DELETE | KAUTH_VNODE_APPEND_DATA, KAUTH_RESULT_DEFER},
        {0, KAUTH_RESULT_DEFER},
        {KAUTH_VNODE_READ_DATA, KAUTH_RESULT_DENY},
        {KAUTH_VNODE_WRITE_DATA, KAUTH_RESULT_DENY},
        {KAUTH_VNODE_EXECUTE, KAUTH_RESULT_DENY},
        {KAUTH_VNODE_READ_DATA | KAUTH_VNODE_READ_ATTRIBUTES, KAUTH_RESULT_DENY},
    };
    size_t expectedScans = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(access(vp, c.action), c.result) << std::hex << c.action;
        if (c.result == KAUTH_RESULT_DENY)
            ++expectedScans;
        EXPECT_EQ(scans(), expectedScans) << std::hex << c.action;
    }
}

TEST_F(ListenerTest, Infected_DeniedAndReportedWithReason) {
    enableAndRegister();
    struct Case {
        kauth_action_t action;
        int reason;
    } cases[] = {
        {KAUTH_VNODE_READ_DATA, 3},
        {KAUTH_VNODE_WRITE_DATA, 4},
        {KAUTH_VNODE_EXECUTE, 2},
        {KAUTH_VNODE_READ_DATA | KAUTH_VNODE_EXECUTE, 2},
        {KAUTH_VNODE_READ_DATA | KAUTH_VNODE_WRITE_DATA, 3},
    };
    vnode_t vp = infectedFile("bad.bin");
    std::string path = pathOf(vp);
    for (const auto& c : cases) {
        EXPECT_EQ(access(vp, c.action), KAUTH_RESULT_DENY);
        EXPECT_TRUE(xnu::logContains("Listener:vnode_listen_event: *****blocked for access(" +
                                     std::to_string(c.reason) + ") -- " + path +
                                     ", infected: requesting proc - 1000\n"))
            << c.reason;
    }
    auto sent = reports.reports();
    ASSERT_EQ(sent.size(), std::size(cases));
    EXPECT_EQ(sent[0].uid, kUserUid);
    EXPECT_EQ(sent[0].path, path);
    EXPECT_EQ(sent[0].reply,
              std::string("infected ") + zanvo::testing::TestScanServer::kDefaultVirusName);

    listener->setReportInterface(nullptr);
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DENY)
        << "refused also without anyone to report to";
}

TEST_F(ListenerTest, Clean_ReadsAndExecutionsCachedWritesNot) {
    enableAndRegister();
    struct Case {
        kauth_action_t action;
        bool cached;
    } cases[] = {
        {KAUTH_VNODE_READ_DATA, true},
        {KAUTH_VNODE_EXECUTE, true},
        {KAUTH_VNODE_WRITE_DATA, false},
        {KAUTH_VNODE_READ_DATA | KAUTH_VNODE_WRITE_DATA, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        vnode_t vp = file("clean" + std::to_string(n++), "harmless");
        size_t before = scans();
        EXPECT_EQ(access(vp, c.action), KAUTH_RESULT_DEFER);
        EXPECT_EQ(scans(), before + 1);
        EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
        EXPECT_EQ(scans(), before + (c.cached ? 1 : 2)) << std::hex << c.action;
    }
}

TEST_F(ListenerTest, Close_ModifiedFileRescannedReportedAndMarkDropped) {
    enableAndRegister();
    vnode_t vp = file("doc.txt", "harmless");
    std::string path = pathOf(vp);
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    ASSERT_EQ(scans(), 1u) << "clean and cached";

    dir.write("doc.txt", std::string("now ") + zanvo::testing::TestScanServer::kDefaultMarker);
    struct Case {
        kauth_action_t action;
        int flags;
        bool rescanned;
    } ignored[] = {
        {KAUTH_FILEOP_CLOSE, 0, false},
        {KAUTH_FILEOP_CLOSE, KAUTH_FILEOP_CLOSE_MODIFIED | 0x4, false},
        {KAUTH_FILEOP_OPEN, KAUTH_FILEOP_CLOSE_MODIFIED, false},
    };
    for (const auto& c : ignored) {
        xnu::deliverFileOp(user, c.action, reinterpret_cast<uintptr_t>(vp),
                           reinterpret_cast<uintptr_t>(path.c_str()), c.flags, 0);
        EXPECT_EQ(scans(), 1u) << c.action << "/" << c.flags;
    }
    xnu::deliverFileOpClose(user, vp, path.c_str(), KAUTH_FILEOP_CLOSE_MODIFIED);
    EXPECT_EQ(scans(), 2u);
    ASSERT_EQ(server.requests().back(), "SOA#scan:" + path + "\r\n");
    auto sent = reports.reports();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, path);
    EXPECT_EQ(sent[0].uid, kUserUid);

    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DENY) << "mark dropped: scanned";
    EXPECT_EQ(scans(), 3u);

    dir.write("doc.txt", "clean again");
    xnu::deliverFileOpClose(user, vp, path.c_str(), KAUTH_FILEOP_CLOSE_MODIFIED);
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    EXPECT_EQ(scans(), 4u) << "a clean close marks the file clean";
}

TEST_F(ListenerTest, FileIdName_AskedOfTheScanServer_PathForFiltersReportsAndLog) {
    enableAndRegister();
    // The path no longer leads to the file (moved, or pointed elsewhere); its file-id name does.
    const std::string path = "/moved/away/bad.bin";
    const std::string fileId =
        dir.write("by-id", std::string("x ") + zanvo::testing::TestScanServer::kDefaultMarker);
    vnode_t vp = xnu::makeVnode(path.c_str(), VREG, 0, fileId.c_str());
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DENY);
    ASSERT_EQ(server.requests().back(), "SOA#scan:" + fileId + "\r\n");
    xnu::deliverFileOpClose(user, vp, path.c_str(), KAUTH_FILEOP_CLOSE_MODIFIED);
    ASSERT_EQ(server.requests().back(), "SOA#scan:" + fileId + "\r\n");
    auto sent = reports.reports();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, path);
    EXPECT_EQ(sent[1].path, path);
    EXPECT_TRUE(xnu::logContains("blocked for access(3) -- " + path + ","));
    // An excluded folder is told by the path.
    ASSERT_EQ(listener->scanreq_excludedir("/moved"), 0);
    size_t before = scans();
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    EXPECT_EQ(scans(), before);
    xnu::releaseVnode(vp);
}

TEST_F(ListenerTest, Excludes_PrefixOfTheTextAndBound) {
    enableAndRegister();
    vnode_t inA = infectedFile("a-file");  // <dir>/a-file
    std::string base = dir.path();
    vnode_t beside = vnodeFor(
        dir.write("ab", std::string("x ") + zanvo::testing::TestScanServer::kDefaultMarker));
    EXPECT_EQ(listener->scanreq_excludedir((base + "/a").c_str()), 0);
    EXPECT_EQ(access(inA, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    EXPECT_EQ(access(beside, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER)
        << "a byte prefix, not a path component";
    EXPECT_EQ(scans(), 0u);

    EXPECT_EQ(listener->scanreq_clear_excludedir((base + "/a/").c_str()), 0)
        << "removal is byte-exact: nothing removed";
    EXPECT_EQ(access(inA, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    EXPECT_EQ(listener->scanreq_clear_excludedir((base + "/a").c_str()), 0);
    EXPECT_EQ(access(inA, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DENY);

    EXPECT_EQ(listener->scanreq_excludedir("/"), 0);
    EXPECT_EQ(access(inA, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER) << "a slash alone: all";
    xnu::clearLog();
    EXPECT_EQ(listener->scanreq_clear_all_excludes(), 0);
    EXPECT_TRUE(xnu::logContains("Listener::scanreq_clear_all_excludes, deleted entry /;\n"));
    EXPECT_EQ(access(inA, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DENY);

    for (int i = 0; i < 127; ++i)
        ASSERT_EQ(listener->scanreq_excludedir(("/elsewhere/" + std::to_string(i)).c_str()), 0);
    EXPECT_EQ(listener->scanreq_excludedir(base.c_str()), ENOBUFS)
        << "the 128th is refused, not reported as added";
    EXPECT_EQ(access(inA, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DENY) << "the 128th is not added";
    EXPECT_EQ(listener->scanreq_excludedir(nullptr), EINVAL);
    EXPECT_EQ(listener->scanreq_clear_excludedir(nullptr), EINVAL);
}

// The business-client daemon adds directories through the kernel control; a full list must
// reach it as an error, so it knows the directory is still scanned.
TEST_F(ListenerTest, Excludes_FullListRefusedThroughTheKernelControl) {
    enableAndRegister();
    CtlHandlerB2B* channel = CtlHandlerB2B::init(kFSWCtlName);
    ASSERT_NE(channel, nullptr);
    channel->set_scan_handler(listener);
    xnu::KctlClient* daemon = nullptr;
    ASSERT_EQ(
        xnu::kctlConnect(kFSWCtlName, xnu::KctlSocketType::Stream, kBusinessClientPid, 0, &daemon),
        0);
    auto exclude = [daemon](int option, const std::string& dir) {
        return xnu::kctlSetOpt(daemon, option, dir.data(), dir.size());
    };
    for (int i = 0; i < 127; ++i)
        ASSERT_EQ(exclude(kFSWCtlOptExcludeDir, "/elsewhere/" + std::to_string(i)), 0) << i;
    vnode_t vp = infectedFile("bad.bin");
    EXPECT_EQ(exclude(kFSWCtlOptExcludeDir, dir.path()), ENOBUFS);
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DENY) << "still scanned";

    EXPECT_EQ(exclude(kFSWCtlOptClearExcludes, "/elsewhere/0"), 0);
    EXPECT_EQ(exclude(kFSWCtlOptExcludeDir, dir.path()), 0) << "room again after a removal";
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);

    xnu::kctlDisconnect(daemon);
    CtlHandlerB2B::free();
}

TEST_F(ListenerTest, OwnFiles_ExactLengthIgnoringCase) {
    enableAndRegister();
    struct Case {
        std::string path;
        bool scanned;
    } cases[] = {
        {"/TMP/AVSOCK", false},
        {"/tmp/avsock", false},
        {"/tmp/avsockX", true},
        {"/private/var/log/zanvo/zvavserver.log", false},
        {"/Library/LaunchDaemons/de.zanvo.scanserver.plist", false},
        {"/etc/zanvo/zvav.in", true},
        {sockPath, false},
    };
    for (const auto& c : cases) {
        size_t before = scans();
        access(vnodeFor(c.path), KAUTH_VNODE_READ_DATA);
        EXPECT_EQ(scans() - before, c.scanned ? 1u : 0u) << c.path;
    }
    std::string upper = sockPath;
    for (auto& ch : upper)
        ch = static_cast<char>(toupper(ch));
    EXPECT_EQ(listener->one_of_ours(upper.c_str()), 0) << "the socket path ignoring case";
}

TEST_F(ListenerTest, FileTypes_RegularFifoAndOthersScanned) {
    enableAndRegister();
    struct Case {
        enum vtype type;
        bool scanned;
    } cases[] = {
        {VREG, true},  {VFIFO, true}, {VBAD, true},  {VLNK, false},
        {VDIR, false}, {VBLK, false}, {VCHR, false}, {VSOCK, false},
    };
    for (const auto& c : cases) {
        vnode_t vp = infectedFile("t" + std::to_string(c.type));
        vnode_t typed = vnodeFor(pathOf(vp), c.type);
        EXPECT_EQ(access(typed, KAUTH_VNODE_READ_DATA),
                  c.scanned ? KAUTH_RESULT_DENY : KAUTH_RESULT_DEFER)
            << c.type;
    }
}

TEST_F(ListenerTest, Path_NotBuiltOrNotAllocatedDeferredUnscanned) {
    enableAndRegister();
    vnode_t nopath = vnodeFor("", VREG);
    vnode_t unknown = xnu::makeVnode(nullptr, VREG);
    EXPECT_EQ(access(unknown, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    EXPECT_EQ(access(nopath, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    vnode_t vp = infectedFile("bad.bin");
    xnu::osmallocFailNext(1);
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    EXPECT_EQ(scans(), 0u);
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DENY);
    xnu::releaseVnode(unknown);
}

TEST_F(ListenerTest, Processes_ScanServerBusinessClientBackupAndIndexing) {
    enableAndRegister();
    vnode_t vp = infectedFile("bad.bin");
    listener->scanreq_exclude_b2b_pid(kBusinessClientPid);
    // Any user can name a program "mds" and leave it to process 1: the backup and indexing
    // services are known by running as root too.
    struct Case {
        int pid, ppid;
        const char* name;
        uid_t uid;
        bool scanned;
    } cases[] = {
        {kScanServerPid, 1, "scanserver", kUserUid, false},
        {kBusinessClientPid, 1, "zvb2bclientd", kUserUid, false},
        {2000, 1, "mdsworker", 0, false},
        {2001, 1, "MDS_stores", 0, false},
        {2002, 1, "backupd-helper", 0, false},
        {2003, 1, "Backupd", 0, false},
        {2004, 7, "mdsworker", 0, true},
        {2005, 1, "md", 0, true},
        {2006, 1, "timemachine", 0, true},
        {2007, 1, "mds", kUserUid, true},
        {2008, 1, "backupd", 65534, true},
    };
    for (const auto& c : cases) {
        proc_t p = xnu::makeProcess(c.pid, c.ppid, c.name, c.uid);
        EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA, p),
                  c.scanned ? KAUTH_RESULT_DENY : KAUTH_RESULT_DEFER)
            << c.name << " ppid " << c.ppid << " uid " << c.uid;
        xnu::releaseProcess(p);
    }
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA, nullptr), KAUTH_RESULT_DEFER)
        << "a context without process";
    // A later process given the scan server's pid is not the scan server, for reads and closes.
    proc_t later = xnu::makeProcess(kScanServerPid, 1, "scanserver", kUserUid, 7);
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA, later), KAUTH_RESULT_DENY);
    size_t beforeClose = scans();
    xnu::deliverFileOpClose(later, vp, pathOf(vp).c_str(), KAUTH_FILEOP_CLOSE_MODIFIED);
    EXPECT_EQ(scans(), beforeClose + 1);
    xnu::releaseProcess(later);

    proc_t b2b = xnu::makeProcess(kBusinessClientPid, 1, "zvb2bclientd", 0);
    listener->scanreq_clear_b2b_pid();
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA, b2b), KAUTH_RESULT_DENY);
    xnu::releaseProcess(b2b);

    // The close of a written file: the same test.
    for (uid_t uid : {uid_t(0), kUserUid}) {
        size_t before = scans();
        xnu::clearLog();
        proc_t indexer = xnu::makeProcess(2010, 1, "mds", uid);
        xnu::deliverFileOpClose(indexer, vp, pathOf(vp).c_str(), KAUTH_FILEOP_CLOSE_MODIFIED);
        xnu::releaseProcess(indexer);
        EXPECT_EQ(scans(), uid == 0 ? before : before + 1) << "uid " << uid;
        EXPECT_EQ(xnu::logContains("Listener:fileop_listen_event: ***** Match PPid and Name "
                                   "true- 1 ********\n:mds"),
                  uid == 0)
            << "uid " << uid;
    }
}

TEST_F(ListenerTest, Limit_ReadsDeferredUnscannedWhileExecutionsAreScanned) {
    HoldingChecker checker(connector, "busy");
    listener->setFileChecker(&checker);
    enableAndRegister();
    server.setScanReplyMode(ScanReplyMode::Silent);
    constexpr int kRunning = 21;
    std::vector<vnode_t> busy;
    for (int i = 0; i < kRunning; ++i)
        busy.push_back(file("busy" + std::to_string(i), "x"));
    vnode_t reader = infectedFile("read-me");
    vnode_t program = infectedFile("run-me");
    std::vector<std::thread> threads;
    for (vnode_t vp : busy)
        threads.emplace_back([this, vp] { access(vp, KAUTH_VNODE_READ_DATA); });
    ASSERT_TRUE(server.waitForRequests(kRunning, std::chrono::seconds(5)));

    EXPECT_EQ(access(reader, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    EXPECT_EQ(access(reader, KAUTH_VNODE_WRITE_DATA), KAUTH_RESULT_DEFER);
    EXPECT_EQ(server.requestCount(), size_t(kRunning)) << "turned away without a scan";
    std::thread exec([this, program] { access(program, KAUTH_VNODE_EXECUTE); });
    EXPECT_TRUE(server.waitForRequests(kRunning + 1, std::chrono::seconds(5)))
        << "an execution is scanned beyond the limit";
    EXPECT_EQ(server.requests().back(), "SOA#scan:" + pathOf(program) + "\r\n");
    exec.join();
    checker.open();
    for (auto& t : threads)
        t.join();
    listener->setFileChecker(&connector);

    server.setScanReplyMode(ScanReplyMode::Normal);
    EXPECT_EQ(access(reader, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DENY) << "limit gone";
}

TEST_F(ListenerTest, SlowScanServer_AccessGoesAhead) {
    enableAndRegister();
    server.setDelay(std::chrono::milliseconds(1500));
    vnode_t vp = infectedFile("bad.bin");
    auto start = Clock::now();
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_TRUE(reports.reports().empty());
    server.setDelay(std::chrono::milliseconds(0));
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DENY) << "no verdict: not cached";
}

TEST_F(ListenerTest, Registration_ProfileOptionsAndRemoval) {
    listener->scanreq_enabler(true);
    EXPECT_FALSE(listener->set_ssrv_info(kScanServerPid, nullptr));
    EXPECT_EQ(server.requestCount(), 0u);
    ASSERT_TRUE(listener->set_ssrv_info(kScanServerPid, sockPath.c_str()));
    std::vector<std::string> expected = {"new:SOA", "SOA#set:common.MaxArchiveSize=524288000",
                                         "SOA#set:common.MaxFileSize=524288000"};
    EXPECT_EQ(server.requests(), expected);
    EXPECT_TRUE(xnu::logContains(
        "Listener: success Setting sserv process id (300); sock file: " + sockPath + " \n"));

    ASSERT_TRUE(listener->clear_ssrv_info());
    ASSERT_TRUE(server.waitForRequests(4, std::chrono::seconds(5)));
    EXPECT_EQ(server.requests().back(), "delete:SOA");
    vnode_t vp = infectedFile("bad.bin");
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    EXPECT_EQ(scans(), 0u);
    EXPECT_TRUE(scan_connector::m_scan_sock_path.isEmpty());
    EXPECT_EQ(listener->one_of_ours(sockPath.c_str()), 0) << "the old socket stays excluded";

    ASSERT_TRUE(listener->clear_ssrv_info());
    EXPECT_EQ(server.requestCount("delete:"), 1u) << "the profile is deleted once";

    server.setProfileReply("ERROR");
    EXPECT_FALSE(listener->set_ssrv_info(kScanServerPid, sockPath.c_str()));
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DENY)
        << "a failed profile keeps the registration";
    size_t deletes = server.requestCount("delete:");
    listener->clear_ssrv_info();
    EXPECT_EQ(server.requestCount("delete:"), deletes) << "no profile to delete";
}

TEST_F(ListenerTest, Registration_CleanMarksOfTheScanServerBeforeGo) {
    enableAndRegister();
    vnode_t vp = file("clean", "harmless");
    struct Change {
        const char* name;
        std::function<void()> apply;
    } changes[] = {
        {"none", [] {}},
        {"registration", [&] { listener->set_ssrv_info(kScanServerPid, sockPath.c_str()); }},
        {"removal",
         [&] {
             listener->clear_ssrv_info();
             listener->set_ssrv_info(kScanServerPid, sockPath.c_str());
         }},
    };
    ASSERT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    for (const auto& c : changes) {
        c.apply();
        server.clearRequests();
        EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
        EXPECT_EQ(scans(), std::string(c.name) == "none" ? 0u : 1u) << c.name;
    }
}

TEST_F(ListenerTest, Registration_CleanMarksGoWhenTheScanServerEnds) {
    proc_t scanServer = xnu::makeProcess(kScanServerPid, 1, "scanserver", 0, 5);
    listener->set_ssrv_version(5);
    enableAndRegister();
    vnode_t vp = file("clean", "harmless");
    ASSERT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    EXPECT_EQ(scans(), 1u) << "still running: the mark holds";
    xnu::releaseProcess(scanServer);
    // Its pid given to another process is not it either.
    proc_t later = xnu::makeProcess(kScanServerPid, 1, "other", 0, 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(access(vp, KAUTH_VNODE_READ_DATA), KAUTH_RESULT_DEFER);
    EXPECT_EQ(scans(), 2u);
    EXPECT_TRUE(xnu::logContains("Listener: the registered scan server (pid 300) has ended"));
    xnu::releaseProcess(later);
}

TEST_F(ListenerTest, ScanHandler_StatusAndPids) {
    UInt8 status = 7;
    EXPECT_EQ(listener->scanhandler_status(&status), 0);
    EXPECT_EQ(status, 0);
    listener->scanreq_enabler(true);
    EXPECT_EQ(listener->scanhandler_status(&status), 0);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(listener->scanhandler_status(nullptr), EINVAL);
    EXPECT_TRUE(listener->match_pids(12345)) << "no scan server registered";
    ASSERT_TRUE(listener->set_ssrv_info(kScanServerPid, sockPath.c_str()));
    listener->scanreq_exclude_b2b_pid(kBusinessClientPid);
    EXPECT_TRUE(listener->match_pids(kScanServerPid));
    EXPECT_TRUE(listener->match_pids(kBusinessClientPid));
    EXPECT_FALSE(listener->match_pids(12345));
    xnu::clearLog();
    listener->scanreq_clear_b2b_pid();
    EXPECT_TRUE(xnu::logContains("Listener::scanreq_register_clear_pid_cbtype 301\n"));
    EXPECT_FALSE(listener->match_pids(kBusinessClientPid));
}

TEST(ListenerClassTest, RegisteredWithTheMetaClassSystem) {
    const OSMetaClass* meta = OSMetaClass::getMetaClassWithName("Listener");
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->getSuperClass(), OSObject::metaClass);
    Listener* l = new Listener;
    EXPECT_EQ(Listener::metaClass->getInstanceCount(), 1u);
    UInt8 status = 9;
    l->scanhandler_status(&status);
    EXPECT_EQ(status, 0) << "scanning is off after construction";
    l->release();
    EXPECT_EQ(Listener::metaClass->getInstanceCount(), 0u);
    EXPECT_TRUE(xnu::logContains("Listener::free()\n"));
}
