// Library-internal access to the status message handler table.
#ifndef MXM_SRC_MXMSTATUSMESSAGETABLE_H
#define MXM_SRC_MXMSTATUSMESSAGETABLE_H

#include "mxm/mxmStatusMessage.h"

#endif
