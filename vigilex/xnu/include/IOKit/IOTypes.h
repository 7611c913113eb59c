// Basic IOKit types and the result codes that only the driver classes use.
#pragma once

#include <IOKit/IOReturn.h>
#include <libkern/OSTypes.h>

typedef UInt32 IOOptionBits;

#ifndef kIOReturnNoDevice
#define kIOReturnNoDevice ((IOReturn)0xe00002c0)
#endif
#ifndef kIOReturnNotReady
#define kIOReturnNotReady ((IOReturn)0xe00002d8)
#endif
