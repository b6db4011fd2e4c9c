# Product and test code link this target; third-party code does not.
add_library(tovak_warnings INTERFACE)
target_compile_options(tovak_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  $<$<BOOL:${TOVAK_WERROR}>:-Werror>)
