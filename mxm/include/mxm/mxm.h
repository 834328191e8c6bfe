// Umbrella header of the foundation library.
#pragma once

#include "mxm/mxmContainer.h"
#include "mxm/mxmException.h"
#include "mxm/mxmHexString.h"
#include "mxm/mxmList.h"
#include "mxm/mxmLocalEndian.h"
#include "mxm/mxmMediaDescriptors.h"
#include "mxm/mxmObject.h"
#include "mxm/mxmPerlStyleHash.h"
#include "mxm/mxmSmartHandle.h"
#include "mxm/mxmStatusMessage.h"
#include "mxm/mxmString.h"
#include "mxm/mxmStringList.h"
