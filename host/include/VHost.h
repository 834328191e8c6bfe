/*
 * VHost: the host application's side of plug-ins (part of libVCore.so).
 *
 * Path of a plug-in through a host application:
 *   VHostPluginLoad      dlopen the library (its load notification registers
 *                        the module), call its module-of export
 *   VHostPluginInit      module-of of each dependence, then the module's init
 *   VHostPluginPlug      choose a version from the interface-version table,
 *                        call plug(directory, version, notifications, hPlugin)
 *   VHostPluginGetInterface  the interface table of the chosen version
 *   VHostPluginUnplug    the module's unplug (VPluginUnplug takes this path)
 *   VHostPluginUninit    the module's uninit(0)
 *   VHostPluginUnload    what is still to do of the above, release the
 *                        module, dlclose
 * The host plug-in object is the hPlugin that the plug function receives.
 * Calls on one plug-in object are serialised by its own re-entrant lock.
 */
#pragma once

#include "VCore.h"

#ifdef __cplusplus
extern "C" {
#endif

V_API VResult VHostPluginTypeOf(VHandle* phType);

/* Loads the shared library at path (UTF-8) and obtains its module through
 * the export named exportName; NULL derives the name from the file name:
 * "libVdmHalden.so" gives "VdmHaldenModuleOf". The module must be a plug-in
 * module. *phPlugin: the new host plug-in object. */
V_API VResult VHostPluginLoad(const char* path, const char* exportName, VHandle* phPlugin);

/* Plug-ins by name. The library of the plug-in "VdmHalden" is
 * "libVdmHalden.so", its export "VdmHaldenModuleOf". The host looks in each
 * directory of the environment variable VHOST_PLUGIN_PATH (separated by ':')
 * and then in its default plug-in directory, "halden/plugins" inside the
 * directory that holds libVCore: an installed tree finds its plug-ins
 * wherever its prefix was put. The first directory holding the file wins;
 * a file that is found but fails to load is that failure, not a reason to
 * look further. No directory holding it: V_E_NOT_FOUND, the text naming
 * every directory searched. A name that is empty or holds '/':
 * V_E_INVALID_ARG. */
#define V_HOST_PLUGIN_PATH_VARIABLE "VHOST_PLUGIN_PATH"
V_API VResult VHostPluginLoadByName(const char* name, VHandle* phPlugin);

/* The default plug-in directory (a new string, without a trailing '/'). */
V_API VResult VHostGetDefaultPluginDirectory(VHandle* phDirectory);

/* The plug-in's module object (new reference). */
V_API VResult VHostPluginGetModule(VHandle hPlugin, VHandle* phModule);

V_API VResult VHostPluginInit(VHandle hPlugin);

/* Plugs the plug-in. hostVersion is the host application's version of the
 * plug-in's interface (V_DEVICE_MANAGER_INTERFACE_VERSION for device
 * managers). version 0: the host chooses from the first table entry of the
 * same major number the highest version both serve, min(entry.version,
 * hostVersion), provided it is not below entry.minimumVersion; without such
 * an entry V_E_UNSUPPORTED and plug is not called. A non-zero version is
 * passed to plug as given, with the first entry's interface table (tests use
 * it to offer versions that the table does not serve).
 * Once plug has been called the plug-in counts as plugged even when plug
 * failed: the module may hold state that only its unplug releases. The
 * result is plug's. notifications: the host's notification table, owned by
 * the caller, which must keep it alive while plugged. */
V_API VResult VHostPluginPlug(VHandle hPlugin, VHandle hDirectory, uint16_t hostVersion,
                              uint16_t version, const void* notifications);
/* The version passed to plug, 0 when not plugged. */
V_API VResult VHostPluginGetPluggedVersion(VHandle hPlugin, uint16_t* pVersion);
/* The interface table of the plugged version (e.g. a VDeviceManagerInterface). */
V_API VResult VHostPluginGetInterface(VHandle hPlugin, const void** ppInterface);
V_API VResult VHostPluginIsPlugged(VHandle hPlugin, VBool* pPlugged);
V_API VResult VHostPluginUnplug(VHandle hPlugin);
V_API VResult VHostPluginUninit(VHandle hPlugin);
V_API VResult VHostPluginUnload(VHandle hPlugin);

/* A pointer for the host application's own use, e.g. to find its state from
 * the hPlugin that a notification receives. */
V_API VResult VHostPluginSetUserData(VHandle hPlugin, void* userData);
V_API VResult VHostPluginGetUserData(VHandle hPlugin, void** pUserData);

#ifdef __cplusplus
}
#endif
