#pragma once
// The texts of an HTTP status code: its standard reason phrase, and the error text of a status that
// refuses a request.

#include <string>
#include <string_view>

namespace vq::http {

// The standard reason phrase ("Not Found", "Range Not Satisfiable"), or "<unknown status code>".
std::string_view reason_phrase(int status);
// "HTTP status client error (404 Not Found) for url (…)" for 4xx,
// "HTTP status server error (503 Service Unavailable) for url (…)" for 5xx.
std::string status_error_text(int status, std::string_view url);

}  // namespace vq::http
