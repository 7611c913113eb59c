// IOService: a driver object in the service registry. Attached to a provider, started and
// stopped by matching and termination, opened by one client at a time.
#pragma once

#include <IOKit/IOTypes.h>
#include <libkern/c++/OSDictionary.h>
#include <libkern/c++/OSObject.h>
#include <libkern/c++/OSString.h>

#include <sys/types.h>

class IOUserClient;

// The task of a user process: its pid and user id, as IOKit sees the caller.
typedef struct xnu_task* task_t;
typedef unsigned int mach_port_t;

class IOService : public OSObject {
    OSDeclareDefaultStructors(IOService);

public:
    virtual bool init(OSDictionary* dictionary);
    bool init() override { return init(static_cast<OSDictionary*>(nullptr)); }
    void free() override;
    virtual IOService* probe(IOService* provider, SInt32* score);
    virtual bool start(IOService* provider);
    virtual void stop(IOService* provider);
    virtual void registerService(IOOptionBits options = 0);
    bool isRegistered() const;

    // One client may hold a service open at a time; the holder may open it again.
    virtual bool open(IOService* forClient, IOOptionBits options = 0, void* arg = nullptr);
    virtual void close(IOService* forClient, IOOptionBits options = 0);
    virtual bool isOpen(const IOService* forClient = nullptr) const;

    // The default looks the user-client class up under "IOUserClientClass" in the service's
    // properties, creates it by name, and runs initWithTask, attach and start.
    virtual IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type,
                                   OSDictionary* properties, IOUserClient** handler);
    virtual IOReturn newUserClient(task_t owningTask, void* securityID, UInt32 type,
                                   IOUserClient** handler);

    virtual bool attach(IOService* provider);
    virtual void detach(IOService* provider);
    IOService* getProvider() const;
    // Terminates the clients first, then stops this service and detaches it from its provider.
    virtual bool terminate(IOOptionBits options = 0);
    bool isInactive() const;

    bool setProperty(const char* key, const char* value);
    bool setProperty(const char* key, OSObject* value);
    OSObject* getProperty(const char* key) const;
    OSDictionary* getPropertyTable() const;

private:
    struct State;
    State* m_state = nullptr;
};
