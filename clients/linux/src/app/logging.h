// Process-wide logging set-up: the filter and colour from the environment,
// and the bridges that route GLib, FFmpeg, SDL and PipeWire log records into
// the same output.
#pragma once

#include "log/log.h"

namespace kestrolan::desktop {

// Colour unless NO_COLOR is set to a non-empty (valid UTF-8) value; the
// filter from SPDLOG_LEVEL. Arguments are the raw values, nullptr when unset.
log::Config logging_config_from_env(const char* no_color, const char* level_directives);

// Reads the environment, installs the sink and the library bridges. Called
// once, first thing in main.
void setup_logging();

// The bridges alone (idempotent); setup_logging calls it.
void install_library_log_bridges();

}  // namespace kestrolan::desktop
