#include <sys/kern_control.h>
#include <xnu/KernControlClient.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <string>

struct xnu_kctl {
    kern_ctl_reg reg;
    uint32_t nextUnit = 1;
    std::list<xnu::KctlClient*> clients;
};

namespace xnu {
struct KctlClient {
    xnu_kctl* ctl = nullptr;
    uint32_t unit = 0;
    KctlSocketType type = KctlSocketType::Stream;
    void* unitinfo = nullptr;
    bool connected = false;
    size_t recvSpace = kKctlDefaultRecvSpace;
    size_t queued = 0;
    std::deque<std::string> records;
    std::condition_variable cv;
};
}  // namespace xnu

namespace {
std::mutex g_mtx;
std::list<xnu_kctl*> g_controls;
uint32_t g_nextId = 1;

xnu_kctl* findByName(const char* name) {
    for (auto* c : g_controls)
        if (std::strncmp(c->reg.ctl_name, name, MAX_KCTL_NAME) == 0)
            return c;
    return nullptr;
}

bool isRegistered(xnu_kctl* ref) {
    for (auto* c : g_controls)
        if (c == ref)
            return true;
    return false;
}

xnu::KctlClient* findClient(xnu_kctl* ref, uint32_t unit) {
    if (!isRegistered(ref))
        return nullptr;
    for (auto* cl : ref->clients)
        if (cl->unit == unit && cl->connected)
            return cl;
    return nullptr;
}

errno_t enqueue(xnu_kctl* ref, uint32_t unit, const void* data, size_t len, uint32_t flags) {
    std::lock_guard<std::mutex> lock(g_mtx);
    xnu::KctlClient* cl = findClient(ref, unit);
    if (!cl)
        return EINVAL;
    if (len > cl->recvSpace - cl->queued)
        return ENOBUFS;
    cl->records.emplace_back(static_cast<const char*>(data), len);
    cl->queued += len;
    if (!(flags & CTL_DATA_NOWAKEUP))
        cl->cv.notify_all();
    return 0;
}
}  // namespace

extern "C" errno_t ctl_register(kern_ctl_reg* userkctl, kern_ctl_ref* kctlref) {
    if (!userkctl || !kctlref)
        return EINVAL;
    if (userkctl->ctl_name[0] == 0 || ::strnlen(userkctl->ctl_name, MAX_KCTL_NAME) == MAX_KCTL_NAME)
        return EINVAL;
    std::lock_guard<std::mutex> lock(g_mtx);
    if (findByName(userkctl->ctl_name))
        return EEXIST;
    auto* ctl = new xnu_kctl;
    ctl->reg = *userkctl;
    if (!(userkctl->ctl_flags & CTL_FLAG_REG_ID_UNIT)) {
        ctl->reg.ctl_id = g_nextId++;
        userkctl->ctl_id = ctl->reg.ctl_id;
    }
    g_controls.push_back(ctl);
    *kctlref = ctl;
    return 0;
}

extern "C" errno_t ctl_deregister(kern_ctl_ref ref) {
    std::lock_guard<std::mutex> lock(g_mtx);
    if (!ref || !isRegistered(ref))
        return EINVAL;
    if (!ref->clients.empty())
        return EBUSY;
    g_controls.remove(ref);
    delete ref;
    return 0;
}

extern "C" errno_t ctl_enqueuembuf(kern_ctl_ref ref, uint32_t unit, mbuf_t m, uint32_t flags) {
    if (!m)
        return EINVAL;
    errno_t err = enqueue(ref, unit, mbuf_data(m), mbuf_pkthdr_len(m), flags);
    if (err == 0)
        mbuf_freem(m);
    return err;
}

extern "C" errno_t ctl_enqueuedata(kern_ctl_ref ref, uint32_t unit, void* data, size_t len,
                                   uint32_t flags) {
    if (!data && len)
        return EINVAL;
    return enqueue(ref, unit, data, len, flags);
}

extern "C" errno_t ctl_getenqueuespace(kern_ctl_ref ref, uint32_t unit, size_t* space) {
    if (!space)
        return EINVAL;
    std::lock_guard<std::mutex> lock(g_mtx);
    xnu::KctlClient* cl = findClient(ref, unit);
    if (!cl)
        return EINVAL;
    *space = cl->recvSpace - cl->queued;
    return 0;
}

