// Form variables of the CGI request.
//
// Variables come from QUERY_STRING and, for POST, from the body
// (application/x-www-form-urlencoded or multipart/form-data), in request
// order: the query string first, then the body. The request is read on the
// first call. A body larger than the limit (MAX_POST_SIZE in
// /webmail/etc/qmxapp.conf, default 1 MiB) is not read: the program answers
// "413 Payload Too Large" and exits with status 0.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mstr.h"

// The first value of the variable, or none. Views stay valid until exit.
OptStr MCGI_VarStrGet(std::string_view name, int unused);
// Plain decimal value of the first value; 0 when absent. `status`, when
// given, gets 0 when the variable was present and -1 when not.
long MCGI_VarIntGet(std::string_view name, int* status);
// The next value of a repeated variable: position starts at 0 and moves past
// the value returned; none after the last.
OptStr MCGI_VarStrMGet(std::string_view name, int& position, int unused);
// Number of variables, and the name and value of variable `index`
// (0 when it exists, -1 otherwise).
int MCGI_VarCntGet();
int MCGI_VarEntryGet(int index, OptStr& name, OptStr& value);
// 1 when the form variable "crumb" equals the session's crumb (compared in
// constant time), else 0. Requires a logged-in session.
int MCGI_CrumbCheck(int unused);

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

// Test hooks: forget the parsed request so the next call reads the
// environment (and `body`, instead of standard input) again.
void reset_request_for_tests(std::string body = {});

}  // namespace platform
