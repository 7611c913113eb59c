// The process side of IOKit for tests and the host process: tasks, starting and stopping a
// driver from its personality, and user-client connections (open, call, close, death).
#pragma once

#include <IOKit/IOService.h>
#include <IOKit/IOUserClient.h>
#include <sys/types.h>

#include <cstddef>

namespace xnu {

task_t taskCreate(pid_t pid, uid_t uid);
void taskRelease(task_t task);
pid_t taskPid(task_t task);
uid_t taskUid(task_t task);

// Reads the personality personalityName (null: the first one) from the IOKitPersonalities of
// an extension's Info.plist; the caller releases it. Null when the file or entry is missing.
OSDictionary* loadPersonality(const char* infoPlistPath, const char* personalityName);

// Matches and starts a driver from its personality: creates the class named by "IOClass",
// initialises it with the personality, attaches it to the resources service, probes and
// starts it. Returns the running driver (the caller's reference), or null.
IOService* driverStart(OSDictionary* personality);
// Terminates the driver (its user clients first), then drops the caller's reference.
void driverStop(IOService* driver);

struct UserClientConnection;

// Opens a user client of service for task, like IOServiceOpen.
IOReturn serviceOpen(IOService* service, task_t task, uint32_t type,
                     UserClientConnection** connection);
// Calls an external method, like IOConnectCallMethod. Counts and sizes are in and out.
IOReturn connectCallMethod(UserClientConnection* connection, uint32_t selector,
                           const uint64_t* input, uint32_t inputCount, const void* inputStruct,
                           size_t inputStructSize, uint64_t* output, uint32_t* outputCount,
                           void* outputStruct, size_t* outputStructSize);
// The process closes the connection (clientClose); the connection is freed.
IOReturn serviceClose(UserClientConnection* connection);
// The process died while holding the connection (clientDied); the connection is freed.
IOReturn connectionDied(UserClientConnection* connection);
IOUserClient* connectionClient(UserClientConnection* connection);

}  // namespace xnu
