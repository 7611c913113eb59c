// The driver service: creates the access listener, the scan-server connector and the
// kernel-control channel, wires them together and tears them down when it stops.
#pragma once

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

    // The scan server's registration and its removal, passed on to the listener.
    IOReturn set_ssrv_info(uint32_t pid, const char* path);
    IOReturn remove_ssrv_info();

private:
    void teardown();

    Listener* m_listener;
    scan_connector* m_connector;
    CtlHandlerB2B* m_channel;
};
