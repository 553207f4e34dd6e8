#pragma once

// The run as trace-event JSON (the format of chrome://tracing, which Perfetto
// opens too): one track of the stages with their wall times, and for every
// exchange phase with transfers a group of tracks, one per sending tile, with
// one span per slot in which that tile sends. Exchange spans are timed in
// cycles from the start of the launch; the viewer's time axis shows them as
// microseconds, one cycle to the microsecond, as the trace's metadata and the
// names of its tracks and events say.

#include <ostream>

#include "tessal_report/compile_run.hpp"

namespace tessal_report {

void write_trace(std::ostream& out, const CompileRun& run);

}  // namespace tessal_report
