#pragma once

// The cameras a server shows and how a reload of the camera file changes
// them: unchanged cameras keep their feed (its capture or recording, its
// viewers, its counters); a changed one gets a new feed in its old place;
// one that left ends; a new one is appended. The merge itself is a plain
// function of the ids, so it is tested as a table.

#include "mxpegserve/CameraFeed.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mxpegserve {

struct CameraMerge {
    enum class Kind { Unchanged, Changed, Added };
    struct Slot {
        Kind kind;
        // Unchanged: the index among the old cameras; Changed and Added:
        // among the added ones.
        std::size_t index;
        // Changed: the old camera it replaces.
        std::size_t replaces = 0;
    };
    std::vector<Slot> cameras;        // in the page's order from now on
    std::vector<std::size_t> removed; // old cameras that left for good
};

// `oldIds` in the page's order, `gone[i]` whether old camera i lost its
// device (it changed or left), `addedIds` the new devices in the file's
// order. An added camera with the id of a gone one takes its place (the
// first such, once); the other added ones come last, in their order. A
// camera whose id changed is one that left and one that came.
CameraMerge mergeCameras(const std::vector<std::string>& oldIds, const std::vector<bool>& gone,
                         const std::vector<std::string>& addedIds);

// A camera of the set: its feed and what the owner keeps beside it (the
// plug-in's device).
template <class Device>
struct CameraEntry {
    std::unique_ptr<CameraFeed> feed;
    Device device;
};

// The feeds of a server with what each came from, in the page's order.
template <class Device>
class CameraSet {
public:
    using Entry = CameraEntry<Device>;

    void add(std::unique_ptr<CameraFeed> feed, Device device) {
        m_entries.push_back({std::move(feed), std::move(device)});
    }
    const std::vector<Entry>& entries() const { return m_entries; }
    std::size_t size() const { return m_entries.size(); }

    std::vector<CameraFeed*> views() const {
        std::vector<CameraFeed*> out;
        for (const Entry& entry : m_entries) {
            out.push_back(entry.feed.get());
        }
        return out;
    }

    // The set after a reload: `gone[i]` for each camera whose device went,
    // `added` the new devices with their ids, `make` a feed for one. The
    // feeds of cameras that went are stopped and returned (the caller lets
    // the server go of them before they are destroyed); `lines` say what
    // became of each camera.
    struct Reload {
        std::vector<std::unique_ptr<CameraFeed>> gone;
        std::vector<CameraFeed*> started;    // new feeds, to be started once served
        std::vector<std::string> lines;      // "camera a: unchanged, kept running", ...
        std::vector<std::string> startLines; // "... changed, restarted" / "... added", per started
    };
    Reload reload(const std::vector<bool>& gone, std::vector<Device> added,
                  const std::function<std::string(const Device&)>& idOf,
                  const std::function<std::unique_ptr<CameraFeed>(const Device&)>& make) {
        std::vector<std::string> oldIds;
        for (const Entry& entry : m_entries) {
            oldIds.push_back(entry.feed->id());
        }
        std::vector<std::string> addedIds;
        for (const Device& device : added) {
            addedIds.push_back(idOf(device));
        }
        const CameraMerge merge = mergeCameras(oldIds, gone, addedIds);
        Reload out;
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            if (gone[i]) {
                m_entries[i].feed->stop(); // its device has gone: the capture has ended
            }
        }
        std::vector<Entry> next;
        for (const CameraMerge::Slot& slot : merge.cameras) {
            if (slot.kind == CameraMerge::Kind::Unchanged) {
                out.lines.push_back("camera " + oldIds[slot.index] + ": unchanged, kept running");
                next.push_back(std::move(m_entries[slot.index]));
                continue;
            }
            next.push_back({make(added[slot.index]), std::move(added[slot.index])});
            out.started.push_back(next.back().feed.get());
            out.startLines.push_back(
                slot.kind == CameraMerge::Kind::Changed ? ": changed, restarted" : ": added");
        }
        for (const std::size_t i : merge.removed) {
            out.lines.push_back("camera " + oldIds[i] + ": removed");
        }
        for (std::size_t i = 0; i < m_entries.size(); ++i) {
            if (gone[i]) {
                out.gone.push_back(std::move(m_entries[i].feed));
            }
        }
        m_entries = std::move(next);
        return out;
    }

    void stop() {
        for (const Entry& entry : m_entries) {
            entry.feed->stop();
        }
    }
    void clear() { m_entries.clear(); }

private:
    std::vector<Entry> m_entries;
};

} // namespace mxpegserve