namespace xnu {

errno_t kctlConnect(const char* name, KctlSocketType type, pid_t, uid_t uid, KctlClient** out) {
    if (!name || !out)
        return EINVAL;
    *out = nullptr;
    std::unique_lock<std::mutex> lock(g_mtx);
    xnu_kctl* ctl = findByName(name);
    if (!ctl)
        return ENOENT;
    bool wantsStream = ctl->reg.ctl_flags & CTL_FLAG_REG_SOCK_STREAM;
    if (wantsStream != (type == KctlSocketType::Stream))
        return EPROTOTYPE;
    if ((ctl->reg.ctl_flags & CTL_FLAG_PRIVILEGED) && uid != 0)
        return EPERM;
    auto* cl = new KctlClient;
    cl->ctl = ctl;
    cl->type = type;
    cl->unit = ctl->nextUnit++;
    if (ctl->reg.ctl_recvsize)
        cl->recvSpace = ctl->reg.ctl_recvsize;
    // Listed before the callback runs, so that the control cannot go away under it.
    ctl->clients.push_back(cl);
    sockaddr_ctl sac{};
    sac.sc_len = sizeof(sac);
    sac.sc_id = ctl->reg.ctl_id;
    sac.sc_unit = cl->unit;
    ctl_connect_func connect = ctl->reg.ctl_connect;
    lock.unlock();
    errno_t err = connect ? connect(ctl, &sac, &cl->unitinfo) : 0;
    lock.lock();
    if (err) {
        ctl->clients.remove(cl);
        delete cl;
        return err;
    }
    cl->connected = true;
    *out = cl;
    return 0;
}

uint32_t kctlUnit(const KctlClient* client) {
    return client ? client->unit : 0;
}

errno_t kctlSetOpt(KctlClient* cl, int opt, const void* data, size_t len) {
    if (!cl || !cl->connected)
        return ENOTCONN;
    if (!cl->ctl->reg.ctl_setopt)
        return ENOTSUP;
    // The option value reaches the control as a private copy, as from user space.
    std::string copy(static_cast<const char*>(data ? data : ""), data ? len : 0);
    return cl->ctl->reg.ctl_setopt(cl->ctl, cl->unit, cl->unitinfo, opt,
                                   copy.empty() ? nullptr : copy.data(), copy.size());
}

errno_t kctlGetOpt(KctlClient* cl, int opt, void* data, size_t* len) {
    if (!cl || !cl->connected) return ENOTCONN;
    if (!len) return EINVAL;
    if (!cl->ctl->reg.ctl_getopt)
        return ENOTSUP;
    std::string buf(*len, '\0');
    size_t n = *len;
    errno_t err =
        cl->ctl->reg.ctl_getopt(cl->ctl, cl->unit, cl->unitinfo, opt, n ? buf.data() : nullptr, &n);
    if (err)
        return err;
    if (n > buf.size())
        n = buf.size();
    if (n && data)
        std::memcpy(data, buf.data(), n);
    *len = n;
    return 0;
}

errno_t kctlSend(KctlClient* cl, const void* data, size_t len) {
    if (!cl || !cl->connected)
        return ENOTCONN;
    if (!cl->ctl->reg.ctl_send)
        return ENOTSUP;
    mbuf_t m = nullptr;
    errno_t err = mbuf_allocpacket(MBUF_WAITOK, len ? len : 1, nullptr, &m);
    if (err)
        return err;
    if (len)
        mbuf_copyback(m, 0, len, data, MBUF_WAITOK);
    return cl->ctl->reg.ctl_send(cl->ctl, cl->unit, cl->unitinfo, m, 0);
}

long kctlRecv(KctlClient* cl, void* buf, size_t size, int timeoutMs) {
    if (!cl)
        return 0;
    std::unique_lock<std::mutex> lock(g_mtx);
    auto ready = [cl] { return !cl->records.empty() || !cl->connected; };
    if (timeoutMs < 0)
        cl->cv.wait(lock, ready);
    else if (!cl->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready))
        return -1;
    if (cl->records.empty())
        return 0;
    auto* out = static_cast<char*>(buf);
    size_t done = 0;
    while (done < size && !cl->records.empty()) {
        std::string& rec = cl->records.front();
        size_t n = std::min(size - done, rec.size());
        std::memcpy(out + done, rec.data(), n);
        done += n;
        if (cl->type == KctlSocketType::Datagram) {
            // A datagram read takes one record; what does not fit is lost.
            cl->queued -= rec.size();
            cl->records.pop_front();
            break;
        }
        cl->queued -= n;
        if (n == rec.size())
            cl->records.pop_front();
        else
            rec.erase(0, n);
    }
    return static_cast<long>(done);
}

size_t kctlQueuedBytes(KctlClient* cl) {
    std::lock_guard<std::mutex> lock(g_mtx);
    return cl ? cl->queued : 0;
}

void kctlSetRecvSpace(KctlClient* cl, size_t bytes) {
    std::lock_guard<std::mutex> lock(g_mtx);
    if (cl)
        cl->recvSpace = std::max(bytes, cl->queued);
}

void kctlDisconnect(KctlClient* cl) {
    if (!cl)
        return;
    std::unique_lock<std::mutex> lock(g_mtx);
    xnu_kctl* ctl = cl->ctl;
    bool wasConnected = cl->connected;
    cl->connected = false;  // no more queueing from here on
    cl->cv.notify_all();
    ctl_disconnect_func disconnect = ctl->reg.ctl_disconnect;
    lock.unlock();
    if (wasConnected && disconnect)
        disconnect(ctl, cl->unit, cl->unitinfo);
    lock.lock();
    // Unlisted only now: the control cannot be deregistered while its callback runs.
    ctl->clients.remove(cl);
    delete cl;
}

bool kctlIsRegistered(const char* name) {
    std::lock_guard<std::mutex> lock(g_mtx);
    return name && findByName(name);
}

}  // namespace xnu
