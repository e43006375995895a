#pragma once

#include <string>

#include "gateway/dispatcher.h"
#include "http/server.h"
#include "httpserver/limits.h"
