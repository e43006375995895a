#include "http/mux.h"
#include "httpserver/server.h"
