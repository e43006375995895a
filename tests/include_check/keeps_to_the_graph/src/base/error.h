#pragma once

// Comments and strings do not count: #include "json/value.h"
#include <boost/json.hpp>

#include "local.h"
