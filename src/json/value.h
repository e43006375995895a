// Generic JSON values. Documents of unknown shape (the `extra` members of a
// mapping, a sender's raw request, Divera replies) are held as Boost.JSON
// values in which every number is a double, as the service's rules require.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace kestrune::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

}  // namespace kestrune::json
