#pragma once

// Umbrella header of the JSON library: every record written and read by its
// description, the documents of a compile, and the reading of graph and
// schedule files.

#include "tessal_json/json_balance.hpp"
#include "tessal_json/json_input.hpp"
#include "tessal_json/json_plain.hpp"
#include "tessal_json/json_reader.hpp"
#include "tessal_json/json_records.hpp"
#include "tessal_json/json_writer.hpp"
#include "tessal_json/printable.hpp"
