// The report body: heading, column line and the day's report lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmark {

std::string make_email_text(const std::optional<std::string>& customer,
                            const std::optional<std::string>& hostname,
                            const std::string& file_path, std::string_view date);

}  // namespace quillmark
