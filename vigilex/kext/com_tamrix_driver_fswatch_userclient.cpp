#include "com_tamrix_driver_fswatch_userclient.h"

#include <IOKit/IOLib.h>
#include <libkern/libkern.h>

#include "com_tamrix_driver_fswatch.h"

#define super IOUserClient
OSDefineMetaClassAndStructors(com_tamrix_driver_fswatch_userclient, IOUserClient)

    const IOExternalMethodDispatch
    com_tamrix_driver_fswatch_userclient::sMethods[kFSWMethodCount] = {
        // function, scalar in, structure in, scalar out, structure out
        {&com_tamrix_driver_fswatch_userclient::s_client_open, 0, 0, 0, 0},
        {&com_tamrix_driver_fswatch_userclient::s_process_ready_req, 0, sizeof(FSWProcessRequest),
         0, 0},
        {&com_tamrix_driver_fswatch_userclient::s_client_close, 0, 0, 0, 0},
};

bool com_tamrix_driver_fswatch_userclient::initWithTask(task_t owningTask, void* securityToken,
                                                        UInt32 type, OSDictionary* properties) {
    IOLog("fswatch:userclient_initwithtask\n");
    m_owningTask = nullptr;
    m_driver = nullptr;
    m_scanserver_handler = false;
    m_notificationPort = 0;
    if (!owningTask)
        return false;
    if (!super::initWithTask(owningTask, securityToken, type, properties))
        return false;
    m_owningTask = owningTask;
    if (IOUserClient::clientHasPrivilege(securityToken, kIOClientPrivilegeAdministrator) !=
        kIOReturnSuccess)
        return false;
    return true;
}

bool com_tamrix_driver_fswatch_userclient::start(IOService* provider) {
    IOLog("fswatch:userclient_start\n");
    m_scanserver_handler = false;
    m_driver = OSDynamicCast(com_tamrix_driver_fswatch, provider);
    if (!m_driver)
        return false;
    // Held until this client is freed: a call that arrives after the driver stopped must not
    // reach a freed driver.
    m_driver->retain();
    return super::start(provider);
}

void com_tamrix_driver_fswatch_userclient::free() {
    if (m_driver) {
        m_driver->release();
        m_driver = nullptr;
    }
    super::free();
}

void com_tamrix_driver_fswatch_userclient::removeRegistration() {
    // Once: close, death and stop all come here. The driver removes the registration only
    // while it is still this client's, not one a newer scan server made since.
    if (__atomic_exchange_n(&m_scanserver_handler, false, __ATOMIC_ACQ_REL) && m_driver)
        m_driver->remove_ssrv_info(this);
}

void com_tamrix_driver_fswatch_userclient::stop(IOService* provider) {
    IOLog("fswatch:userclient_stop\n");
    removeRegistration();
    super::stop(provider);
}

IOReturn com_tamrix_driver_fswatch_userclient::newUserClient(task_t owningTask, void* securityID,
                                                             UInt32 type, OSDictionary* properties,
                                                             IOUserClient** handler) {
    IOLog("fswatch::newUserClient1\n");
    IOReturn result = super::newUserClient(owningTask, securityID, type, properties, handler);
    IOLog("fswatch::res %x\n", result);
    return result;
}

IOReturn com_tamrix_driver_fswatch_userclient::newUserClient(task_t owningTask, void* securityID,
                                                             UInt32 type, IOUserClient** handler) {
    IOLog("fswatch::newUserClient2\n");
    IOReturn result = super::newUserClient(owningTask, securityID, type, handler);
    IOLog("fswatch::res %x\n", result);
    return result;
}

IOReturn com_tamrix_driver_fswatch_userclient::externalMethod(uint32_t selector,
                                                              IOExternalMethodArguments* arguments,
                                                              IOExternalMethodDispatch* dispatch,
                                                              OSObject* target, void* reference) {
    const char* name = getMetaClass()->getClassName();
    IOLog("%s[%p]::%s(%d, %p, %p, %p, %p)\n", name, this, "externalMethod", selector, arguments,
          dispatch, target, reference);
    if (selector < kFSWMethodCount) {
        if (selector == kFSWOpen) {
            IOLog("%s:%s: kFSWOpen called.\n", name, "externalMethod");
        } else if (selector == kFSWProcessReq) {
            IOLog("%s:%s: kFSWProcessReq called; input size = %d.\n", name, "externalMethod",
                  arguments ? (int)arguments->structureInputSize : 0);
            IOLog("%s:%s: kFSWProcessReq ---> requires input of size %lu \n", name,
                  "externalMethod", (unsigned long)sizeof(FSWProcessRequest));
        } else {
            IOLog("%s:%s: kFSWClose called.\n", name, "externalMethod");
        }
        dispatch = const_cast<IOExternalMethodDispatch*>(&sMethods[selector]);
        if (!target) {
            IOLog("%s:%s: target null, setting to current userclient.\n", name, "externalMethod");
            target = this;
        }
    }
    IOReturn result = super::externalMethod(selector, arguments, dispatch, target, reference);
    IOLog("%s:%s: after IOUserClient::externalMethod; Return - %x\n", name, "externalMethod",
          result);
    return result;
}

