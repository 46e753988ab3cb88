// Form variables of a CGI request (request.h reads them).
//
// Variables come from QUERY_STRING and, for POST, from the body
// (application/x-www-form-urlencoded or multipart/form-data), in request
// order: the query string first, then the body. A body larger than the limit
// (MAX_POST_SIZE in /webmail/etc/qmxapp.conf, default 1 MiB) is not read:
// the program answers "413 Payload Too Large" and ends with status 0.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mstr.h"

namespace platform {
class Request;
}

// The first value of the variable, or none. Views stay valid as long as the
// request.
OptStr MCGI_VarStrGet(const platform::Request& rq, std::string_view name, int unused);
// Plain decimal value of the first value; 0 when absent. `status`, when
// given, gets 0 when the variable was present and -1 when not.
long MCGI_VarIntGet(const platform::Request& rq, std::string_view name, int* status);
// The next value of a repeated variable: position starts at 0 and moves past
// the value returned; none after the last.
OptStr MCGI_VarStrMGet(const platform::Request& rq, std::string_view name, int& position, int unused);
// Number of variables, and the name and value of variable `index`
// (0 when it exists, -1 otherwise).
int MCGI_VarCntGet(const platform::Request& rq);
int MCGI_VarEntryGet(const platform::Request& rq, int index, OptStr& name, OptStr& value);
// 1 when the form variable "crumb" equals the session's crumb (compared in
// constant time), else 0. Requires a signed-in request.
int MCGI_CrumbCheck(const platform::Request& rq, int unused);

namespace platform {

struct FormVar {
  std::string name;
  std::string value;
  std::string filename;  // multipart file parts only
};

// Parsers used by the request reader (exposed for tests and fuzzing).
// An application/x-www-form-urlencoded text: "+" is a space, %XX a byte;
// a malformed escape is kept as it stands.
void parse_urlencoded(std::string_view text, std::vector<FormVar>& out);
// A multipart/form-data body with the Content-Type header's value. Returns 0,
// or -1 when the body is malformed (what was parsed before stays).
int parse_multipart(std::string_view content_type, std::string_view body,
                    std::vector<FormVar>& out);
std::string url_decode(std::string_view text);
std::string url_encode(std::string_view text);

// The value of cookie `name` in an HTTP Cookie header, or none.
OptStr cookie_value(std::string_view cookie_header, std::string_view name);

}  // namespace platform
