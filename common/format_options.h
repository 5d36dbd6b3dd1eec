#pragma once

// Record layouts: five switches select one of 32 layouts, all compiled ahead,
// so that writing a record tests no switch.

#include "common/logger_utils.h"

#include <boost/log/expressions/formatter.hpp>

namespace common::logging {

// The formatter of the layout that the settings select: in this order the time
// stamp, "[zav/<channel>] ", "{<severity>} ", "<short function>: ",
// "(thread: <id>) ", each when its switch is on, then the message. An element
// whose attribute is missing still writes its literals.
boost::log::formatter CreateLogFormatters(const FormatterSettings& settings);

}  // namespace common::logging
