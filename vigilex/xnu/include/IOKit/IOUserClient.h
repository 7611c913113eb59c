// IOUserClient: the kernel end of a user process's connection to a service. External
// methods reach it through a dispatch table that fixes each method's argument shape.
#pragma once

#include <IOKit/IOService.h>

#define kIOClientPrivilegeAdministrator "root"
#define kIOUCVariableStructureSize 0xffffffffu

typedef uint64_t io_user_reference_t;
class IOMemoryDescriptor;

struct IOExternalMethodArguments {
    uint32_t version;
    uint32_t selector;
    mach_port_t asyncWakePort;
    io_user_reference_t* asyncReference;
    uint32_t asyncReferenceCount;
    const uint64_t* scalarInput;
    uint32_t scalarInputCount;
    const void* structureInput;
    uint32_t structureInputSize;
    IOMemoryDescriptor* structureInputDescriptor;
    uint64_t* scalarOutput;
    uint32_t scalarOutputCount;
    void* structureOutput;
    uint32_t structureOutputSize;
    IOMemoryDescriptor* structureOutputDescriptor;
    uint32_t structureOutputDescriptorSize;
};

typedef IOReturn (*IOExternalMethodAction)(OSObject* target, void* reference,
                                           IOExternalMethodArguments* arguments);

struct IOExternalMethodDispatch {
    IOExternalMethodAction function;
    uint32_t checkScalarInputCount;
    uint32_t checkStructureInputSize;
    uint32_t checkScalarOutputCount;
    uint32_t checkStructureOutputSize;
};

class IOUserClient : public IOService {
    OSDeclareDefaultStructors(IOUserClient);

public:
    virtual bool initWithTask(task_t owningTask, void* securityToken, UInt32 type,
                              OSDictionary* properties);
    virtual bool initWithTask(task_t owningTask, void* securityToken, UInt32 type);
    // kIOReturnSuccess when the task behind securityToken holds the privilege; only the
    // administrator privilege ("root": user id 0) is known.
    static IOReturn clientHasPrivilege(void* securityToken, const char* privilegeName);

    // With a dispatch row: checks the scalar counts and structure sizes against it and calls
    // its function; without one the selector is unsupported.
    virtual IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                    IOExternalMethodDispatch* dispatch = nullptr,
                                    OSObject* target = nullptr, void* reference = nullptr);
    virtual IOReturn registerNotificationPort(mach_port_t port, UInt32 type, UInt32 refCon);
    // The process closed its connection.
    virtual IOReturn clientClose();
    // The process died: closes the client unless it was closed already.
    virtual IOReturn clientDied();

    // Set by the layer when the connection was closed (clientClose ran).
    bool m_closed = false;
};
