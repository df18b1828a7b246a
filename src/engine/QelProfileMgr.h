// Joins the profile store to the PC environment key it is made for.
#pragma once

#include "QelEnvKey.h"
#include "QelProfileList.h"

struct QelProfileMgr {
    QelEnvKey* envKey;  // owned
    QelProfileList list;
};

enum QelProfileMgrInitResult : int {
    QEL_PROFILE_MGR_READY = 0,
    QEL_PROFILE_MGR_NO_ENVKEY = 1,
    QEL_PROFILE_MGR_ENVKEY_RESET = 2,
    QEL_PROFILE_MGR_FAILED = 3,
};

QelProfileMgr* _QelProfileMgr_New();
int QelProfileMgr_Init(QelProfileMgr* mgr, const char* data_dir, const char* root_cert_dir);
