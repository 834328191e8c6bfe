#include "mxm/mxmStatusMessage.h"

#include "mxm/mxmException.h"
#include "mxmStatusMessageTable.h"

namespace {

// The process-wide handler table: 10 usable slots and one entry that always
// stays null, so that the first null entry ends the list. Installed handlers
// fill the slots from the first on without gaps; the table owns them.
//
// Not locked: handlers are installed only on the thread that starts a
// capture, and the only other writer is a terminal failure. The module
// installs one handler in its whole life, so the table settles at once.
mxmStatusMessageHandlerInterface* g_handlers[kMxmStatusMessageHandlerSlots + 1] = {};

// Process-wide default verbosity level; nothing changes it.
int g_defaultVerbosityLevel = kMxmDefaultVerbosityLevel;

int installedCount() {
    int count = 0;
    while (g_handlers[count] != nullptr) {
        ++count;
    }
    return count;
}

} // namespace

void mxmDeleteAllStatusMessageHandlers() {
    for (int slot = 0; g_handlers[slot] != nullptr; ++slot) {
        mxmStatusMessageHandlerInterface* handler = g_handlers[slot];
        g_handlers[slot] = nullptr;
        delete handler;
    }
}

mxmStatusMessageHandlerInterface::~mxmStatusMessageHandlerInterface() = default;

mxmNopStatusMessageHandler::~mxmNopStatusMessageHandler() = default;

void mxmNopStatusMessageHandler::handleStatusMessage(const mxmString& /*text*/) {}

void mxmNopStatusMessageHandler::setVerbosityLevel(int /*level*/) {}

int mxmNopStatusMessageHandler::verbosityLevel() const {
    return 40;
}

void mxmInstallStatusMessageHandler(mxmStatusMessageHandlerInterface* handler) {
    if (handler == nullptr) {
        return;
    }
    const int count = installedCount();
    if (count >= kMxmStatusMessageHandlerSlots) {
        mxmTerminalFailure("no more status message handler slots!", nullptr);
    }
    g_handlers[count] = handler;
    g_handlers[count + 1] = nullptr;
    handler->setVerbosityLevel(g_defaultVerbosityLevel);
}

bool mxmStatusMessageWanted(int level) {
    int threshold = g_defaultVerbosityLevel;
    if (g_handlers[0] != nullptr) {
        // 666 lies above every level in use.
        threshold = 666;
        for (int slot = 0; g_handlers[slot] != nullptr; ++slot) {
            const int handlerLevel = g_handlers[slot]->verbosityLevel();
            if (handlerLevel < threshold) {
                threshold = handlerLevel;
            }
        }
    }
    return level >= threshold;
}

void mxmStatusMessage(const mxmString& /*text*/) {
    // Intentionally without effect: the module writes nothing but terminal
    // failure lines.
}

int mxmStatusMessageHandlerCount() {
    return installedCount();
}
