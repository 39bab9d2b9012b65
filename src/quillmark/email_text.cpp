// The report body: "[customer ][hostname ]Haproxy 5xx errors for each backend on DATE:",
// the column line, then the report lines joined by "\n".
#include "quillmark/email_text.h"

#include "quillmark/day_summary.h"

namespace quillmark {

std::string make_email_text(const std::optional<std::string>& customer,
                            const std::optional<std::string>& hostname,
                            const std::string& file_path, std::string_view date) {
    const std::vector<std::string> lines = get_count_lines(file_path, date);
    std::string body;
    if (customer) body += *customer + ' ';
    if (hostname) body += *hostname + ' ';
    body += "Haproxy 5xx errors for each backend on ";
    body += date;
    body += ":\nerror_count/total_responses (error_percentage)\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) body += '\n';
        body += lines[i];
    }
    return body;
}

}  // namespace quillmark
