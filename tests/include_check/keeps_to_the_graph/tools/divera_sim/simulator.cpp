#include "base/error.h"
#include "divera_sim/account.h"
#include "http/server.h"
#include "json/write.h"
