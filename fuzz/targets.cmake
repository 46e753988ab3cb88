# One line per fuzz target: name, source, libraries.
webmail_fuzz_target(fuzz_urlencoded fuzz_urlencoded.cpp platform_cgi)
webmail_fuzz_target(fuzz_multipart fuzz_multipart.cpp platform_cgi)
