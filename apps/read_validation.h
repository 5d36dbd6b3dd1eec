#pragma once

// The check that a read carries what the server needs before it is handed to
// the engine, with the reason text a caller sees for a read that does not.

#include "interfaces/read_holder.h"

#include <string>

namespace apps {

// True when the read has its raw_data dataset and the metadata keys read_id
// (as text), daq_offset, daq_scaling, sampling_rate and start_time, and with
// `duplex` also channel, mux and run_id; only presence is tested otherwise.
// On false `reason` is "Missing data in ReadHolder object:" followed by one
// piece per missing item, in that order (a read_id that is not text gives
// " read_id metadata field is not text."); on true it is left as it was.
bool validate_read_holder(const interfaces::ReadHolder& read, bool duplex, std::string& reason);

}  // namespace apps
