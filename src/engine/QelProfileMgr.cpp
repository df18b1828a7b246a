/*
 * Creates a profile manager and binds it to a version-2 environment key stored as req.dat in the
 * data folder. Init fills the key's method table with the v2 functions, then opens and loads the
 * profile list with that key, and only after that loads the key itself, mapping its failure codes
 * to the init results.
 */
#include "QelProfileMgr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "QelEnvKeyv2.h"
#include "QelError_linux.h"

QelProfileMgr* _QelProfileMgr_New()
{
    auto* mgr = static_cast<QelProfileMgr*>(std::calloc(1, sizeof(QelProfileMgr)));
    if (!mgr) QEL_SET_ERROR(QEL_ERR_SYSTEM, errno, "malloc failed");
    return mgr;
}

int QelProfileMgr_Init(QelProfileMgr* mgr, const char* data_dir, const char* root_cert_dir)
{
    char key_path[PATH_MAX];
    // A null data_dir yields "/req.dat" at the file-system root.
    int length = std::snprintf(key_path, sizeof key_path, "%s%creq.dat", data_dir ? data_dir : "", '/');
    if (length < 0 || length >= static_cast<int>(sizeof key_path)) {
        QEL_SET_ERROR(QEL_ERR_SYSTEM, ENAMETOOLONG, "path is too long");
        return QEL_PROFILE_MGR_FAILED;
    }

    QelEnvKey* key = QelEnvKey_New(key_path, root_cert_dir);
    if (!key) return QEL_PROFILE_MGR_FAILED;
    key->Free = _QelEnvKeyv2_Free;
    key->Setup = _QelEnvKeyv2_Setup;
    key->Load = _QelEnvKeyv2_Load;
    key->GetValue = _QelEnvKeyv2_GetValue;
    key->ExportValue = _QelEnvKeyv2_ExportValue;
    key->version = 1;
    mgr->envKey = key;

    // envKey is already stored in the manager, so the manager holds the key on every failed return
    // from here on.
    if (!QelProfileList_Init(&mgr->list, data_dir, key)) return QEL_PROFILE_MGR_FAILED;
    if (!QelProfileList_Load(&mgr->list)) return QEL_PROFILE_MGR_FAILED;

    if (key->Load(key)) return QEL_PROFILE_MGR_READY;
    switch (QelGetLastError()->code) {
    case QEL_ERR_NO_ENVKEY:
        return QEL_PROFILE_MGR_NO_ENVKEY;
    case QEL_ERR_ENVKEY_UNREADABLE:
        // Definitions made for a key that is gone can never be used again.
        QelProfileList_RemoveAll(&mgr->list);
        return QEL_PROFILE_MGR_ENVKEY_RESET;
    default:
        return QEL_PROFILE_MGR_FAILED;
    }
}
