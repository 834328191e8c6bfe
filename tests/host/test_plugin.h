/* What the test plug-in records, read by the test through
 * HostTestPluginGetCounters. */
#pragma once

#include "VDevices.h"

typedef struct HostTestPluginCounters {
    int registered; /* VModuleRegister calls made at load */
    int creates;    /* CreateModule calls */
    int inits;      /* ModuleInit calls */
    int uninits;    /* ModuleUninit(0) calls */
    int plugs;      /* Plug calls */
    int unplugs;    /* Unplug calls */
    uint16_t pluggedVersion;
    int checkInitResult; /* VModuleCheckInitP result seen by the last Plug */
    VHandle hPlugin;
    const VDeviceManagerNotifications* notifications;
} HostTestPluginCounters;

typedef HostTestPluginCounters* (*HostTestPluginGetCountersFunction)(void);
