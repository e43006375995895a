#include "auth/auth.h"
#include "httpserver/server.h"
