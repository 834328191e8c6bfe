// Library-internal access to the status message handler table.
#pragma once

#include "mxm/mxmStatusMessage.h"
