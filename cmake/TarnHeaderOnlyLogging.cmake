# cmake/TarnHeaderOnlyLogging.cmake: spdlog and fmt in their header-only forms.
#
# The distribution's header-only spdlog target still links the shared fmt; pointing it at fmt's
# header-only form means that neither library is needed at run time. Link the module against
# spdlog::spdlog_header_only and fmt::fmt-header-only, never spdlog::spdlog or fmt::fmt: mixing
# the compiled and the header-only forms in one binary would define their symbols twice.
set_property(TARGET spdlog::spdlog_header_only
  PROPERTY INTERFACE_LINK_LIBRARIES Threads::Threads fmt::fmt-header-only)
