// The fast reading of plain JSON against nlohmann's parser: whatever text it
// reads, the library reads the same way, with the same events.

#include <string_view>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "json_events.hpp"
#include "tessal_json/json_plain.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tessal_fixtures::JsonEvents plain;
  const auto end = tessal_json::json_plain::read_value(text, plain);
  if (!end) return 0;
  tessal_fuzz::require(*end <= size, "the value ends within the text");
  tessal_fixtures::JsonEvents library;
  nlohmann::json::sax_parse(text.substr(0, *end), &library);
  tessal_fuzz::require(!library.failed, "the library reads the value the plain reading read");
  tessal_fuzz::require(library.events == plain.events, "both give the same events");
  return 0;
}
