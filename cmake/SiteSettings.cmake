# Site settings: every host, key and address the program and the web desktop are built with.
# Two profiles: "product" (placeholder hosts under the reserved .example domain, https) and "local"
# (the loopback stand-in in site/, http), which scripts/run and the tests use.
set(KQ_PROFILE "local" CACHE STRING "Site profile: product or local")
set_property(CACHE KQ_PROFILE PROPERTY STRINGS product local)

if(KQ_PROFILE STREQUAL "product")
  set(_maker_domain "kestovar.example")
  set(_mortgage_app_host "kestovarmortgage.example")
  set(_store_app_host "kestovarsign.example")
  set(_auth_backend_host "auth.kestovar-backend.example")
  set(_home_scheme "https")
  set(_site_port "")
  set(_anon_key "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJrcSIsInJlZiI6ImtxcHJvZHh4eHh4eHh4Iiwicm9sZSI6ImFub24iLCJpYXQiOjE3NjcyMjU2MDB9.zoYCUdSrFQukyMHNO-MMvvpYc8h_xnFtAIUPtLAXPKg")
elseif(KQ_PROFILE STREQUAL "local")
  set(_maker_domain "localhost")
  set(_mortgage_app_host "mortgage.localhost")
  set(_store_app_host "store.localhost")
  set(_auth_backend_host "localhost")
  set(_home_scheme "http")
  set(_site_port "8417")
  set(_anon_key "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJrcSIsInJlZiI6ImtxbG9jYWx4eHh4eHh4Iiwicm9sZSI6ImFub24iLCJpYXQiOjE3NjcyMjU2MDB9.nD7wRyZOkETmZpWfbJtKO36Bn7mjtiEF8sCqIDWeNjY")
else()
  message(FATAL_ERROR "KQ_PROFILE must be product or local, not ${KQ_PROFILE}")
endif()

# The product build carries the public half of the maker's signing key (a placeholder here). The local
# build makes a key pair of its own in the build folder, never committed: its releases are signed with it.
if(KQ_PROFILE STREQUAL "product")
  set(_pubkey "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRjMyNzU3OTZGRDMxNzkxMQpSV1FSZVRIOWxsY244NHZWVCsrRHo5NzBucFhaSEhjVEhzOGpQVy84Sy9YVXlXQlR1QTQvblFxUgo=")
else()
  set(KQ_UPDATE_KEY_DIR "${CMAKE_BINARY_DIR}/update-keys" CACHE PATH "The local build's minisign key pair")
  if(NOT EXISTS "${KQ_UPDATE_KEY_DIR}/minisign.pub")
    file(MAKE_DIRECTORY "${KQ_UPDATE_KEY_DIR}")
    execute_process(COMMAND minisign -G -W -p minisign.pub -s minisign.key
                    WORKING_DIRECTORY "${KQ_UPDATE_KEY_DIR}" RESULT_VARIABLE _keygen OUTPUT_QUIET)
    if(NOT _keygen EQUAL 0)
      message(FATAL_ERROR "could not make the local build's update key pair with minisign")
    endif()
  endif()
  execute_process(COMMAND base64 -w0 "${KQ_UPDATE_KEY_DIR}/minisign.pub" OUTPUT_VARIABLE _pubkey
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

# The profile gives the defaults; each setting can still be set on its own.
set(KQ_MAKER_DOMAIN "${_maker_domain}" CACHE STRING "The maker's registrable domain, host of the home URL")
set(KQ_MORTGAGE_APP_HOST "${_mortgage_app_host}" CACHE STRING "Host of the mortgage sister site")
set(KQ_STORE_APP_HOST "${_store_app_host}" CACHE STRING "Host of the store sister site")
set(KQ_AUTH_BACKEND_HOST "${_auth_backend_host}" CACHE STRING "Host of the auth backend")
set(KQ_HOME_SCHEME "${_home_scheme}" CACHE STRING "Scheme of the home URL and the site's addresses")
set(KQ_SITE_PORT "${_site_port}" CACHE STRING "Port of the site (empty: the scheme's default)")
if(KQ_PROFILE STREQUAL "local")
  # Always the key pair's public half, so that the program and the local releases agree.
  set(KQ_UPDATER_PUBKEY "${_pubkey}" CACHE STRING "Base64 of the minisign public-key file" FORCE)
else()
  set(KQ_UPDATER_PUBKEY "${_pubkey}" CACHE STRING "Base64 of the minisign public-key file that signs installers")
endif()
set(KQ_AUTH_ANON_KEY "${_anon_key}" CACHE STRING "The auth backend's public anon key (a JWT)")

if(KQ_SITE_PORT STREQUAL "")
  set(KQ_SITE_ORIGIN "${KQ_HOME_SCHEME}://${KQ_MAKER_DOMAIN}")
else()
  set(KQ_SITE_ORIGIN "${KQ_HOME_SCHEME}://${KQ_MAKER_DOMAIN}:${KQ_SITE_PORT}")
endif()
set(KQ_HOME_URL "${KQ_SITE_ORIGIN}/desktop/")
# The sister sites run on the site's scheme and port (the local site serves them by host name).
if(KQ_SITE_PORT STREQUAL "")
  set(KQ_MORTGAGE_APP_ORIGIN "${KQ_HOME_SCHEME}://${KQ_MORTGAGE_APP_HOST}")
  set(KQ_STORE_APP_ORIGIN "${KQ_HOME_SCHEME}://${KQ_STORE_APP_HOST}")
else()
  set(KQ_MORTGAGE_APP_ORIGIN "${KQ_HOME_SCHEME}://${KQ_MORTGAGE_APP_HOST}:${KQ_SITE_PORT}")
  set(KQ_STORE_APP_ORIGIN "${KQ_HOME_SCHEME}://${KQ_STORE_APP_HOST}:${KQ_SITE_PORT}")
endif()
set(KQ_UPDATE_ENDPOINT "" CACHE STRING "The update manifest URL (empty: the site's /desktop/updates/latest.json)")
if(KQ_UPDATE_ENDPOINT STREQUAL "")
  set(KQ_UPDATE_ENDPOINT "${KQ_SITE_ORIGIN}/desktop/updates/latest.json")
endif()
if(KQ_SITE_PORT STREQUAL "")
  set(KQ_AUTH_BASE_URL "https://${KQ_AUTH_BACKEND_HOST}/auth/v1")
else()
  set(KQ_AUTH_BASE_URL "${KQ_HOME_SCHEME}://${KQ_AUTH_BACKEND_HOST}:${KQ_SITE_PORT}/auth/v1")
endif()

set(KQ_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/cmake/site_settings.h.in" "${KQ_GENERATED_DIR}/kq/site_settings.h" @ONLY)
# The web desktop is built with the same settings (scripts/test and scripts/run read this file), and the
# browser and desktop tests and the benchmarks take the site's address from it.
configure_file("${CMAKE_SOURCE_DIR}/cmake/web-settings.env.in" "${CMAKE_BINARY_DIR}/web-settings.env" @ONLY)
