/*
 * VDevices: capture devices of the host SDK (libVDevices.so): device
 * property descriptors and the "VDeviceManager" plug-in interface.
 * Conventions as in VCore.h.
 */
#pragma once

#include "VCore.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A device handle is whatever the device manager chooses (an address of its
 * own record); the host only passes it back. Contexts are opaque host values
 * that the device manager compares and passes back. */
typedef void* VDeviceHandle;
typedef void* VDeviceContext;

/* The interface type name and the host's version of the interface
 * (major 1, minor 3). */
#define V_DEVICE_MANAGER_INTERFACE_TYPE L"VDeviceManager"
#define V_DEVICE_MANAGER_INTERFACE_VERSION 0x0103u

/* ------------------------------------------------ device property descriptors */

/* The host reads a property's value by calling the getter with the
 * descriptor, the device, a value buffer and its size in bytes. */
typedef VResult (*VDevicePropertyGetter)(VHandle hDescriptor, VDeviceHandle hDevice, void* pValue,
                                         size_t valueSize);

V_API VResult VDevicePropertyDescriptorTypeOf(VHandle* phType);
/* hGetter: a callback (VCallbackCreateRaw) whose function is a
 * VDevicePropertyGetter; hData: any value, kept with the descriptor and
 * returned by VCustomPropertyDescriptorGetData. reserved1..8: pass 0 (ignored). */
V_API VResult VDevicePropertyDescriptorCreate(VHandle hName, VHandle hType, uint32_t attributes,
                                              intptr_t reserved1, intptr_t reserved2,
                                              intptr_t reserved3, intptr_t reserved4,
                                              intptr_t reserved5, intptr_t reserved6,
                                              VHandle hGetter, VHandle hData, intptr_t reserved7,
                                              intptr_t reserved8, VHandle* phDescriptor);
/* What the host does to read a property: calls the getter with a buffer of
 * valueSize bytes at pValue. For string properties the buffer receives a
 * new string reference that the caller releases. */
V_API VResult VDevicePropertyDescriptorGetValue(VHandle hDescriptor, VDeviceHandle hDevice,
                                                void* pValue, size_t valueSize);

/* ------------------------------------------ the device-manager interface */

/* Called when a capture begins and when it ends. */
typedef VResult (*VCaptureCallback)(VDeviceHandle hDevice, VDeviceContext captureContext);

typedef VResult (*VDmIsSupportedFunction)(VBool* pValue);
typedef VResult (*VDmUpdateDevicesFunction)(void);
typedef VResult (*VDmGetDeviceFlagFunction)(VDeviceHandle hDevice, VBool* pValue);
typedef VResult (*VDmGetDeviceStringFunction)(VDeviceHandle hDevice, VHandle* phValue);
typedef VResult (*VDmStartCapturingFunction)(VDeviceHandle hDevice, VCaptureCallback callback,
                                             VDeviceContext captureContext);
typedef VResult (*VDmReadFrameFunction)(VDeviceHandle hDevice, VHandle* phImage,
                                        VDeviceContext captureContext);
typedef VResult (*VDmStopCapturingFunction)(VDeviceHandle hDevice, VDeviceContext captureContext);
typedef VResult (*VDmIsCapturingFunction)(VDeviceHandle hDevice, VBool* pValue,
                                          VDeviceContext captureContext);
/* Arrays handed out come from VCAllocArray; the caller releases them with
 * VObjectUnrefArray. */
typedef VResult (*VDmGetFormatsFunction)(VDeviceHandle hDevice, VHandle** parhFormats,
                                         uint32_t* pFormatCount);
typedef VResult (*VDmGetCurrentFormatFunction)(VDeviceHandle hDevice, VHandle* phFormat);
typedef VResult (*VDmSetCurrentFormatFunction)(VDeviceHandle hDevice, VHandle hFormat,
                                               VDeviceContext captureContext);
typedef VResult (*VDmGetConnectParametersFunction)(VHandle** parhParameters,
                                                   uint32_t* pParameterCount);
typedef VResult (*VDmConnectFunction)(VHandle hParameters, VDeviceHandle* phDevice,
                                      VDeviceContext connectContext);
typedef VResult (*VDmDisconnectFunction)(VDeviceHandle hDevice, VDeviceContext connectContext);
typedef VResult (*VDmGetDevicePropertiesFunction)(VDeviceHandle hDevice, VHandle** parhProperties,
                                                  uint32_t* pPropertyCount);
typedef void (*VDmReservedFunction)(void);

/* The device-manager interface table, one function pointer per slot, in
 * slot order (the slot number is given with each). Slots a device manager
 * does not offer stay NULL; the host checks each slot before calling. */
typedef struct VDeviceManagerInterface {
    VDmIsSupportedFunction IsUpdateSupported;             /* 0 */
    VDmUpdateDevicesFunction UpdateDevices;               /* 1 */
    VDmReservedFunction reserved2[4];                     /* 2-5 */
    VDmGetDeviceFlagFunction GetDeviceFlag;               /* 6 */
    VDmReservedFunction reserved7;                        /* 7 */
    VDmGetDeviceStringFunction GetDeviceId;               /* 8 */
    VDmGetDeviceStringFunction GetDeviceDisplayName;      /* 9 */
    VDmGetDeviceStringFunction GetDeviceMake;             /* 10 */
    VDmReservedFunction reserved11[2];                    /* 11-12 */
    VDmStartCapturingFunction StartCapturing;             /* 13 */
    VDmReadFrameFunction ReadFrame;                       /* 14 */
    VDmStopCapturingFunction StopCapturing;               /* 15 */
    VDmIsCapturingFunction IsCapturing;                   /* 16 */
    VDmReservedFunction reserved17[13];                   /* 17-29 */
    VDmGetFormatsFunction GetFormats;                     /* 30 */
    VDmGetCurrentFormatFunction GetCurrentFormat;         /* 31 */
    VDmSetCurrentFormatFunction SetCurrentFormat;         /* 32 */
    VDmReservedFunction reserved33[3];                    /* 33-35 */
    VDmIsSupportedFunction IsConnectSupported;            /* 36 */
    VDmGetConnectParametersFunction GetConnectParameters; /* 37 */
    VDmConnectFunction Connect;                           /* 38 */
    VDmDisconnectFunction Disconnect;                     /* 39 */
    VDmGetDevicePropertiesFunction GetDeviceProperties;   /* 40 */
} VDeviceManagerInterface;

#define V_DEVICE_MANAGER_SLOT_COUNT 41

/* The host's notification table, given to the plug function and owned by the
 * host. Each is called as (device, hPlugin, context); a negative result ends
 * the calling operation with that result. Slot 0 is unused. */
typedef VResult (*VDmNotificationFunction)(VDeviceHandle hDevice, VHandle hPlugin,
                                           VDeviceContext context);
typedef struct VDeviceManagerNotifications {
    VDmReservedFunction reserved0;          /* 0 */
    VDmNotificationFunction DeviceAdded;    /* 1 */
    VDmNotificationFunction DeviceRemoving; /* 2 */
    VDmNotificationFunction DeviceRemoved;  /* 3 */
} VDeviceManagerNotifications;

V_API VResult VDevicesModuleOf(VHandle* phModule);

#ifdef __cplusplus
}
#endif
