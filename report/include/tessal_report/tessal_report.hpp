#pragma once

// Umbrella header of the report library: the HTML compile report, the trace
// and the exchange timeline they share. The library writes to streams only.

#include "tessal_report/compile_run.hpp"
#include "tessal_report/exchange_timeline.hpp"
#include "tessal_report/html_report.hpp"
#include "tessal_report/trace.hpp"
