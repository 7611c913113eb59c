// The driver service: creates the access listener, the scan-server connector and the
// kernel-control channel, wires them together and tears them down when it stops.
#pragma once

#include <IOKit/IOLocks.h>
#include <IOKit/IOService.h>
#include <IOKit/IOUserClient.h>

class Listener;
class scan_connector;
class CtlHandlerB2B;

class com_tamrix_driver_fswatch : public IOService {
    OSDeclareDefaultStructors(com_tamrix_driver_fswatch);

public:
    bool init(OSDictionary* properties) override;
    using IOService::init;
    void free() override;
    IOService* probe(IOService* provider, SInt32* score) override;
    bool start(IOService* provider) override;
    void stop(IOService* provider) override;
    IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type,
                           OSDictionary* properties, IOUserClient** handler) override;
    IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type,
                           IOUserClient** handler) override;

    // The scan server's registration and its removal, passed on to the listener. The owner is
    // the user client that registers: a removal by any other owner leaves a newer registration
    // in force.
    IOReturn set_ssrv_info(uint32_t pid, const char* path, const void* owner);
    IOReturn remove_ssrv_info(const void* owner);

private:
    void teardown();
    Listener* takeListener();

    Listener* m_listener;
    scan_connector* m_connector;
    CtlHandlerB2B* m_channel;
    // Guards m_listener and m_ssrvOwner against user-client calls: stop takes the listener
    // away under it, so it waits for a registration still using the listener.
    IOLock* m_ssrvLock;
    const void* m_ssrvOwner;
};
