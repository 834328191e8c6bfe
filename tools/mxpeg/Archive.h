#pragma once

// The recordings of `mxpeg serve --recordings DIR`: DIR holds one folder
// per camera id, each as `mxpeg record -o DIR/ID` (and `serve --record`)
// writes it, read with the segment folder reader and decoded with the
// capture pipeline, so a picture is exactly what `mxpeg decode DIR/ID
// --from T` gives. New camera folders and new or growing segments are seen
// at the next request. A NAME.mxg.part counts up to its last whole frame;
// a segment whose index is damaged counts up to its last whole frame too,
// and says why.
//
// Decoding a frame in the middle of a segment decodes the segment from its
// start (its first frame carries the tables and the tiles the later ones
// leave out). Each camera keeps the decoder of its last picture where it
// stopped, so the next picture later in the same segment (a step, a drag
// forward) decodes only the frames between them.

#include "mxpegserve/RecordingArchive.h"

#include <memory>
#include <string>

namespace mxpegcli {

class FolderArchive final : public mxpegserve::RecordingArchive {
public:
    // Frames further apart than `gapMillis` are in separate spans.
    explicit FolderArchive(std::string root, mxpegserve::RecordingTime gapMillis = 3000);
    ~FolderArchive() override;
    FolderArchive(const FolderArchive&) = delete;
    FolderArchive& operator=(const FolderArchive&) = delete;

    std::vector<std::string> cameras() override;
    mxpegserve::Recordings recordings(const std::string& camera,
                                      const mxpegserve::RecordingsQuery& query) override;
    mxpegserve::RecordedPicture pictureAt(const std::string& camera,
                                          mxpegserve::RecordingTime time) override;
    std::unique_ptr<mxpegserve::RecordingReader> read(const std::string& camera,
                                                      mxpegserve::RecordingTime from) override;
    void exportClip(const std::string& camera, mxpegserve::RecordingTime from,
                    mxpegserve::RecordingTime to, const std::string& format,
                    const ClipWriter& write) override;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace mxpegcli
