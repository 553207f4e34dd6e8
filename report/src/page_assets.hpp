#pragma once

// The report page's files, compiled in (see report/embed_page.cmake).

#include <string_view>

namespace tessal_report::page {

// report.html, with the markers {{title}}, {{style}}, {{data}} and {{script}}.
extern const std::string_view html;
extern const std::string_view style;
extern const std::string_view script;

}  // namespace tessal_report::page
