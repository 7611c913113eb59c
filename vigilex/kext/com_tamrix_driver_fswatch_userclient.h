// The user client of the driver: the scan server opens it (administrators only) and
// registers its process id and socket path through it.
#pragma once

#include <IOKit/IOUserClient.h>

#include "FSWKernelCommon.h"

class com_tamrix_driver_fswatch;

// Nothing calls remove_specific_info or send_notification: they are left out; the
// notification port is only kept.
class com_tamrix_driver_fswatch_userclient : public IOUserClient {
    OSDeclareDefaultStructors(com_tamrix_driver_fswatch_userclient);

public:
    void free() override;
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type,
                           OSDictionary* properties, IOUserClient** handler) override;
    IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type,
                           IOUserClient** handler) override;
    IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                            IOExternalMethodDispatch* dispatch, OSObject* target,
                            void* reference) override;
    IOReturn registerNotificationPort(mach_port_t port, UInt32 type, UInt32 refCon) override;
    bool initWithTask(task_t owningTask, void* securityToken, UInt32 type,
                      OSDictionary* properties) override;
    IOReturn clientClose() override;
    IOReturn clientDied() override;

    IOReturn closeUserClient();

    static const IOExternalMethodDispatch sMethods[kFSWMethodCount];
    static IOReturn s_client_open(OSObject* target, void* reference,
                                  IOExternalMethodArguments* arguments);
    static IOReturn s_process_ready_req(OSObject* target, void* reference,
                                        IOExternalMethodArguments* arguments);
    static IOReturn s_client_close(OSObject* target, void* reference,
                                   IOExternalMethodArguments* arguments);

private:
    void removeRegistration();

    task_t m_owningTask;
    com_tamrix_driver_fswatch* m_driver;
    bool m_scanserver_handler;
    mach_port_t m_notificationPort;
};
