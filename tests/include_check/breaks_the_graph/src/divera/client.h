#pragma once

#include "config/config.h"
#include "gateway/payload.h"
