#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <mx/IComponent.h>
#include <mx/IComponentInvoker.h>
#include <mxm/mxm.h>
#include <mxpeg/IKeepsSegments.h>
#include <mxpeg/IMemoryWriter.h>
#include <mxpeg/IMxPEGTileReceiver.h>
#include <mxpeg/IRecyclesSegments.h>
#include <mxpeg/SegmentPool.h>
#include <mxpeg/StreamMemory.h>

namespace mx {

// Collects the bytes of each segment in memory and keeps the completed
// segments until a consumer fetches them: the three newest by default
// (kKeptSegments, the oldest dropped first). In the capture pipeline each
// segment is one decoded picture (rows of R, G, B) with the CTX text of its
// frame, and the decoding thread fetches every one after each processStream;
// it switches the writer to keeping every segment (setKeptSegments(0)), so
// that the frame queue behind it is the one place where a capture drops
// pictures. Only a consumer that stops fetching then meets the byte bound
// below.
//
// Built on StreamMemory in accumulating mode: the accumulating block holds the
// current segment (it belongs to the writing thread), the chunk queue the
// completed ones, each with its three values and text in the same queue
// node, so that they are queued, dropped and fetched together under the
// queue lock. Writing and fetching may run on different threads.
//
// Picture buffers are recycled: a segment is queued as the very block its
// bytes were written into (no copy), a consumer may give a fetched
// segment's bytes back (IRecyclesSegments), and the next segment is then
// written into a spare instead of a fresh allocation; without a spare, the
// block starts at the size of the previous segment, so that it does not
// grow row by row. Dropped segments become spares.
//
// Pictures that change by tiles: when the writer is told which 16 x 16 tiles
// of its source changed (TileChangeTracker, in front of the raw frame dumper
// whose frame buffer the rows come from), a picture buffer that comes back
// still holding an earlier picture of the same source is brought up to date
// by copying only the tiles changed since that picture, instead of every
// row. A picture that codes a tenth of its tiles then costs a tenth of the
// copy, or the union of the frames since the buffer's picture. Each picture
// is still the whole current picture, byte for byte what a full copy gives.
class MemoryWriter : public virtual IComponent,
                     public virtual IMemoryWriter,
                     public virtual IRecyclesSegments,
                     public virtual IKeepsSegments,
                     public virtual StreamMemory {
public:
    class Invoker : public mxmObject, public virtual IComponentInvoker {
    public:
        mxm::smart<mxmStringList> enumerateCapabilities() override;
        mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override;
        // A new MemoryWriter; the caller owns it.
        IComponent* newComponentInstance() override;
    };

    // Most bytes of completed segments kept for a consumer that falls
    // behind; beyond it the oldest are dropped, never the newest. 256 MiB
    // holds what one processStream call of a capture can complete: one
    // 8192 x 8192 picture (192 MiB) and the small frames that the rest of
    // its 2048 bytes can carry (each needs its tile bitmask, at least one
    // byte per 8 tiles of 768 picture bytes: under 13 MiB of pictures).
    static constexpr std::uint64_t kMaxQueuedBytes = 256u << 20;
    // Completed segments kept by default: the newest three.
    static constexpr std::uint32_t kKeptSegments = 3;

    // Accumulating mode on, no block, empty queue, blocking takes, queue mode
    // off.
    MemoryWriter();
    ~MemoryWriter() override;

    // IComponent
    mxm::smart<mxmStringList> enumerateCapabilities() override;
    mxm::smart<mxmStringList> getCapabilityValues(const mxmString& key) override;

    // ISegmentedStreamReceiver: queues the bytes received since the
    // last segment end together with the three values and the text given
    // since, then drops the oldest segments beyond the kept count and
    // beyond kMaxQueuedBytes; their buffers become spares. Nothing
    // received: nothing is queued (and the text is dropped).
    void segmentComplete(int width, int height, int bytesPerRow) override;
    void setSegmentText(const std::string& text) override;

    // Spares kept for the pictures in flight between the writer and its
    // consumers (a capture's frame queue holds five, the host a few more).
    static constexpr std::size_t kSpareBuffers = 4;

    // IStreamReceiver: the accumulating receive of StreamMemory, into a
    // spare buffer (or one of the previous segment's size) when a segment
    // starts.
    void receiveBytes(const unsigned char* data, int count) override;

    // IRecyclesSegments
    void recycleSegment(unsigned char* data, std::uint64_t size) override;
    std::shared_ptr<SegmentPool> segmentPool() override;
    // Fills segments from `pool` (not null) instead of the writer's own, so
    // that an owner who builds one writer after another (a camera that
    // reconnects) keeps one set of picture buffers instead of a new set per
    // writer. Before the first segment. With a pool in mapped mode, fetched
    // segments are mappings that must go back to the pool (recycleSegment,
    // or the pool itself), never to delete[]; the writer then fills only
    // pictures that change by tiles from it.
    void useSegmentPool(std::shared_ptr<SegmentPool> pool);

    // IKeepsSegments. A lower count takes effect at the next segment end.
    void setKeptSegments(std::uint32_t count) override;
    std::uint32_t keptSegments() const override;

    // IMemoryWriter: in blocking mode waits for a segment; with a
    // non-blocking level of 1 or more returns at once.
    bool fetchSegment(unsigned char*& data, std::uint64_t& size, std::uint32_t& width,
                      std::uint32_t& height, std::uint32_t& bytesPerRow) override;
    bool fetchSegment(Segment& segment) override;
    // Segments dropped for the kept count or the byte bound so far.
    std::uint64_t segmentsDropped() const { return m_dropped.load(std::memory_order_relaxed); }

    // ISupportsShuttingDown: queued segments go back to the pool first.
    void shutDown() override;

    // IErrorState: the writer reports no errors; always false, and
    // setErrorState is ignored.
    bool errorState() override;
    void setErrorState() override;

    // Pictures that change by tiles, on the writing thread. From the first
    // tilesResized on, every segment is taken to be `height` rows of
    // 3 * `width` bytes, top row first, of a picture that changes only in
    // the tiles named by tileChanged (and wholly at tilesResized). A
    // segment that turns out otherwise (another size or byte count at its
    // end) is dropped, never queued with bytes that may be wrong. A size
    // beyond the tile contract's maximum ends the mode.
    void tilesResized(int width, int height);
    // Tile (column, row) changes before the next segment ends; tiles outside
    // the picture are ignored.
    void tileChanged(int column, int row);
    // Bytes copied into picture buffers so far in that mode, and the
    // pictures written as a whole (a new buffer, or most tiles changed).
    std::uint64_t tileBytesCopied() const { return m_tileBytesCopied; }
    std::uint64_t wholePictures() const { return m_wholePictures; }

private:
    // The tiled picture: its geometry, and for every tile the number of the
    // picture since which it holds its current content.
    struct TiledPicture {
        int width = 0;
        int height = 0;
        int tilesX = 0;
        int tilesY = 0;
        std::uint64_t rowBytes = 0;
        std::uint64_t bytes = 0;
        std::vector<std::uint64_t> changedIn; // tilesX * tilesY, raster order
        // The byte spans of each tile row to copy into the current buffer:
        // pairs [begin, end) of row bytes, spanStart[row] to spanStart[row + 1].
        std::vector<std::uint32_t> spans;
        std::vector<std::uint32_t> spanStart;
    };
    // A picture buffer and the number of the picture it was last filled
    // with (entries are cleared when a buffer of that address is made anew).
    struct KnownBuffer {
        const unsigned char* data = nullptr;
        std::uint64_t picture = 0;
    };
    static constexpr std::size_t kKnownBuffers = 32;

    void startTiledSegment();
    void receiveTiledBytes(const unsigned char* data, std::uint64_t count);
    bool completeTiledSegment(int width, int height, int bytesPerRow, std::string& text);
    std::uint64_t knownPicture(const unsigned char* data) const;
    void remember(const unsigned char* data, std::uint64_t picture);
    void forget(const unsigned char* data);
    void dropBeyondKept();
    // Queues a completed segment; when its queue node cannot be made, the
    // buffer goes back to the pool before the exception goes on.
    void queueSegment(PictureBuffer& bytes, std::uint64_t size, ChunkTag tag);
    void giveQueuedBack();

    bool m_tiled = false;
    TiledPicture m_tiles;
    std::uint64_t m_nextPicture = 1; // the number the picture being written gets
    std::array<KnownBuffer, kKnownBuffers> m_known{};
    PictureBuffer m_picture; // the tiled segment being written
    std::uint64_t m_pictureReceived = 0;
    bool m_pictureWhole = false;
    std::uint64_t m_tileBytesCopied = 0;
    std::uint64_t m_wholePictures = 0;

    std::string m_text;                      // for the segment being written
    std::atomic<std::uint64_t> m_dropped{0}; // read from the fetching thread
    std::shared_ptr<SegmentPool> m_pool = std::make_shared<SegmentPool>(kSpareBuffers);
    std::uint64_t m_lastSegmentSize = 0;              // bytes of the segment closed last
    std::atomic<std::uint32_t> m_kept{kKeptSegments}; // 0: every segment
};

// A tile receiver in front of another (the raw frame dumper that feeds
// `writer`): it passes every call on unchanged and tells the writer which
// tiles each frame writes into the frame buffer, and when the frame buffer
// starts afresh (a new size), so that the writer copies only what changed.
// Tiles a failed frame wrote count too: they are in the next picture.
class TileChangeTracker : public virtual IMxPEGTileReceiver {
public:
    // Owns `receiver` (not null); `writer` must live as long as this object
    // (it is typically owned by `receiver`).
    TileChangeTracker(IMxPEGTileReceiver* receiver, MemoryWriter* writer);
    ~TileChangeTracker() override;
    TileChangeTracker(const TileChangeTracker&) = delete;
    TileChangeTracker& operator=(const TileChangeTracker&) = delete;

    void beginFrame(const mxmFrameInfo& info) override;
    void resolutionChanged(int width, int height) override;
    void endFrame() override;
    void provideTileBuffer(int column, int row, unsigned char*& pixels, int& rowStep) override;
    void tileDone() override;
    int framesCompleted() override;
    unsigned char* provideAudioBuffer(const mxmAudioBlockInfo& info,
                                      const unsigned char* data) override;
    void audioBlockDone() override;
    bool errorState() override;
    void setErrorState() override;

private:
    std::unique_ptr<IMxPEGTileReceiver> m_receiver;
    MemoryWriter* m_writer;
};

} // namespace mx
