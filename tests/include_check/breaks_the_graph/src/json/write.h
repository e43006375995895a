#pragma once

#include "base/error.h"
#include "config/config.h"
