#include "com_tamrix_driver_fswatch.h"

#include <IOKit/IOLib.h>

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

    if (m_listener) {
        IOLog("fswatch::start old listener");
        m_listener->release();
        m_listener = nullptr;
    }
    m_listener = new Listener;
    if (!m_listener || !m_listener->initialize()) {
        // What the listener made before the failure (memory tag, lock group) goes with it.
        if (m_listener) {
            m_listener->deinitialize();
            m_listener->release();
        }
        m_listener = nullptr;
        return false;
    }
    if (!m_connector)
        m_connector = new scan_connector;
    if (m_connector)
        m_connector->set_service(this);

    m_channel = CtlHandlerB2B::init(kFSWCtlName);
    if (m_channel) {
        m_listener->setReportInterface(m_channel);
        m_channel->set_scan_handler(m_listener);
    }
    m_listener->setFileChecker(m_connector);
    IOLog("fswatch::start listener retaincount (start): %d \n", m_listener->getRetainCount());

    bool listening = m_listener->start(nullptr, 0, nullptr);
    result = result && listening;
    IOLog("fswatch::start <- %d \n ", result);
    // The kernel does not call stop after a failed start: nothing may stay registered.
    if (!result)
        teardown();
    return result;
}

void com_tamrix_driver_fswatch::teardown() {
    if (m_listener) {
        IOLog("fswatch::start listener retaincount (stop): %d \n", m_listener->getRetainCount());
        m_listener->stop();
        // Options and disconnects of the business client must not reach the listener's freed
        // lock: the channel lets go of it, and of the calls still in it, first.
        if (m_channel)
            m_channel->set_scan_handler(nullptr);
        m_listener->deinitialize();
        if (m_channel) {
            CtlHandlerB2B::free();
            m_channel = nullptr;
        }
        m_listener->release();
        m_listener = nullptr;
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

IOReturn com_tamrix_driver_fswatch::set_ssrv_info(uint32_t pid, const char* path) {
    if (!m_listener || !m_listener->set_ssrv_info(pid, path))
        return kIOReturnError;
    IOLog("fswatch::success setting scan server information (pid: %d)\n", pid);
    return kIOReturnSuccess;
}

IOReturn com_tamrix_driver_fswatch::remove_ssrv_info() {
    if (!m_listener)
        return kIOReturnNoResources;
    IOLog("fswatch::start listener available, remove sserv_info \n");
    m_listener->clear_ssrv_info();
    return kIOReturnSuccess;
}
