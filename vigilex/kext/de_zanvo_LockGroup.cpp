#include "de_zanvo_LockGroup.h"

#include "de_zanvo_Utils.h"

de_zanvo_lock_group_handle* de_zanvo_lock_group_alloc(const char* name) {
    de_zanvo_lock_group_handle* handle = new de_zanvo_lock_group_handle;
    if (!handle)
        return nullptr;
    handle->group = nullptr;
    handle->name[0] = '\0';
    de_zanvo_Utils::copy_str(name ? name : "", handle->name, sizeof(handle->name));
    handle->group_attr = lck_grp_attr_alloc_init();
    if (handle->group_attr)
        handle->group = lck_grp_alloc_init(handle->name, handle->group_attr);
    return handle;
}

void de_zanvo_lock_group_release(de_zanvo_lock_group_handle* handle) {
    if (handle->group)
        lck_grp_free(handle->group);
    if (handle->group_attr)
        lck_grp_attr_free(handle->group_attr);
    delete handle;
}
