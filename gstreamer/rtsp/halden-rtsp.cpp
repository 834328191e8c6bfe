// halden-rtsp: serves a launch line as an RTSP stream, in the manner of
// gst-rtsp-server's test-launch. Every client of rtsp://HOST:PORT/MOUNT
// shares one pipeline, so a camera is captured once however many watch.
//
//   halden-rtsp [--address A] [--port N] [--mount /PATH] "( LAUNCH LINE )"
//
// The launch line ends in a payloader named pay0, for example
//   "( haldensrc ip=192.0.2.10 ! videoconvert ! x264enc tune=zerolatency !
//      rtph264pay name=pay0 pt=96 )"
// It prints "rtsp://ADDRESS:PORT/MOUNT" once the server listens (the port
// the system chose for --port 0) and runs until SIGINT or SIGTERM.

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

gboolean quit(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

int usage() {
    std::fprintf(stderr, "usage: halden-rtsp [--address A] [--port N] [--mount /PATH] "
                         "\"( LAUNCH LINE ending in a payloader named pay0 )\"\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    std::string address = "127.0.0.1";
    std::string port = "8554";
    std::string mount = "/camera";
    std::string launch;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if ((word == "--address" || word == "--port" || word == "--mount") && i + 1 < argc) {
            (word == "--address" ? address : word == "--port" ? port : mount) = argv[++i];
        } else if (word.rfind("--", 0) == 0 || !launch.empty()) {
            return usage();
        } else {
            launch = word;
        }
    }
    char* end = nullptr;
    const long portNumber = std::strtol(port.c_str(), &end, 10);
    if (launch.empty() || *end != '\0' || portNumber < 0 || portNumber > 65535 || mount.empty() ||
        mount[0] != '/') {
        return usage();
    }

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, address.c_str());
    gst_rtsp_server_set_service(server, port.c_str());
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, mount.c_str(), factory);
    g_object_unref(mounts);

    GError* error = nullptr;
    GSource* source = gst_rtsp_server_create_source(server, nullptr, &error);
    if (source == nullptr) {
        std::fprintf(stderr, "halden-rtsp: cannot listen on %s:%s: %s\n", address.c_str(),
                     port.c_str(), error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        g_object_unref(server);
        g_main_loop_unref(loop);
        return 1;
    }
    g_source_attach(source, nullptr);
    g_source_unref(source);
    const bool v6 = address.find(':') != std::string::npos;
    std::printf("rtsp://%s%s%s:%d%s\n", v6 ? "[" : "", address.c_str(), v6 ? "]" : "",
                gst_rtsp_server_get_bound_port(server), mount.c_str());
    std::fflush(stdout);

    g_unix_signal_add(SIGINT, quit, loop);
    g_unix_signal_add(SIGTERM, quit, loop);
    g_main_loop_run(loop);

    g_object_unref(server);
    g_main_loop_unref(loop);
    return 0;
}
