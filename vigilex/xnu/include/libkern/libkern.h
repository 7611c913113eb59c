// The kernel's small C runtime: formatted printing into buffers and the string functions.
#pragma once

#include <stdio.h>
#include <string.h>
