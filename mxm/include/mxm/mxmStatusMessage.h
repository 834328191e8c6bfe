// Status messages: a process-wide table of handlers that decides which
// message levels are wanted, and the report operation, which in this module
// has no effect at all (nothing is printed, no handler is called).
#pragma once

#include "mxm/mxmObject.h"
#include "mxm/mxmString.h"

class mxmStatusMessageHandlerInterface : public mxmInterface {
public:
    ~mxmStatusMessageHandlerInterface() override;
    // Nothing in this module delivers messages to handlers; the argument list
    // is ours to choose: the composed message text.
    virtual void handleStatusMessage(const mxmString& text) = 0;
    virtual void setVerbosityLevel(int level) = 0;
    virtual int verbosityLevel() const = 0;
};

// Ignores every message; its threshold is fixed at 40.
class mxmNopStatusMessageHandler : public mxmObject, public mxmStatusMessageHandlerInterface {
public:
    ~mxmNopStatusMessageHandler() override;
    void handleStatusMessage(const mxmString& text) override;
    void setVerbosityLevel(int level) override;
    int verbosityLevel() const override;
};

// Number of usable slots in the handler table.
inline constexpr int kMxmStatusMessageHandlerSlots = 10;
// Threshold used while no handler is installed, and the level given to each
// handler on installation.
inline constexpr int kMxmDefaultVerbosityLevel = 40;

// Appends handler to the process-wide table, which takes ownership, and sets
// its verbosity level to 40. With 10 handlers already installed this is the
// terminal failure "no more status message handler slots!" (the handler is
// then neither stored nor deleted, and the failure empties the table). A
// null handler is ignored. The table is not locked: handlers are installed
// on the thread that starts a capture.
void mxmInstallStatusMessageHandler(mxmStatusMessageHandlerInterface* handler);

// Whether messages of level are wanted: level >= the smallest verbosity
// level of the installed handlers, or >= 40 when none is installed.
bool mxmStatusMessageWanted(int level);

// Reports one composed status message. Has no effect in this module.
void mxmStatusMessage(const mxmString& text);

// Number of handlers currently installed (0 to 10).
int mxmStatusMessageHandlerCount();

// Deletes every installed handler, first slot first, through its virtual
// destructor and leaves the table empty. A terminal failure does this; so
// does a library that installed handlers and is being unloaded, because the
// table owns them.
void mxmDeleteAllStatusMessageHandlers();
