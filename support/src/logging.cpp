/*
 * Holds the one process-wide subscriber and turns events into text. The header's emit reads the
 * pointer through current_subscriber. set_subscriber swaps the pointer and returns the old one,
 * which ScopedSubscriber restores. format_value renders each FieldValue alternative. format_event
 * and EventRecorder both use it, so recorded field values match the text of a formatted line.
 */
#include "tessal_support/logging.hpp"

#include <atomic>
#include <sstream>

#include "tessal_support/debug_text.hpp"

namespace tessal_support::logging {

namespace {
// The one process-wide registration; a relaxed atomic keeps concurrent readers
// safe without a lock.
std::atomic<Subscriber*> installed_subscriber{nullptr};
}  // namespace

Subscriber* set_subscriber(Subscriber* subscriber) noexcept {
  // The acq_rel exchange pairs with the acquire load in current_subscriber. A subscriber that was
  // fully built before it was installed is therefore seen complete by the threads that emit to it.
  return installed_subscriber.exchange(subscriber, std::memory_order_acq_rel);
}

Subscriber* current_subscriber() noexcept { return installed_subscriber.load(std::memory_order_acquire); }

std::string_view level_name(Level level) {
  const std::string_view name = description::name_of(level);
  // A Level outside the described enumerators, such as one cast from 7, has no name, so "UNKNOWN"
  // keeps the line readable.
  return name.empty() ? "UNKNOWN" : name;
}

std::ostream& operator<<(std::ostream& out, Level level) { return out << level_name(level); }

std::string format_value(const FieldValue& value) {
  std::ostringstream out;
  std::visit(
      [&out](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        // Strings are written bare, without quotes, so a line reads name=text. Numbers and
        // booleans go through debug_text.
        if constexpr (std::is_same_v<T, std::string_view>) {
          out << held;
        } else {
          debug_text::write(out, held);
        }
      },
      value);
  return out.str();
}

std::string format_event(const Event& event) {
  std::string line;
  line += level_name(event.level);
  line += ' ';
  line += event.target;
  line += ": ";
  line += event.message;
  for (const Field& field : event.fields) {
    line += ' ';
    line += field.name;
    line += '=';
    line += format_value(field.value);
  }
  return line;
}

std::ostream& operator<<(std::ostream& out, const RecordedEvent& event) {
  return debug_text::print(out, event);
}

void EventRecorder::on_event(const Event& event) {
  // Message, target and field names are copied into owned strings, because the views in Event are
  // only valid during this call.
  RecordedEvent recorded{std::string(event.message), event.level, std::string(event.target), {}};
  recorded.fields.reserve(event.fields.size());
  for (const Field& field : event.fields) {
    recorded.fields.emplace_back(std::string(field.name), format_value(field.value));
  }
  events_.push_back(std::move(recorded));
}

}  // namespace tessal_support::logging
