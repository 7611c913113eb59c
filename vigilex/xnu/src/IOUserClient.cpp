#include <IOKit/IOUserClient.h>
#include <xnu/IOKitControl.h>

#include <cstring>

#undef super
#define super IOService
OSDefineMetaClassAndStructors(IOUserClient, IOService)

    bool IOUserClient::initWithTask(task_t owningTask, void* securityToken, UInt32 type,
                                    OSDictionary* properties) {
    if (!init(properties))
        return false;
    return initWithTask(owningTask, securityToken, type);
}

bool IOUserClient::initWithTask(task_t, void*, UInt32) {
    return true;
}

IOReturn IOUserClient::clientHasPrivilege(void* securityToken, const char* privilegeName) {
    if (!securityToken || !privilegeName)
        return kIOReturnBadArgument;
    if (std::strcmp(privilegeName, kIOClientPrivilegeAdministrator) != 0)
        return kIOReturnUnsupported;
    return xnu::taskUid(static_cast<task_t>(securityToken)) == 0 ? kIOReturnSuccess
                                                                 : kIOReturnNotPrivileged;
}

namespace {
bool shapeMatches(uint32_t expected, uint32_t actual) {
    return expected == kIOUCVariableStructureSize || expected == actual;
}
}  // namespace

IOReturn IOUserClient::externalMethod(uint32_t, IOExternalMethodArguments* args,
                                      IOExternalMethodDispatch* dispatch, OSObject* target,
                                      void* reference) {
    if (!dispatch)
        return kIOReturnUnsupported;
    if (!args || !dispatch->function)
        return kIOReturnBadArgument;
    if (!shapeMatches(dispatch->checkScalarInputCount, args->scalarInputCount) ||
        !shapeMatches(dispatch->checkStructureInputSize, args->structureInputSize) ||
        !shapeMatches(dispatch->checkScalarOutputCount, args->scalarOutputCount) ||
        !shapeMatches(dispatch->checkStructureOutputSize, args->structureOutputSize))
        return kIOReturnBadArgument;
    return dispatch->function(target, reference, args);
}

IOReturn IOUserClient::registerNotificationPort(mach_port_t, UInt32, UInt32) {
    return kIOReturnUnsupported;
}

IOReturn IOUserClient::clientClose() {
    return kIOReturnUnsupported;
}

IOReturn IOUserClient::clientDied() {
    if (m_closed)
        return kIOReturnNotReady;
    m_closed = true;
    return clientClose();
}
