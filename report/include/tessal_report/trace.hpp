#pragma once

// The run as trace-event JSON (the format of chrome://tracing, which Perfetto
// opens too), as two processes with their own time bases:
// - "compiler stages": one track of the stages with their wall times, in
//   microseconds;
// - "compiled program": the schedule's phases in order on one axis of cycles
//   (the viewer shows a cycle as a microsecond): every exchange phase a span of
//   its estimated cycles, beginning where the one before ended, with the
//   compute phases between them as instants (they take no estimated cycles);
//   below it a track of the exchange slots and one per sending tile with a span
//   per slot in which that tile sends. Only a run with a schedule has it.
// The process names and the trace's metadata state both time bases.

#include <ostream>

#include "tessal_report/compile_run.hpp"

namespace tessal_report {

void write_trace(std::ostream& out, const CompileRun& run);

}  // namespace tessal_report
