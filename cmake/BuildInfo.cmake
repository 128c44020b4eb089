# Build time "YYYY-MM-DDThh:mm:ss", reproducible through SOURCE_DATE_EPOCH.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP ZELVO_BUILD_TIME "%Y-%m-%dT%H:%M:%S" UTC)
else()
  string(TIMESTAMP ZELVO_BUILD_TIME "%Y-%m-%dT%H:%M:%S")
endif()
set(ZELVO_VERSION "0.0.0.1")
