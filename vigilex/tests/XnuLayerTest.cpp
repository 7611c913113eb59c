// The kernel layer itself: what the extension relies on from kauth, processes, objects, memory,
// sleeping and kernel sockets.
#include <IOKit/IOLib.h>
#include <kern/locks.h>
#include <libkern/OSMalloc.h>
#include <libkern/c++/OSObject.h>
#include <sys/kauth.h>
#include <sys/kpi_socket.h>
#include <sys/proc.h>
#include <sys/systm.h>
#include <sys/vnode.h>
#include <xnu/Kauth.h>
#include <xnu/Log.h>
#include <xnu/Resources.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>

#include "TestDir.h"

// ---- OSObject ------------------------------------------------------------------------------

class XnuProbe : public OSObject {
    OSDeclareDefaultStructors(XnuProbe)

        public : static int freed;

protected:
    void free() override {
        ++freed;
        OSObject::free();
    }
};
int XnuProbe::freed = 0;
OSDefineMetaClassAndStructors(XnuProbe, OSObject)

    class XnuProbeChild : public XnuProbe {
    OSDeclareDefaultStructors(XnuProbeChild)
};
OSDefineMetaClassAndStructors(XnuProbeChild, XnuProbe)

    TEST(OSObjectTest, MetaClass_RegisteredByNameWithSuperclass) {
    const OSMetaClass* meta = OSMetaClass::getMetaClassWithName("XnuProbeChild");
    ASSERT_NE(meta, nullptr);
    EXPECT_STREQ(meta->getClassName(), "XnuProbeChild");
    ASSERT_NE(meta->getSuperClass(), nullptr);
    EXPECT_STREQ(meta->getSuperClass()->getClassName(), "XnuProbe");
    EXPECT_EQ(meta->getSuperClass()->getSuperClass(), OSObject::metaClass);
    EXPECT_EQ(OSMetaClass::getMetaClassWithName("NoSuchClass"), nullptr);
}

TEST(OSObjectTest, Release_LastReferenceFreesOnce) {
    XnuProbe::freed = 0;
    OSObject* obj = OSMetaClass::allocClassWithName("XnuProbeChild");
    ASSERT_NE(obj, nullptr);
    ASSERT_TRUE(obj->init());
    EXPECT_EQ(XnuProbeChild::metaClass->getInstanceCount(), 1u);
    EXPECT_NE(OSDynamicCast(XnuProbe, obj), nullptr);
    obj->retain();
    EXPECT_EQ(obj->getRetainCount(), 2);
    obj->release();
    EXPECT_EQ(XnuProbe::freed, 0);
    obj->release();
    EXPECT_EQ(XnuProbe::freed, 1);
    EXPECT_EQ(XnuProbeChild::metaClass->getInstanceCount(), 0u);

    OSObject* plain = new OSObject;
    EXPECT_EQ(OSDynamicCast(XnuProbe, plain), nullptr);
    plain->release();
}

// ---- kauth ---------------------------------------------------------------------------------

namespace {
struct Seen {
    int pid = -1;
    int ppid = -1;
    uid_t uid = 99;
    char name[64] = {};
    char path[256] = {};
    kauth_action_t action = 0;
    int answer = KAUTH_RESULT_DEFER;
};

int recordVnode(kauth_cred_t cred, void* idata, kauth_action_t action, uintptr_t arg0,
                uintptr_t arg1, uintptr_t, uintptr_t) {
    auto* seen = static_cast<Seen*>(idata);
    auto ctx = reinterpret_cast<vfs_context_t>(arg0);
    seen->pid = proc_pid(vfs_context_proc(ctx));
    seen->ppid = proc_selfppid();
    seen->uid = kauth_cred_getuid(cred);
    proc_selfname(seen->name, sizeof(seen->name));
    int len = sizeof(seen->path);
    vn_getpath(reinterpret_cast<vnode_t>(arg1), seen->path, &len);
    seen->action = action;
    return seen->answer;
}
}  // namespace

TEST(KauthTest, Delivery_ReachesListenerAsTheProcess) {
    Seen seen;
    kauth_listener_t l = kauth_listen_scope(KAUTH_SCOPE_VNODE, recordVnode, &seen);
    ASSERT_NE(l, nullptr);
    proc_t p = xnu::makeProcess(4242, 1, "reader", 501);
    vnode_t vp = xnu::makeVnode("/data/file.txt", VREG);
    EXPECT_EQ(xnu::deliverVnodeAuthorization(p, KAUTH_VNODE_READ_DATA, vp), KAUTH_RESULT_DEFER);
    EXPECT_EQ(seen.pid, 4242);
    EXPECT_EQ(seen.ppid, 1);
    EXPECT_EQ(seen.uid, 501u);
    EXPECT_STREQ(seen.name, "reader");
    EXPECT_STREQ(seen.path, "/data/file.txt");
    EXPECT_EQ(seen.action, KAUTH_VNODE_READ_DATA);
    EXPECT_EQ(proc_selfpid(), 0) << "the thread acts as the process only during the delivery";
    kauth_unlisten_scope(l);
    xnu::releaseVnode(vp);
    xnu::releaseProcess(p);
}

