# Checks the build settings that carry a rule of their own, and derives the
# host names that the local pages show. A value that breaks its rule stops
# the configuration: it would be a fault built into the program.

if(NOT HALVI_VENDOR_DOMAIN MATCHES "^[a-z0-9]([a-z0-9.-]*[a-z0-9])?$")
  message(FATAL_ERROR "HALVI_VENDOR_DOMAIN '${HALVI_VENDOR_DOMAIN}' is not a lower-case domain")
endif()
string(REPLACE "." "\\." vendor_domain_pattern "${HALVI_VENDOR_DOMAIN}")
set(label_pattern "[a-z0-9]([a-z0-9-]*[a-z0-9])?")

if(NOT HALVI_HELP_URL MATCHES "^https://(${label_pattern}\\.)*${vendor_domain_pattern}/docs/$")
  message(FATAL_ERROR "HALVI_HELP_URL '${HALVI_HELP_URL}' must be an https address with the path /docs/ "
                      "on a host of ${HALVI_VENDOR_DOMAIN}")
endif()
if(NOT HALVI_SUPPORT_URL MATCHES "^https://${vendor_domain_pattern}/support-halvi-client$")
  message(FATAL_ERROR "HALVI_SUPPORT_URL '${HALVI_SUPPORT_URL}' must be an https address with the path "
                      "/support-halvi-client on ${HALVI_VENDOR_DOMAIN} itself")
endif()

# The sign-in pages may call nothing, so they may not lie inside the vendor's
# domain, whose pages the trust rule gives the POS's powers.
foreach(sign_in_host ${HALVI_SIGN_IN_HOSTS} ${HALVI_SIGN_IN_HOST_SUFFIX})
  string(TOLOWER "${sign_in_host}" sign_in_host)
  string(REGEX REPLACE "^\\." "" sign_in_host "${sign_in_host}")
  if(sign_in_host MATCHES "(^|\\.)${vendor_domain_pattern}$")
    message(FATAL_ERROR "sign-in host ${sign_in_host} lies inside HALVI_VENDOR_DOMAIN ${HALVI_VENDOR_DOMAIN}")
  endif()
endforeach()
# The suffix is matched at a label boundary: whole lower-case labels after a
# leading ".". Nor may the vendor's domain lie under it, or its hosts would
# pass as sign-in hosts.
if(NOT HALVI_SIGN_IN_HOST_SUFFIX STREQUAL "")
  if(NOT HALVI_SIGN_IN_HOST_SUFFIX MATCHES "^(\\.${label_pattern})+$")
    message(FATAL_ERROR "HALVI_SIGN_IN_HOST_SUFFIX '${HALVI_SIGN_IN_HOST_SUFFIX}' must be \".\" followed by "
                        "lower-case host labels")
  endif()
  string(SUBSTRING "${HALVI_SIGN_IN_HOST_SUFFIX}" 1 -1 suffix_domain)
  string(REPLACE "." "\\." suffix_pattern "${suffix_domain}")
  if(HALVI_VENDOR_DOMAIN MATCHES "(^|\\.)${suffix_pattern}$")
    message(FATAL_ERROR "HALVI_SIGN_IN_HOST_SUFFIX ${HALVI_SIGN_IN_HOST_SUFFIX} would match hosts of "
                        "HALVI_VENDOR_DOMAIN ${HALVI_VENDOR_DOMAIN}")
  endif()
endif()

# The host name of an https address, for text in a page.
function(halvi_https_host out setting)
  if(NOT ${setting} MATCHES "^https://([a-z0-9]([a-z0-9.-]*[a-z0-9])?)(:[0-9]+)?([/?#]|$)")
    message(FATAL_ERROR "${setting} '${${setting}}' is not an https address with a lower-case host name")
  endif()
  set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()
halvi_https_host(HALVI_DEFAULT_POS_HOST HALVI_DEFAULT_POS_URL)
halvi_https_host(HALVI_LAUNCH_HOST HALVI_LAUNCH_URL)

# The vendor's site, which the package and its software-centre entry name.
set(HALVI_HOMEPAGE_URL "https://${HALVI_VENDOR_DOMAIN}/")
