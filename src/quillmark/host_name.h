// The local host's own name, as the system reports it.
#pragma once

#include <string>

namespace quillmark {

// gethostname(), checked to resolve through the system resolver. Throws std::runtime_error
// naming the host (with the resolver's reason nested) when it does not resolve.
std::string resolved_local_host_name();

}  // namespace quillmark
