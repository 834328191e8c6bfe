/*
 * embed HOST PORT [FRAMES [CONFIG_DIR]]: loads the VdmHalden plug-in from the
 * host's plug-in directory, plugs it with CONFIG_DIR (default "."), connects
 * the camera at HOST:PORT, reads FRAMES pictures (default 10) and stops.
 */
#include <VDevices.h>
#include <VHost.h>
#include <VMedia.h>

#include <stdio.h>
#include <stdlib.h>

/* A failing host call has set the thread's last error; name the step. */
static int fail(const char* step) {
    fprintf(stderr, "embed: %s: %s (error %d)\n", step, VErrorGetLastMessageA(),
            (int)VErrorGetLastCode());
    return 1;
}

/* Prints a string handle's text (NULL prints nothing) and releases it. */
static void printString(const char* before, VHandle hString, const char* after) {
    const char* text = "";
    size_t length = 0;
    if (hString != NULL) {
        VStringGetBufferA(hString, &length, &text);
    }
    printf("%s%.*s%s", before, (int)length, text, after);
    VObjectUnref(hString);
}

/* The plug-in tells of every device it makes: its cameras, then ours. */
static VResult deviceAdded(VDeviceHandle hDevice, VHandle hPlugin, VDeviceContext context) {
    const void* table = NULL;
    VHandle id = NULL, name = NULL;
    (void)context;
    if (VHostPluginGetInterface(hPlugin, &table) >= 0) {
        const VDeviceManagerInterface* dm = table;
        dm->GetDeviceId(hDevice, &id);
        dm->GetDeviceDisplayName(hDevice, &name);
    }
    printString("device ", id, " ");
    printString("\"", name, "\"\n");
    return 0;
}

/* Called once when capturing begins and once when it ends. */
static VResult captureChanged(VDeviceHandle hDevice, VDeviceContext context) {
    (void)hDevice;
    (void)context;
    return 0;
}

static const VDeviceManagerNotifications notifications = {NULL, deviceAdded, NULL, NULL};

static int capture(const VDeviceManagerInterface* dm, VDeviceHandle device, long frames) {
    static int context; /* an address of ours marks our capture */
    long n = 0;
    if (dm->StartCapturing(device, captureChanged, &context) < 0) {
        return fail("StartCapturing");
    }
    for (; n < frames; ++n) {
        VHandle image = NULL, info = NULL, properties = NULL, ctx = NULL, ctxText = NULL;
        int32_t width = 0, height = 0;
        if (dm->ReadFrame(device, &image, &context) < 0) {
            return fail("ReadFrame"); /* the capture has ended with the error */
        }
        if (image == NULL) {
            break; /* the camera ended the stream */
        }
        VImageGetWidth(image, &width);
        VImageGetHeight(image, &height);
        /* The CTX text of the picture's own frame travels with it. */
        VImageGetInfo(image, &info);
        VExpandableObjectGetProperties(info, &properties);
        VPropertyBagGetW(properties, L"Halden.CTX", &ctx);
        VValueToString(ctx, 0, 0, &ctxText); /* no CTX: fails, ctxText stays NULL */
        printf("frame %ld: %dx%d RGB, ", n + 1, (int)width, (int)height);
        printString("CTX \"", ctxText, "\"\n");
        VObjectUnref(ctx);
        VObjectUnref(properties);
        VObjectUnref(info);
        VObjectUnref(image);
    }
    printf("%ld frames read\n", n);
    return dm->StopCapturing(device, &context) < 0 ? fail("StopCapturing") : 0;
}

/* Connects the camera at host:port as a device of its own and captures. */
static int connectAndCapture(const VDeviceManagerInterface* dm, const char* host, long port,
                             long frames) {
    static int connection; /* the connect context, given back to Disconnect */
    VHandle parameters = NULL, ip = NULL, portValue = NULL;
    VDeviceHandle device = NULL;
    int status;
    if (VPropertyBagCreate(&parameters) < 0 || VValueCreateFromStringA(host, 0, &ip) < 0 ||
        VPropertyBagAddW(parameters, L"Ip", ip) < 0 ||
        VValueCreateFromInt32((int32_t)port, 0, &portValue) < 0 ||
        VPropertyBagAddW(parameters, L"Port", portValue) < 0 ||
        dm->Connect(parameters, &device, &connection) < 0) {
        status = fail("Connect");
    } else {
        status = capture(dm, device, frames);
        if (dm->Disconnect(device, &connection) < 0 && status == 0) {
            status = fail("Disconnect");
        }
    }
    VObjectUnref(portValue);
    VObjectUnref(ip);
    VObjectUnref(parameters);
    return status;
}

int main(int argc, char** argv) {
    char* end = NULL;
    const long port = argc > 2 ? strtol(argv[2], &end, 10) : 0;
    const long frames = argc > 3 ? strtol(argv[3], NULL, 10) : 10;
    VHandle plugin = NULL, directory = NULL;
    const void* table = NULL;
    int status = 1;
    if (argc < 3 || argc > 5 || *end != '\0' || port <= 0 || port > 65535 || frames <= 0) {
        fprintf(stderr, "usage: embed HOST PORT [FRAMES [CONFIG_DIR]]\n");
        return 2;
    }
    if (VHostPluginLoadByName("VdmHalden", &plugin) < 0) {
        return fail("load");
    }
    if (VHostPluginInit(plugin) < 0) {
        status = fail("init");
    } else if (VStringCreateFromStrOrCharsA(argc > 4 ? argv[4] : ".", -1, &directory) < 0 ||
               VHostPluginPlug(plugin, directory, V_DEVICE_MANAGER_INTERFACE_VERSION, 0,
                               &notifications) < 0 ||
               VHostPluginGetInterface(plugin, &table) < 0) {
        status = fail("plug");
    } else {
        status = connectAndCapture(table, argv[1], port, frames);
    }
    VObjectUnref(directory);
    /* Unload also unplugs and uninitialises the plug-in. */
    if (VHostPluginUnload(plugin) < 0 && status == 0) {
        status = fail("unload");
    }
    VObjectUnref(plugin);
    return status;
}