TEST(KauthTest, Delivery_CombinesAnswersDenyFirst) {
    struct Case {
        int a, b, expected;
    } cases[] = {
        {KAUTH_RESULT_DEFER, KAUTH_RESULT_DEFER, KAUTH_RESULT_DEFER},
        {KAUTH_RESULT_ALLOW, KAUTH_RESULT_DEFER, KAUTH_RESULT_ALLOW},
        {KAUTH_RESULT_ALLOW, KAUTH_RESULT_DENY, KAUTH_RESULT_DENY},
        {KAUTH_RESULT_DEFER, KAUTH_RESULT_DENY, KAUTH_RESULT_DENY},
    };
    vnode_t vp = xnu::makeVnode("/x", VREG);
    for (const auto& c : cases) {
        Seen first, second;
        first.answer = c.a;
        second.answer = c.b;
        auto* l1 = kauth_listen_scope(KAUTH_SCOPE_VNODE, recordVnode, &first);
        auto* l2 = kauth_listen_scope(KAUTH_SCOPE_VNODE, recordVnode, &second);
        EXPECT_EQ(xnu::deliverVnodeAuthorization(nullptr, KAUTH_VNODE_EXECUTE, vp), c.expected);
        EXPECT_EQ(first.pid, -1) << "a context without process";
        kauth_unlisten_scope(l1);
        kauth_unlisten_scope(l2);
    }
    Seen gone;
    EXPECT_EQ(xnu::deliverVnodeAuthorization(nullptr, KAUTH_VNODE_EXECUTE, vp), KAUTH_RESULT_DEFER);
    EXPECT_EQ(gone.pid, -1);
    EXPECT_EQ(kauth_listen_scope("com.example.unknown", recordVnode, &gone), nullptr);
    xnu::releaseVnode(vp);
}

TEST(KauthTest, FileOpClose_PassesVnodePathAndFlags) {
    struct Close {
        kauth_action_t action = 0;
        vnode_t vp = nullptr;
        const char* path = nullptr;
        int flags = -1;
    } seen;
    auto cb = [](kauth_cred_t, void* idata, kauth_action_t action, uintptr_t a0, uintptr_t a1,
                 uintptr_t a2, uintptr_t) -> int {
        auto* s = static_cast<Close*>(idata);
        s->action = action;
        s->vp = reinterpret_cast<vnode_t>(a0);
        s->path = reinterpret_cast<const char*>(a1);
        s->flags = static_cast<int>(a2);
        return KAUTH_RESULT_DEFER;
    };
    auto* l = kauth_listen_scope(KAUTH_SCOPE_FILEOP, cb, &seen);
    vnode_t vp = xnu::makeVnode("/w", VREG);
    xnu::deliverFileOpClose(nullptr, vp, "/w", KAUTH_FILEOP_CLOSE_MODIFIED);
    EXPECT_EQ(seen.action, KAUTH_FILEOP_CLOSE);
    EXPECT_EQ(seen.vp, vp);
    EXPECT_STREQ(seen.path, "/w");
    EXPECT_EQ(seen.flags, KAUTH_FILEOP_CLOSE_MODIFIED);
    kauth_unlisten_scope(l);
    xnu::releaseVnode(vp);
}

TEST(VnodeTest, Path_TooSmallOrUnknown) {
    vnode_t vp = xnu::makeVnode("/abc", VFIFO);
    vnode_t nopath = xnu::makeVnode(nullptr, VREG);
    char buf[8];
    int len = 4;
    EXPECT_EQ(vn_getpath(vp, buf, &len), ENOSPC);
    len = sizeof(buf);
    EXPECT_EQ(vn_getpath(vp, buf, &len), 0);
    EXPECT_EQ(len, 5);
    len = sizeof(buf);
    EXPECT_EQ(vn_getpath(nopath, buf, &len), ENOENT);
    EXPECT_NE(vnode_vid(vp), vnode_vid(nopath));
    EXPECT_TRUE(vnode_isfifo(vp));
    xnu::releaseVnode(vp);
    xnu::releaseVnode(nopath);
}

// ---- memory, locks, log --------------------------------------------------------------------

