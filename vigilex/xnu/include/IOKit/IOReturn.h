// Result codes of the IOKit interfaces.
#pragma once

#include <stdint.h>

typedef int kern_return_t;
typedef kern_return_t IOReturn;

#define KERN_SUCCESS 0
#define KERN_FAILURE 5

#define kIOReturnSuccess 0
// The value exceeds INT_MAX, so the cast makes it negative: 0xe00002bc becomes -536870212 as a
// 32-bit int. The same holds for the codes below, so test failure with != kIOReturnSuccess, not >
// 0.
#define kIOReturnError ((IOReturn)0xe00002bc)
#define kIOReturnNoMemory ((IOReturn)0xe00002bd)
#define kIOReturnNoResources ((IOReturn)0xe00002be)
#define kIOReturnBadArgument ((IOReturn)0xe00002c2)
#define kIOReturnNotPrivileged ((IOReturn)0xe00002c1)
#define kIOReturnExclusiveAccess ((IOReturn)0xe00002c5)
#define kIOReturnUnsupported ((IOReturn)0xe00002c7)
#define kIOReturnNotOpen ((IOReturn)0xe00002cd)
#define kIOReturnNotAttached ((IOReturn)0xe00002d9)
