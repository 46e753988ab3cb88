# One line per fuzz target: name, source, libraries.
webmail_fuzz_target(fuzz_urlencoded fuzz_urlencoded.cpp platform_cgi)
webmail_fuzz_target(fuzz_multipart fuzz_multipart.cpp platform_cgi)
webmail_fuzz_target(fuzz_portal_profile fuzz_portal_profile.cpp portal_common)
webmail_fuzz_target(fuzz_forward fuzz_forward.cpp forward)
webmail_fuzz_target(fuzz_time_window fuzz_time_window.cpp relay_window)
webmail_fuzz_target(fuzz_template fuzz_template.cpp platform_oml)
webmail_fuzz_target(fuzz_config fuzz_config.cpp platform_core)
webmail_fuzz_target(fuzz_relayset fuzz_relayset.cpp relayset_flow)