TEST(OSMallocTest, Free_WrongSizeIsAFaultAndKeepsTheBlock) {
    OSMallocTag tag = OSMalloc_Tagalloc("xnu.test", OSMT_DEFAULT);
    void* p = OSMalloc(100, tag);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(xnu::osmallocOutstanding(tag), 100);
    long faults = xnu::osmallocFaults();
    OSFree(p, 99, tag);
    EXPECT_EQ(xnu::osmallocFaults(), faults + 1);
    EXPECT_EQ(xnu::osmallocOutstanding(tag), 100);
    OSFree(p, 100, tag);
    EXPECT_EQ(xnu::osmallocOutstanding(tag), 0);
    xnu::osmallocFailNext(1);
    EXPECT_EQ(OSMalloc(10, tag), nullptr);
    void* q = OSMalloc(10, tag);
    EXPECT_NE(q, nullptr);
    OSFree(q, 10, tag);
    OSMalloc_Tagfree(tag);
}

TEST(LocksTest, Allocation_RefusedOnRequest) {
    long groups = xnu::liveLockGroups();
    xnu::lockFailNext(xnu::LockObject::Group, 1);
    EXPECT_EQ(lck_grp_alloc_init("refused", LCK_GRP_ATTR_NULL), nullptr);
    lck_grp_t* grp = lck_grp_alloc_init("test", LCK_GRP_ATTR_NULL);
    ASSERT_NE(grp, nullptr);
    EXPECT_EQ(xnu::liveLockGroups(), groups + 1);
    lck_rw_t* rw = lck_rw_alloc_init(grp, LCK_ATTR_NULL);
    ASSERT_NE(rw, nullptr);
    lck_rw_lock_exclusive(rw);
    EXPECT_EQ(lck_rw_done(rw), LCK_RW_TYPE_EXCLUSIVE);
    lck_rw_lock_shared(rw);
    EXPECT_EQ(lck_rw_done(rw), LCK_RW_TYPE_SHARED);
    lck_rw_free(rw, grp);
    lck_grp_free(grp);
    EXPECT_EQ(xnu::liveLockGroups(), groups);
}

TEST(IOLogTest, Messages_ReadableByTests) {
    xnu::clearLog();
    IOLog("hello %s %d\n", "kernel", 7);
    EXPECT_TRUE(xnu::logContains("hello kernel 7\n"));
    std::string big(2000, 'x');
    IOLog("%s", big.c_str());
    EXPECT_EQ(xnu::logCount(big), 1u);
}

// ---- msleep ----------------------------------------------------------------------------------

