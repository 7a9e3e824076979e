// Reaches up into the service: the layer check must refuse this.
#include "localapi/routes.h"
