// Records shared by the layer's own source files.
#pragma once

#include <sys/kernel_types.h>

struct xnu_vfs_context {
    proc_t proc;
    kauth_cred_t cred;
};

kauth_cred_t xnuCredOf(proc_t p);