IOReturn com_tamrix_driver_fswatch_userclient::s_client_open(OSObject* target, void*,
                                                             IOExternalMethodArguments*) {
    auto* me = OSDynamicCast(com_tamrix_driver_fswatch_userclient, target);
    if (!me) {
        IOLog("%s(); userClient open - null target:(kIOReturnNoResources)\n", "s_client_open");
        return kIOReturnNoResources;
    }
    const char* name = me->getMetaClass()->getClassName();
    IOLog("%s[%p]::%s(); userClient open request..\n", name, me, "s_client_open");
    IOReturn result = kIOReturnSuccess;
    if (!me->m_driver || me->isInactive()) {
        IOLog("%s[%p]::%s(); driver null or target inactive\n", name, me, "s_client_open");
        result = kIOReturnNotAttached;
    } else if (!me->m_driver->open(me)) {
        IOLog("%s[%p]::%s(); driver open failed, ExclusiveAccess\n", name, me, "s_client_open");
        result = kIOReturnExclusiveAccess;
    }
    IOLog("%s[%p]::%s(); userClient open Success..%x\n", name, me, "s_client_open", result);
    return result;
}

IOReturn com_tamrix_driver_fswatch_userclient::s_process_ready_req(
    OSObject* target, void* reference, IOExternalMethodArguments* arguments) {
    const char* fn = "s_process_ready_req";
    IOLog("fswatch[%p]::%s:: %s", reference, fn, "++ s_process_req start ++++");
    auto* me = OSDynamicCast(com_tamrix_driver_fswatch_userclient, target);
    if (!me) {
        IOLog("fswatch[%p]::%s:: %s", reference, fn,
              "++ s_process_req target/m_driver is null ++++");
        return kIOReturnNoResources;
    }
    IOReturn result = kIOReturnSuccess;
    if (!me->m_driver) {
        IOLog("fswatch[%p]::%s:: %s", reference, fn, "++ s_process_req kIOReturnNotAttached ++++");
        result = kIOReturnNotAttached;
    } else if (arguments && arguments->structureInput) {
        FSWProcessRequest request;
        memcpy(&request, arguments->structureInput, sizeof(request));
        // The path field need not be terminated: it is read up to its end at most.
        char path[sizeof(request.sock_path) + 1];
        memcpy(path, request.sock_path, sizeof(request.sock_path));
        path[sizeof(request.sock_path)] = 0;
        if (request.type == kFSWRequestBusinessClient) {
            IOLog("fswatch[%p]::%s:: %s", reference, fn,
                  "++ B2b client registration not implemented ++++");
        } else if (request.type == kFSWRequestScanServer) {
            // Marked first, so that a stop while the driver registers still removes it.
            __atomic_store_n(&me->m_scanserver_handler, true, __ATOMIC_RELEASE);
            me->m_driver->set_ssrv_info(request.pid, path, me);
            IOLog("fswatch[%p]::%s:: %s", reference, fn,
                  "++ s_process_req target->m_scanserver_handler = true ++++");
        }
    }
    IOLog("fswatch[%p]::%s, result = %x", reference, fn, result);
    return result;
}

IOReturn com_tamrix_driver_fswatch_userclient::s_client_close(OSObject* target, void* reference,
                                                              IOExternalMethodArguments*) {
    auto* me = OSDynamicCast(com_tamrix_driver_fswatch_userclient, target);
    if (me)
        me->closeUserClient();
    IOLog("fswatch[%p]::%s", reference, "s_client_close");
    return kIOReturnSuccess;
}

IOReturn com_tamrix_driver_fswatch_userclient::registerNotificationPort(mach_port_t port,
                                                                        UInt32 type, UInt32) {
    IOLog("fswatch[%p]::%s %p %d\n", this, "registerNotificationPort", (void*)(uintptr_t)port,
          (int)type);
    m_notificationPort = port;
    return kIOReturnSuccess;
}

IOReturn com_tamrix_driver_fswatch_userclient::closeUserClient() {
    const char* name = getMetaClass()->getClassName();
    IOLog("%s[%p]::%s()\n", name, this, "closeUserClient");
    if (!m_driver) {
        IOLog("%s[%p]::%s(): returning kIOReturnNotAttached.\n", name, this, "closeUserClient");
        return kIOReturnNotAttached;
    }
    if (m_driver->isOpen(this)) {
        m_driver->close(this);
        return kIOReturnSuccess;
    }
    IOLog("%s[%p]::%s(): returning kIOReturnNotOpen.\n", name, this, "closeUserClient");
    return kIOReturnNotOpen;
}

IOReturn com_tamrix_driver_fswatch_userclient::clientClose() {
    IOLog("fswatch:userclient_close\n");
    removeRegistration();
    IOLog("%s[%p]::%s(): Client process called clientClose, close User Client.\n",
          getMetaClass()->getClassName(), this, "clientClose");
    closeUserClient();
    terminate();
    return kIOReturnSuccess;
}

IOReturn com_tamrix_driver_fswatch_userclient::clientDied() {
    IOLog("fswatch:userclient_stop\n");
    removeRegistration();
    IOLog("%s[%p]::%s(): close user client, client process died.\n", getMetaClass()->getClassName(),
          this, "clientDied");
    closeUserClient();
    return super::clientDied();
}
