// The entry point may call the shell; nothing else in platform may.
#include "shell/main.h"
