// Umbrella header of the foundation library.
#ifndef MXM_MXM_H
#define MXM_MXM_H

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

#endif
