// Library-internal access to the status message handler table.
#ifndef MXM_SRC_MXMSTATUSMESSAGETABLE_H
#define MXM_SRC_MXMSTATUSMESSAGETABLE_H

// Deletes every installed handler, first slot first, through its virtual
// destructor and leaves the table empty. Only mxmTerminalFailure calls it.
void mxmDeleteAllStatusMessageHandlers();

#endif
