#include "com_tamrix_driver_fswatch.h"

#include <IOKit/IOLib.h>
#include <sys/proc.h>

#include "CtlHandlerB2B.h"
#include "Listener.h"
#include "FSWKernelCommon.h"
#include "scan_connector.h"

#define super IOService
OSDefineMetaClassAndStructors(com_tamrix_driver_fswatch, IOService)

    bool com_tamrix_driver_fswatch::init(OSDictionary* properties) {
    bool result = super::init(properties);
    IOLog("%s[%p]::%s(%p)\n", getMetaClass()->getClassName(), this, "init", properties);
    m_listener = nullptr;
    m_connector = nullptr;
    m_channel = nullptr;
    m_ssrvOwner = nullptr;
    m_ssrvLock = IOLockAlloc();
    if (!m_ssrvLock)
        return false;
    if (result)
        setProperty("IOUserClientCLass", "com_tamrix_driver_fswatch_userclient");
    return result;
}

void com_tamrix_driver_fswatch::free() {
    IOLog("fswatch::free\n");
    // A start that never ran or failed early may leave the connector behind.
    if (m_connector) {
        delete m_connector;
        m_connector = nullptr;
    }
    if (m_ssrvLock) {
        IOLockFree(m_ssrvLock);
        m_ssrvLock = nullptr;
    }
    super::free();
}

IOService* com_tamrix_driver_fswatch::probe(IOService* provider, SInt32* score) {
    IOService* result = super::probe(provider, score);
    IOLog("fswatch::probe %p\n", result);
    return result;
}

bool com_tamrix_driver_fswatch::start(IOService* provider) {
    bool result = super::start(provider);
    IOLog("%s[%p]::%s(%p)\n", getMetaClass()->getClassName(), this, "start", provider);
    if (result)
        registerService();

    Listener* old = takeListener();
    if (old) {
        IOLog("fswatch::start old listener");
        old->release();
    }
    Listener* listener = new Listener;
    if (!listener || !listener->initialize()) {
        // What the listener made before the failure (memory tag, lock group) goes with it.
        if (listener) {
            listener->deinitialize();
            listener->release();
        }
        return false;
    }
    if (!m_connector)
        m_connector = new scan_connector;
    if (m_connector)
        m_connector->set_service(this);

    m_channel = CtlHandlerB2B::init(kFSWCtlName);
    if (m_channel) {
        listener->setReportInterface(m_channel);
        m_channel->set_scan_handler(listener);
    }
    listener->setFileChecker(m_connector);
    // The user client, published by registerService above, sees the listener only once it is
    // wired.
    IOLockLock(m_ssrvLock);
    m_listener = listener;
    IOLockUnlock(m_ssrvLock);
    IOLog("fswatch::start listener retaincount (start): %d \n", listener->getRetainCount());

    bool listening = listener->start(nullptr, 0, nullptr);
    result = result && listening;
    IOLog("fswatch::start <- %d \n ", result);
    // The kernel does not call stop after a failed start: nothing may stay registered.
    if (!result)
        teardown();
    return result;
}

Listener* com_tamrix_driver_fswatch::takeListener() {
    // Waits for a registration or removal still in the listener; later ones find none.
    IOLockLock(m_ssrvLock);
    Listener* listener = m_listener;
    m_listener = nullptr;
    m_ssrvOwner = nullptr;
    IOLockUnlock(m_ssrvLock);
    return listener;
}

void com_tamrix_driver_fswatch::teardown() {
    Listener* listener = takeListener();
    if (listener) {
        IOLog("fswatch::start listener retaincount (stop): %d \n", listener->getRetainCount());
        listener->stop();
        // Options and disconnects of the business client must not reach the listener's freed
        // lock: the channel lets go of it, and of the calls still in it, first.
        if (m_channel)
            m_channel->set_scan_handler(nullptr);
        listener->deinitialize();
        if (m_channel) {
            CtlHandlerB2B::free();
            m_channel = nullptr;
        }
        listener->release();
        delete m_connector;
        m_connector = nullptr;
    }
}

void com_tamrix_driver_fswatch::stop(IOService* provider) {
    IOLog("%s[%p]::%s(%p)\n", getMetaClass()->getClassName(), this, "stop", provider);
    teardown();
    super::stop(provider);
}

IOReturn com_tamrix_driver_fswatch::newUserClient(task_t owningTask, void* securityID, UInt32 type,
                                                  OSDictionary* properties,
                                                  IOUserClient** handler) {
    IOLog("fswatch::newUserClient1\n");
    IOReturn result = super::newUserClient(owningTask, securityID, type, properties, handler);
    IOLog("fswatch::res %x\n", result);
    return result;
}

IOReturn com_tamrix_driver_fswatch::newUserClient(task_t owningTask, void* securityID, UInt32 type,
                                                  IOUserClient** handler) {
    IOLog("fswatch::newUserClient2\n");
    IOReturn result = super::newUserClient(owningTask, securityID, type, handler);
    IOLog("fswatch::res %x\n", result);
    return result;
}

IOReturn com_tamrix_driver_fswatch::set_ssrv_info(uint32_t pid, const char* path,
                                                  const void* owner) {
    IOLockLock(m_ssrvLock);
    bool registered = false;
    if (m_listener && path) {
        // Even a registration whose profile could not be made is in force: it is the owner's.
        m_ssrvOwner = owner;
        // The registration is the process that has the pid now; a later one given the same
        // pid is not the scan server.
        proc_t process = proc_find(static_cast<int>(pid));
        int version = proc_pidversion(process);
        if (process)
            proc_rele(process);
        // Known to the connector before the registration's own requests reach the scan server.
        if (m_connector)
            m_connector->set_scan_server(pid, version);
        m_listener->set_ssrv_version(version);
        registered = m_listener->set_ssrv_info(pid, path);
    }
    IOLockUnlock(m_ssrvLock);
    if (!registered)
        return kIOReturnError;
    IOLog("fswatch::success setting scan server information (pid: %d)\n", pid);
    return kIOReturnSuccess;
}

IOReturn com_tamrix_driver_fswatch::remove_ssrv_info(const void* owner) {
    IOReturn result = kIOReturnSuccess;
    IOLockLock(m_ssrvLock);
    if (!m_listener) {
        result = kIOReturnNoResources;
    } else if (owner == m_ssrvOwner) {
        IOLog("fswatch::start listener available, remove sserv_info \n");
        m_listener->clear_ssrv_info();
        // After the removal's own request to the scan server.
        if (m_connector)
            m_connector->set_scan_server(0, 0);
        m_ssrvOwner = nullptr;
    }
    IOLockUnlock(m_ssrvLock);
    return result;
}
