// Downward includes are fine.
#include "store/upward.h"
#include "base/status.h"