TEST(MsleepTest, WakeupEndsTheSleepAndTimeOutGivesEwouldblock) {
    int chan = 0;
    struct timespec shortWait = {0, 20 * 1000 * 1000};
    EXPECT_EQ(msleep(&chan, nullptr, 50, "test", &shortWait), EWOULDBLOCK);

    std::atomic<bool> sleeping{false};
    std::atomic<int> result{-1};
    std::thread sleeper([&] {
        struct timespec longWait = {20, 0};
        sleeping = true;
        result = msleep(&chan, nullptr, 50, "test", &longWait);
    });
    while (!sleeping)
        std::this_thread::yield();
    auto start = std::chrono::steady_clock::now();
    while (result == -1 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        wakeup(&chan);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sleeper.join();
    EXPECT_EQ(result, 0);
}

// ---- kernel sockets --------------------------------------------------------------------------

namespace {

// A local stream socket bound to path (not yet listening); addr receives its address.
int boundLocalSocket(const std::string& path, sockaddr_un* addr) {
    int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    std::strncpy(addr->sun_path, path.c_str(), sizeof(addr->sun_path) - 1);
    EXPECT_EQ(::bind(server, reinterpret_cast<sockaddr*>(addr), sizeof(*addr)), 0);
    return server;
}

}  // namespace

TEST(KernelSocketTest, Receive_TimesOutThenSeesClose) {
    TestDir dir;
    sockaddr_un addr;
    int server = boundLocalSocket(dir.file("s"), &addr);
    ASSERT_EQ(::listen(server, 4), 0);

    long open = xnu::openKernelSockets();
    socket_t so = nullptr;
    ASSERT_EQ(sock_socket(AF_UNIX, SOCK_STREAM, 0, nullptr, nullptr, &so), 0);
    EXPECT_EQ(xnu::openKernelSockets(), open + 1);
    struct timeval tv = {0, 50000};
    EXPECT_EQ(sock_setsockopt(so, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)), 0);
    ASSERT_EQ(sock_connect(so, reinterpret_cast<sockaddr*>(&addr), 0), 0);
    int peer = ::accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    char buf[16];
    iovec iov = {buf, sizeof(buf)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    size_t got = 99;
    EXPECT_EQ(sock_receive(so, &msg, 0, &got), EWOULDBLOCK);
    EXPECT_EQ(got, 0u);

    ASSERT_EQ(::write(peer, "hi", 2), 2);
    EXPECT_EQ(sock_receive(so, &msg, 0, &got), 0);
    EXPECT_EQ(got, 2u);
    ::close(peer);
    EXPECT_EQ(sock_receive(so, &msg, 0, &got), 0);
    EXPECT_EQ(got, 0u);

    iovec out = {const_cast<char*>("x"), 1};
    msghdr send{};
    send.msg_iov = &out;
    send.msg_iovlen = 1;
    EXPECT_EQ(sock_send(so, &send, 0, &got), EPIPE) << "no signal for a closed peer";
    sock_close(so);
    EXPECT_EQ(xnu::openKernelSockets(), open);
    ::close(server);
}

TEST(KernelSocketTest, LocalPeer_ProcessAndUserThatListens) {
    TestDir dir;
    sockaddr_un addr;
    int server = boundLocalSocket(dir.file("peer"), &addr);

    socket_t so = nullptr;
    ASSERT_EQ(sock_socket(AF_UNIX, SOCK_STREAM, 0, nullptr, nullptr, &so), 0);
    struct xucred cred {};
    int len = sizeof(cred);
    EXPECT_EQ(sock_getsockopt(so, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len), ENOTCONN);
    sock_close(so);

    // The socket listens in a child running as user nobody: that child is the peer.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(server, 4) != 0)
            ::_exit(1);
        ::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    ASSERT_EQ(sock_socket(AF_UNIX, SOCK_STREAM, 0, nullptr, nullptr, &so), 0);
    ASSERT_EQ(sock_connect(so, reinterpret_cast<sockaddr*>(&addr), 0), 0);
    EXPECT_EQ(sock_getsockopt(so, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len), 0);
    EXPECT_EQ(len, int(sizeof(cred)));
    EXPECT_EQ(cred.cr_version, unsigned(XUCRED_VERSION));
    EXPECT_EQ(cred.cr_uid, 65534u);
    pid_t pid = 0;
    len = sizeof(pid);
    EXPECT_EQ(sock_getsockopt(so, SOL_LOCAL, LOCAL_PEERPID, &pid, &len), 0);
    EXPECT_EQ(pid, child);
    len = 2;
    EXPECT_EQ(sock_getsockopt(so, SOL_LOCAL, LOCAL_PEERPID, &pid, &len), EINVAL) << "too small";
    audit_token_t token{};
    len = sizeof(token);
    EXPECT_EQ(sock_getsockopt(so, SOL_LOCAL, LOCAL_PEERTOKEN, &token, &len), 0);
    EXPECT_EQ(token.val[1], 65534u);
    EXPECT_EQ(token.val[5], unsigned(child));
    EXPECT_EQ(int(token.val[7]), xnu::hostProcessVersion(child));
    EXPECT_NE(token.val[7], 0u);
    sock_close(so);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(server);
}

TEST(KernelSocketTest, LocalPeer_ProcessThatListenedHasEnded) {
    TestDir dir;
    sockaddr_un addr;
    int server = boundLocalSocket(dir.file("peer"), &addr);
    // The process that listens ends; a child of its keeps the socket and takes connections.
    int info[2];
    ASSERT_EQ(::pipe(info), 0);
    pid_t listener = ::fork();
    if (listener == 0) {
        if (::listen(server, 4) != 0)
            ::_exit(1);
        pid_t heir = ::fork();
        if (heir == 0) {
            ::pause();
            ::_exit(0);
        }
        ::_exit(::write(info[1], &heir, sizeof(heir)) == sizeof(heir) ? 0 : 1);
    }
    ::close(info[1]);
    pid_t heir = 0;
    ASSERT_EQ(::read(info[0], &heir, sizeof(heir)), ssize_t(sizeof(heir)));
    ::close(info[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(listener, &status, 0), listener);

    socket_t so = nullptr;
    ASSERT_EQ(sock_socket(AF_UNIX, SOCK_STREAM, 0, nullptr, nullptr, &so), 0);
    ASSERT_EQ(sock_connect(so, reinterpret_cast<sockaddr*>(&addr), 0), 0);
    pid_t pid = 0;
    int len = sizeof(pid);
    EXPECT_EQ(sock_getsockopt(so, SOL_LOCAL, LOCAL_PEERPID, &pid, &len), 0);
    EXPECT_EQ(pid, listener) << "the number of a process that is gone";
    audit_token_t token{};
    len = sizeof(token);
    EXPECT_EQ(sock_getsockopt(so, SOL_LOCAL, LOCAL_PEERTOKEN, &token, &len), ESRCH);
    sock_close(so);
    ::kill(heir, SIGKILL);
    ::close(server);
}
